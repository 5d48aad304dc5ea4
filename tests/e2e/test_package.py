#!/usr/bin/env python3
# End-to-end test of the Debian package: builds it with CPack from a release build configured with Debian's
# build flags, all hardening on (as a packager's build gets them from dpkg-buildflags, in the environment),
# unpacks it into a scratch root with dpkg -x, checks its control fields, files and hardening, runs lintian on
# it, and starts the installed binary.
# Usage: python3 tests/e2e/test_package.py /path/to/hellod [--release-build DIR]   (as root; the binary
# argument is not used, the package is built from the sources beside this file. Without --release-build, or
# HELLOD_RELEASE_BUILD in the environment, a release build is made in a temporary folder and removed after; a
# folder given that was configured without Debian's build flags has its hardening check skipped.)

import gzip
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (BUILD_WAIT, ROOT, STARTED, WAIT, exchange, main, pop_option,  # noqa: E402
                         preset_build, project_version, read_stdout, run, spawn, stop)

RELEASE_BUILD = os.environ.get("HELLOD_RELEASE_BUILD", "")

BINARY_PATH = "usr/bin/hellod"
MAN_PATH = "usr/share/man/man1/hellod.1.gz"
UNIT_PATH = "usr/lib/systemd/system/hellod.service"
COPYRIGHT_PATH = "usr/share/doc/hellod/copyright"
CHANGELOG_PATH = "usr/share/doc/hellod/changelog.gz"


def distribution_flags():
    """The build flags Debian builds a package with, every hardening feature on (fortified functions, the stack
    protector, read-only relocations bound at start, a position-independent executable), by the name of the
    environment variable dpkg-buildflags gives each in; None without dpkg-buildflags (dpkg-dev)."""
    if not shutil.which("dpkg-buildflags"):
        return None
    env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all")
    # In the sources' folder, so that the file prefix map it gives turns their paths into ".".
    return {name: run(["dpkg-buildflags", "--get", name], cwd=ROOT, env=env).strip()
            for name in ("CPPFLAGS", "CXXFLAGS", "LDFLAGS")}


