#!/usr/bin/env python3
# Checks of the systemd unit deploy/hellod.service: systemd-analyze verify accepts it without a warning, its
# sandboxing exposure stays low, and its identity and capability are enough for hellod to serve on port 447.
# Usage: python3 tests/e2e/test_service_unit.py /path/to/hellod   (as root, with systemd-analyze from systemd
# and man from man-db; it moves itself into a private network namespace)

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import ROOT, STARTED, child_env, exchange, main, read_stdout, spawn, stop  # noqa: E402

UNIT = os.path.join(ROOT, "deploy", "hellod.service")
MAN_PAGE = os.path.join(ROOT, "docs", "hellod.1")
INSTALLED_BINARY = "/usr/bin/hellod"
# The most exposure (systemd-analyze security, 0 to 10) the unit may have; it scores 1.6 today.
EXPOSURE_CEILING = 2.0
BINARY = ""


def unit_settings(text):
    """The unit's settings as (section, key) -> list of values, in file order."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key), []).append(value)
    return settings


class scratch_install:
    """The unit as a package installs it, but starting the binary under test: systemd-analyze checks that
    ExecStart names an executable, and nothing is installed at /usr/bin/hellod here. The man page is put
    where MANPATH finds it, for the check of Documentation=man:hellod(1)."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="hellod-unit-")
        root = self.dir.name
        os.chmod(root, 0o755)
        self.binary = os.path.join(root, "bin", "hellod")
        os.makedirs(os.path.dirname(self.binary))
        shutil.copy(BINARY, self.binary)
        os.chmod(self.binary, 0o755)
        self.man_path = os.path.join(root, "man")
        os.makedirs(os.path.join(self.man_path, "man1"))
        shutil.copy(MAN_PAGE, os.path.join(self.man_path, "man1", "hellod.1"))
        with open(UNIT) as f:
            self.original = f.read()
        exec_start = "ExecStart=" + INSTALLED_BINARY + "\n"
        assert self.original.count(exec_start) == 1, "the unit must start " + INSTALLED_BINARY
        self.unit = os.path.join(root, "hellod.service")
        with open(self.unit, "w") as f:
            f.write(self.original.replace(exec_start, "ExecStart=" + self.binary + "\n"))

    def env(self):
        return child_env(MANPATH=self.man_path, SYSTEMD_PAGER="", SYSTEMD_COLORS="0")

    def close(self):
        self.dir.cleanup()


class service_unit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_install()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.close()

    def analyze(self, *args):
        return subprocess.run(["systemd-analyze"] + list(args), capture_output=True, text=True, timeout=120,
                              env=self.scratch.env())

    def test_verify_passes_without_a_warning(self):
        r = self.analyze("verify", "--man=yes", self.scratch.unit)
        self.assertEqual(r.returncode, 0, r.stderr)
        # An unknown key or a bad value is only a warning to systemd; here it fails the check.
        self.assertEqual(r.stderr, "")

    def test_verify_notices_a_broken_unit(self):
        # Guards the check above: a typo in a key and a missing man page must both be reported.
        broken = os.path.join(self.scratch.dir.name, "broken", "hellod.service")
        os.makedirs(os.path.dirname(broken))
        with open(self.scratch.unit) as f:
            text = f.read().replace("NoNewPrivileges=yes", "NoNewPrivilege=yes")
        with open(broken, "w") as f:
            f.write(text.replace("man:hellod(1)", "man:hellod-missing(1)"))
        r = self.analyze("verify", "--man=yes", broken)
        self.assertIn("NoNewPrivilege", r.stderr)
        self.assertIn("hellod-missing", r.stderr)

    def test_security_exposure(self):
        r = self.analyze("security", "--offline=true", "--no-pager", self.scratch.unit)
        match = re.search(r"Overall exposure level for hellod\.service: (\d+\.\d+)", r.stdout)
        if match is None:
            self.skipTest("no offline score here: " + (r.stderr or r.stdout)[-300:])
        score = float(match.group(1))
        print("\nsystemd-analyze security score of hellod.service: %.1f (0 is best, 10 worst)" % score,
              file=sys.stderr)
        self.assertLessEqual(score, EXPOSURE_CEILING, r.stdout)

    def test_unprivileged_with_the_units_capability_serves_on_447(self):
        # What DynamicUser=, AmbientCapabilities=, CapabilityBoundingSet= and NoNewPrivileges= leave the
        # process: a user without privilege that holds CAP_NET_BIND_SERVICE alone, and no way to gain more.
        settings = unit_settings(self.scratch.original)
        self.assertEqual(settings[("Service", "AmbientCapabilities")], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual(settings[("Service", "CapabilityBoundingSet")], ["CAP_NET_BIND_SERVICE"])
        argv = ["setpriv", "--reuid=61234", "--regid=61234", "--clear-groups", "--no-new-privs",
                "--inh-caps=-all,+net_bind_service", "--ambient-caps=-all,+net_bind_service",
                "--bounding-set=-all,+net_bind_service", self.scratch.binary]
        proc = spawn(argv, env=self.scratch.env())
        try:
            out = read_stdout(proc, len(STARTED))
            why = proc.stderr.read() if proc.poll() is not None else b"still running"
            self.assertEqual(out, STARTED, why)
            reply = exchange(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
            self.assertTrue(reply.endswith(b"\r\n\r\nHello,World!"), reply[-200:])
        finally:
            stop(proc)


def take_args(binary, argv):
    global BINARY
    BINARY = binary


if __name__ == "__main__":
    main(take_args, "it serves on port %d in a network namespace as an unprivileged user",
         tools=("systemd-analyze", "man"))
