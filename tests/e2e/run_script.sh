#!/bin/sh
# Runs an end-to-end script (the arguments: the script, then its own) with the python3 on PATH when the test
# runs, which is the testing user's. CMakeLists.txt names no interpreter found when the build was configured:
# the configuring user's may be out of the testing user's reach (root's own python3 for an ordinary user) or
# lack what the scripts use (PyYAML). Without a python3 the script counts as skipped, as one does that lacks
# any other tool.
command -v python3 >/dev/null 2>&1 || { echo "skipped: needs python3, not on PATH" >&2; exit 77; }
exec python3 "$@"
