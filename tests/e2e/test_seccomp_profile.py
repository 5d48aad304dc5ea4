#!/usr/bin/env python3
# Checks of the seccomp profile deploy/seccomp-io_uring.json: it allows io_uring_setup, io_uring_enter and
# io_uring_register to every process, in one rule of its own, still refuses what no rule names, and is
# otherwise the container runtime's default profile where that is installed (podman's, from containers-common;
# without it that check is skipped). scripts/seccomp-profile writes the profile from the default.
# Usage: python3 tests/e2e/test_seccomp_profile.py [/path/to/hellod]   (the binary is not used; no root needed)

import copy
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import ROOT  # noqa: E402

PROFILE = os.path.join(ROOT, "deploy", "seccomp-io_uring.json")
RUNTIME_DEFAULT = "/usr/share/containers/seccomp.json"
IO_URING_CALLS = {"io_uring_setup", "io_uring_enter", "io_uring_register"}


def load(path):
    with open(path) as f:
        return json.load(f)


def without_io_uring(profile):
    """The profile with the three calls struck from every rule, and the rules that named nothing else gone."""
    stripped = copy.deepcopy(profile)
    stripped["syscalls"] = [dict(r, names=[n for n in r["names"] if n not in IO_URING_CALLS])
                            for r in profile["syscalls"] if set(r["names"]) - IO_URING_CALLS]
    return stripped


class seccomp_profile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.profile = load(PROFILE)

    def test_one_rule_allows_io_uring_to_every_process(self):
        naming = [r for r in self.profile["syscalls"] if set(r["names"]) & IO_URING_CALLS]
        self.assertEqual(len(naming), 1, naming)
        rule = naming[0]
        self.assertEqual(set(rule["names"]), IO_URING_CALLS)
        self.assertEqual(len(rule["names"]), len(IO_URING_CALLS))
        self.assertEqual(rule["action"], "SCMP_ACT_ALLOW")
        # No condition on arguments, capabilities or architectures: a ring is set up the same way everywhere.
        self.assertFalse(rule.get("args"))
        self.assertFalse(rule.get("includes"))
        self.assertFalse(rule.get("excludes"))

    def test_what_no_rule_names_is_refused(self):
        self.assertNotEqual(self.profile["defaultAction"], "SCMP_ACT_ALLOW")
        self.assertNotEqual(self.profile["defaultAction"], "SCMP_ACT_LOG")

    def test_is_the_runtime_default_plus_io_uring(self):
        if not os.path.exists(RUNTIME_DEFAULT):
            self.skipTest("no runtime default profile at %s (scripts/deps podman installs it)" % RUNTIME_DEFAULT)
        default = load(RUNTIME_DEFAULT)
        self.assertEqual(without_io_uring(self.profile), without_io_uring(default),
                         "deploy/seccomp-io_uring.json is not %s plus io_uring: run scripts/seccomp-profile"
                         % RUNTIME_DEFAULT)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
