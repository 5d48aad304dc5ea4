#!/usr/bin/env python3
# Checks of the systemd unit deploy/hellod.service: systemd-analyze verify accepts it without a warning, its
# sandboxing exposure stays low, its identity and capability are enough for hellod to serve on port 447, and
# its locked-memory limit holds every loop's ring, here and on a machine of 64 CPUs.
# Usage: python3 tests/e2e/test_service_unit.py /path/to/hellod   (as root, with systemd-analyze from systemd
# and man from man-db; it moves itself into a private network namespace)

import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (ROOT, STARTED, assert_rings, child_env, exchange, forced_engine,  # noqa: E402
                         io_uring_instances, io_uring_setup_refusal, main, read_stdout, spawn, stop)

UNIT = os.path.join(ROOT, "deploy", "hellod.service")
MAN_PAGE = os.path.join(ROOT, "docs", "hellod.1")
INSTALLED_BINARY = "/usr/bin/hellod"
# The most exposure (systemd-analyze security, 0 to 10) the unit may have; it scores 1.6 today.
EXPOSURE_CEILING = 2.0
# The loops whose rings LimitMEMLOCK must hold, one per CPU: a machine of 64 CPUs.
LOOPS_COVERED = 64
# Users without privilege for the server's runs. Each run has a user of its own, since the kernel charges
# locked memory per user and frees a closed ring's a little after the process ends.
UNIT_USER = 61234
ONE_LOOP_USER = 61235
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


def limit_bytes(value):
    """A systemd resource limit given as one value (soft and hard alike) in bytes: a number with an optional
    K, M, G or T suffix (powers of 1024), or infinity."""
    if value == "infinity":
        return resource.RLIM_INFINITY
    match = re.fullmatch(r"(\d+)([KMGT]?)", value)
    assert match, "a limit of the form 16M or infinity, not " + value
    return int(match.group(1)) * 1024 ** " KMGT".index(match.group(2) or " ")


def as_the_unit(uid, memlock, cpus=None):
    """The command line prefix and the set-up that start a program as the unit does: user `uid` without
    privilege but CAP_NET_BIND_SERVICE, no way to gain more, locked memory limited to `memlock`, and on
    `cpus` alone when given."""
    prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--no-new-privs",
              "--inh-caps=-all,+net_bind_service", "--ambient-caps=-all,+net_bind_service",
              "--bounding-set=-all,+net_bind_service"]

    def limits():
        resource.setrlimit(resource.RLIMIT_MEMLOCK, (memlock, memlock))
        if cpus is not None:
            os.sched_setaffinity(0, cpus)

    return prefix, limits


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

    def memlock(self):
        return limit_bytes(unit_settings(self.scratch.original)[("Service", "LimitMEMLOCK")][-1])

    def memlock_here(self):
        """The unit's locked-memory limit, or this process's hard limit where that is lower: raising a hard
        limit needs CAP_SYS_RESOURCE, which systemd has and root here may lack. Rings that fit under the
        lower limit fit under the unit's."""
        return min(self.memlock(), resource.getrlimit(resource.RLIMIT_MEMLOCK)[1])

    def start_as_the_unit(self, uid, memlock, cpus=None):
        prefix, limits = as_the_unit(uid, memlock, cpus)
        proc = spawn(prefix + [self.scratch.binary], env=self.scratch.env(), preexec_fn=limits)
        out = read_stdout(proc, len(STARTED))
        why = proc.stderr.read() if proc.poll() is not None else b"still running"
        self.assertEqual(out, STARTED, why)
        return proc

    def test_unprivileged_with_the_units_capability_serves_on_447(self):
        # What DynamicUser=, AmbientCapabilities=, CapabilityBoundingSet=, NoNewPrivileges= and LimitMEMLOCK=
        # leave the process: a user without privilege that holds CAP_NET_BIND_SERVICE alone, no way to gain
        # more, and locked memory enough for the ring of every loop.
        settings = unit_settings(self.scratch.original)
        self.assertEqual(settings[("Service", "AmbientCapabilities")], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual(settings[("Service", "CapabilityBoundingSet")], ["CAP_NET_BIND_SERVICE"])
        proc = self.start_as_the_unit(UNIT_USER, self.memlock_here())
        try:
            reply = exchange(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
            self.assertTrue(reply.endswith(b"\r\n\r\nHello,World!"), reply[-200:])
            if forced_engine() != "epoll":
                assert_rings(self, proc.pid)
        finally:
            stop(proc)

    def test_locked_memory_holds_the_rings_of_64_loops(self):
        # The rings are charged one by one, so a limit whose share per loop holds one loop's ring holds the
        # rings of all of them: one loop is started under that share alone.
        memlock = self.memlock()
        if memlock == resource.RLIM_INFINITY:
            return  # holds any number of rings
        refusal = io_uring_setup_refusal()
        if refusal or forced_engine() == "epoll":
            self.skipTest(refusal or "io_uring is refused to this run")
        share = min(memlock // LOOPS_COVERED, self.memlock_here())
        proc = self.start_as_the_unit(ONE_LOOP_USER, share, [min(os.sched_getaffinity(0))])
        try:
            self.assertEqual(exchange(b"GET / HTTP/1.0\r\n\r\n")[-12:], b"Hello,World!")
            self.assertEqual(io_uring_instances(proc.pid), 1,
                             "a loop's ring does not fit in LimitMEMLOCK / %d = %d bytes" % (LOOPS_COVERED, share))
        finally:
            stop(proc)


def take_args(binary, argv):
    global BINARY
    BINARY = binary


if __name__ == "__main__":
    main(take_args, "it serves on port %d in a network namespace as an unprivileged user",
         tools=("systemd-analyze", "man"))