def cached_flags(build_dir):
    """The compiler and linker flags `build_dir` was configured with, as one string."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return " ".join(m.group(1) for m in re.finditer(r"^CMAKE_(?:CXX_FLAGS|EXE_LINKER_FLAGS):STRING=(.*)$",
                                                        f.read(), re.M))


def build_package(build_dir, flags):
    """Configures `build_dir` with the release preset and `flags` in the environment (unless it is configured
    already), builds and packs it; returns the .deb."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        run(["cmake", "--preset", "release", "-B", build_dir], cwd=ROOT, env=dict(os.environ, **(flags or {})))
    preset_build("release", build_dir)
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
        build_dir = os.path.abspath(RELEASE_BUILD or os.path.join(cls.tmp.name, "build"))
        cls.flags = distribution_flags()
        cls.deb = build_package(build_dir, cls.flags)
        # Why the hardening cannot be checked, or None: a given build folder may have been configured without
        # the flags.
        cls.unhardened = None
        if cls.flags is None:
            cls.unhardened = "dpkg-buildflags (dpkg-dev) is not installed"
        else:
            have = cached_flags(build_dir).split()
            # The file prefix map names the folder it was configured from; it makes no difference to hardening.
            missing = [f for value in cls.flags.values() for f in value.split()
                       if f not in have and not f.startswith("-ffile-prefix-map=")]
            if missing:
                cls.unhardened = "%s was configured without Debian's build flags %s" % (build_dir,
                                                                                        " ".join(missing))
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
        self.assertEqual(files, {BINARY_PATH: "-rwxr-xr-x", MAN_PATH: "-rw-r--r--", UNIT_PATH: "-rw-r--r--",
                                 COPYRIGHT_PATH: "-rw-r--r--", CHANGELOG_PATH: "-rw-r--r--"})

        # Installed under /usr, the unit names /usr/bin/hellod as the tree's copy does; the manual page and the
        # changelog are the tree's, compressed.
        for installed, source in ((UNIT_PATH, "deploy/hellod.service"), (MAN_PATH, "docs/hellod.1"),
                                  (CHANGELOG_PATH, "deploy/debian/changelog")):
            with open(os.path.join(ROOT, source), "rb") as want:
                self.assertEqual(self.installed(installed), want.read(), installed)
        with open(os.path.join(self.root, BINARY_PATH), "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")

    def installed(self, path):
        """The bytes of an installed file, uncompressed when it is gzipped."""
        opener = gzip.open if path.endswith(".gz") else open
        with opener(os.path.join(self.root, path), "rb") as f:
            return f.read()

    def test_copyright_carries_the_licence(self):
        text = self.installed(COPYRIGHT_PATH).decode("utf-8")
        with open(os.path.join(ROOT, "LICENSE")) as f:
            licence = f.read()
        notice, terms = re.fullmatch(r"MIT License\n\nCopyright \(c\) ([^\n]+)\n\n(.+?)\n*", licence, re.S).groups()
        self.assertIn("\nFiles: *\nCopyright: %s\nLicense: Expat\n" % notice, text)
        # The License paragraph's body: each line indented by one space, an empty line written as " .".
        lines = text.partition("\nLicense: Expat\n")[2].rstrip("\n").split("\n")
        self.assertTrue(all(line.startswith(" ") for line in lines), lines)
        self.assertEqual("\n".join("" if line == " ." else line[1:] for line in lines), terms)

    def test_changelog_names_this_version(self):
        first = self.installed(CHANGELOG_PATH).decode("utf-8").split("\n", 1)[0]
        self.assertEqual(first, "hellod (%s) unstable; urgency=medium" % project_version())

    def test_binary_is_hardened(self):
        if self.unhardened:
            self.skipTest(self.unhardened)
        if not shutil.which("readelf"):
            self.skipTest("readelf (binutils) is not installed")
        binary = os.path.join(self.root, BINARY_PATH)
        self.assertRegex(run(["readelf", "-hW", binary]), r"\n  Type: +DYN ", "not position-independent")
        dynamic = run(["readelf", "-dW", binary])
        self.assertRegex(dynamic, r"\(FLAGS\) +BIND_NOW", "relocations not bound at start")
        self.assertRegex(dynamic, r"\(FLAGS_1\) +Flags: .*\bPIE\b", "not position-independent")
        self.assertRegex(run(["readelf", "-lW", binary]), r"\n +GNU_RELRO ", "no read-only relocations")
        imports = set(re.findall(r" UND ([\w.]+)@", run(["readelf", "--dyn-syms", "-W", binary])))
        self.assertIn("__stack_chk_fail", imports)
        self.assertTrue({name for name in imports if re.fullmatch(r"__\w+_chk", name)} - {"__stack_chk_fail"},
                        "no fortified function: %s" % sorted(imports))
        if shutil.which("lintian"):
            r = subprocess.run(["lintian", "--display-info", self.deb], capture_output=True, text=True,
                               timeout=BUILD_WAIT)
            tags = re.findall(r"^I: hellod: (hardening-[\w-]+)", r.stdout, re.M)
            # Lintian counts a binary as fortified by the checked forms of a list of functions that leaves out
            # memcpy. Of that list hellod calls read, recv and poll, each with a size the compiler proves at
            # build time or into a buffer it cannot see from the call (recv, through the event loop, into a
            # connection's buffer), so none gets a checked form and lintian names fortification missing.
            self.assertEqual([t for t in tags if t != "hardening-no-fortify-functions"], [], r.stdout)

    def test_lintian_reports_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        r = subprocess.run(["lintian", "--fail-on", "error,warning", "--info", self.deb], capture_output=True,
                           text=True, timeout=BUILD_WAIT)
        tags = [line for line in r.stdout.splitlines() if re.match(r"^[EW]: ", line)]
        self.assertEqual((r.returncode, tags), (0, []), r.stdout + r.stderr)

    def test_man_page_renders_cleanly(self):
        if not shutil.which("groff"):
            self.skipTest("groff is not installed")
        r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=self.installed(MAN_PATH),
                           capture_output=True, timeout=WAIT)
        self.assertEqual((r.returncode, r.stderr), (0, b""))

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
    RELEASE_BUILD = pop_option(argv, "--release-build", RELEASE_BUILD)


if __name__ == "__main__":
    main(take_args, "it serves on port %d in a private network namespace",
         "/path/to/hellod [--release-build DIR] [unittest options]", tools=("cmake", "cpack", "dpkg-deb"))
