#!/usr/bin/env python3
# End-to-end test of the Debian package: builds it with CPack from a release build, unpacks it into a scratch
# root with dpkg -x, checks its control fields and files, and starts the installed binary.
# Usage: python3 tests/e2e/test_package.py /path/to/hellod [--release-build DIR]   (as root; the binary
# argument is not used, the package is built from the sources beside this file. Without --release-build, or
# HELLOD_RELEASE_BUILD in the environment, a release build is made in a temporary folder and removed after.)

import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import ROOT, STARTED, WAIT, exchange, main, read_stdout, spawn, stop  # noqa: E402

BUILD_WAIT = 1200  # seconds for configuring, building and packing a release build
RELEASE_BUILD = os.environ.get("HELLOD_RELEASE_BUILD", "")

BINARY_PATH = "usr/bin/hellod"
MAN_PATH = "usr/share/man/man1/hellod.1"
UNIT_PATH = "usr/lib/systemd/system/hellod.service"


def run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=BUILD_WAIT, **kw).stdout


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(hellod VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


def build_package(build_dir):
    """Configures (when needed) with the release preset, builds and packs `build_dir`; returns the .deb."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        run(["cmake", "--preset", "release", "-B", build_dir], cwd=ROOT)
    run(["cmake", "--build", build_dir, "--target", "hellod"])
    out_dir = os.path.join(build_dir, "package")
    shutil.rmtree(out_dir, ignore_errors=True)
    run(["cpack", "-G", "DEB", "-B", out_dir], cwd=build_dir)
    debs = [n for n in os.listdir(out_dir) if n.endswith(".deb")]
    assert len(debs) == 1, debs
    return os.path.join(out_dir, debs[0])


def soft_open_file_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no open-file limit for %d" % pid)


class debian_package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="hellod-package-")
        build_dir = RELEASE_BUILD or os.path.join(cls.tmp.name, "build")
        cls.deb = build_package(os.path.abspath(build_dir))
        cls.root = os.path.join(cls.tmp.name, "root")
        run(["dpkg", "-x", cls.deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "hellod")
        self.assertEqual(self.field("Version"), project_version())
        self.assertEqual(self.field("Architecture"), run(["dpkg", "--print-architecture"]).strip())
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        depends = [d.split()[0] for d in self.field("Depends").split(", ")]
        self.assertIn("libc6", depends)
        self.assertIn("libstdc++6", depends)
        # A release build: no sanitizer runtime slipped in, nothing beyond the C and C++ runtimes.
        self.assertLessEqual(set(depends), {"libc6", "libgcc-s1", "libstdc++6"})

    def test_files_and_their_modes(self):
        listing = run(["dpkg-deb", "-c", self.deb]).splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
        self.assertEqual(files, {BINARY_PATH: "-rwxr-xr-x", MAN_PATH: "-rw-r--r--", UNIT_PATH: "-rw-r--r--"})

        # Installed under /usr, the unit names /usr/bin/hellod as the tree's copy does.
        for installed, source in ((UNIT_PATH, "deploy/hellod.service"), (MAN_PATH, "docs/hellod.1")):
            with open(os.path.join(self.root, installed), "rb") as got, \
                    open(os.path.join(ROOT, source), "rb") as want:
                self.assertEqual(got.read(), want.read(), installed)
        with open(os.path.join(self.root, BINARY_PATH), "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")

    def test_man_page_renders_cleanly(self):
        if not shutil.which("groff"):
            self.skipTest("groff is not installed")
        r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", os.path.join(self.root, MAN_PATH)],
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_installed_binary_starts_and_answers(self):
        binary = os.path.join(self.root, BINARY_PATH)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        low = min(64, hard)

        def lowered_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))

        proc = spawn([binary], preexec_fn=lowered_limit)
        try:
            self.assertEqual(read_stdout(proc, 16), STARTED)
            reply = exchange(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
            tail = (b"\r\nContent-Length: 12\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    b"Connection: close\r\n\r\n")
            self.assertTrue(reply.endswith(tail + b"Hello,World!"), reply)
            # Started with a soft limit of 64, it raised it to the hard limit at start.
            self.assertEqual(soft_open_file_limit(proc.pid), hard)
        finally:
            stop(proc)


def take_args(_binary, argv):
    """The binary is not used: the package is built from the sources."""
    global RELEASE_BUILD
    if len(argv) >= 3 and argv[1] == "--release-build":
        RELEASE_BUILD = argv[2]
        del argv[1:3]


if __name__ == "__main__":
    main(take_args, "it serves on port %d in a private network namespace",
         "/path/to/hellod [--release-build DIR] [unittest options]")
