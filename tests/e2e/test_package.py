#!/usr/bin/env python3
# End-to-end test of the Debian package: builds it with CPack from a release build, unpacks it into a scratch
# root with dpkg -x, checks its control fields and files, and starts the installed binary.
# Usage: python3 tests/e2e/test_package.py /path/to/hellod [--release-build DIR]   (as root; the binary
# argument is not used, the package is built from the sources beside this file. Without --release-build, or
# HELLOD_RELEASE_BUILD in the environment, a release build is made in a temporary folder and removed after.)

import os
import re
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PORT = 447
NETNS_MARK = "HELLOD_E2E_IN_NETNS"
WAIT = 15.0  # seconds; the bound on every wait, so a fault fails a test instead of hanging it
BUILD_WAIT = 1200  # seconds for configuring, building and packing a release build
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RELEASE_BUILD = os.environ.get("HELLOD_RELEASE_BUILD", "")

BINARY_PATH = "usr/bin/hellod"
MAN_PATH = "usr/share/man/man1/hellod.1"
UNIT_PATH = "usr/lib/systemd/system/hellod.service"


def enter_private_network():
    """Re-runs this script under `unshare -n` once, then brings up loopback inside the new namespace."""
    if os.environ.get(NETNS_MARK) != "1":
        env = dict(os.environ, **{NETNS_MARK: "1"})
        argv = ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        os.execvpe("unshare", argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=WAIT)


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


def read_stdout(proc, size):
    deadline = time.monotonic() + WAIT
    fd = proc.stdout.fileno()
    out = b""
    while len(out) < size:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        out += chunk
    return out


def connect():
    deadline = time.monotonic() + WAIT
    while True:
        try:
            return socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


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

        env = dict(os.environ)
        env.pop(NETNS_MARK, None)
        proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, preexec_fn=lowered_limit)
        try:
            self.assertEqual(read_stdout(proc, 16), b"Server started!\n")
            with connect() as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                reply = b""
                while chunk := s.recv(65536):
                    reply += chunk
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
            tail = (b"\r\nContent-Length: 12\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    b"Connection: close\r\n\r\n")
            self.assertTrue(reply.endswith(tail + b"Hello,World!"), reply)
            # Started with a soft limit of 64, it raised it to the hard limit at start.
            self.assertEqual(soft_open_file_limit(proc.pid), hard)
        finally:
            proc.kill()
            proc.communicate(timeout=WAIT)


def main():
    global RELEASE_BUILD
    if len(sys.argv) < 2:
        sys.exit("usage: %s /path/to/hellod [--release-build DIR] [unittest options]" % sys.argv[0])
    if os.geteuid() != 0:
        sys.exit("needs root: it serves on port %d in a private network namespace" % PORT)
    enter_private_network()
    sys.argv.pop(1)
    if len(sys.argv) >= 3 and sys.argv[1] == "--release-build":
        RELEASE_BUILD = sys.argv[2]
        del sys.argv[1:3]
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
