#!/usr/bin/env python3
# End-to-end test of the container image: scripts/image packs a statically linked hellod into an image FROM
# scratch; the test checks the image's configuration with buildah inspect, exports its root file system, and
# runs the hellod in it (chrooted, as the image's user) in a private network namespace against curl. Where
# podman and runc are installed it also runs the image itself with podman, and runs the README's `podman run`
# lines as they are written: without a seccomp profile hellod runs on epoll, with deploy/seccomp-io_uring.json
# every loop has its ring, and both answer with the same bytes.
# Usage: python3 tests/e2e/test_image.py /path/to/hellod [--static-build DIR]   (as root, with buildah; the
# binary argument is not used. Without --static-build, or HELLOD_STATIC_BUILD in the environment, a build
# with the static preset is made in a temporary folder and removed after.)

import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (HELLO, PORT, ROOT, STARTED, WAIT, assert_rings, child_env,  # noqa: E402
                         exchanges_served, forced_engine, io_uring_instances, main, pop_option, preset_build,
                         project_version, read_stdout, run, spawn, stop)

STATIC_BUILD = os.environ.get("HELLOD_STATIC_BUILD", "")
IMAGE_USER = 65532
BINARY_IN_IMAGE = "/usr/bin/hellod"
MIB = 1 << 20
README = os.path.join(ROOT, "README.md")
PROFILE_OPTION = "--security-opt seccomp=deploy/seccomp-io_uring.json"


def curl(path):
    """GET / with curl into `path`; returns the number of bytes curl received."""
    out = subprocess.run(["curl", "-sS", "--http1.1", "--max-time", str(int(WAIT)), "-o", path, "-w",
                          "%{size_download}", "http://127.0.0.1:%d/" % PORT], check=True, capture_output=True,
                         text=True, timeout=WAIT + 5).stdout
    return int(out)


def readme_podman_lines():
    """The README's `podman run` command lines, each joined across the lines it continues on."""
    with open(README) as f:
        text = f.read()
    return [re.sub(r"\\\n *", "", m) for m in re.findall(r"^    (podman run (?:.*\\\n)*.*)$", text, re.M)]


class container_image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="hellod-image-")
        binary = preset_build("static", os.path.abspath(STATIC_BUILD or os.path.join(cls.tmp.name, "build")))
        # A tag of its own, so the test neither needs nor replaces an image that scripts/image made.
        cls.tag = "localhost/hellod-e2e-test:%d" % os.getpid()
        run([os.path.join(ROOT, "scripts", "image"), "--tag", cls.tag, binary])
        cls.addClassCleanup(subprocess.run, ["buildah", "rmi", cls.tag], capture_output=True, timeout=WAIT)
        cls.config = json.loads(run(["buildah", "inspect", "--type", "image", cls.tag]))["OCIv1"]["config"]

        # The root file system, copied out of a working container's mount.
        container = run(["buildah", "from", "--pull=never", cls.tag]).strip()
        try:
            mount = run(["buildah", "mount", container]).strip()
            cls.root = os.path.join(cls.tmp.name, "root")
            shutil.copytree(mount, cls.root, symlinks=True)
        finally:
            subprocess.run(["buildah", "rm", container], capture_output=True, timeout=WAIT)

        # As a pod does (deploy/kubernetes.yaml), the namespace lets an unprivileged user bind port 447; this
        # is the test's own network namespace, so nothing outside it changes.
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as f:
            f.write(str(PORT))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_config(self):
        self.assertEqual(self.config.get("Entrypoint"), [BINARY_IN_IMAGE])
        self.assertFalse(self.config.get("Cmd"))
        self.assertEqual(self.config.get("User"), "%d:%d" % (IMAGE_USER, IMAGE_USER))
        self.assertEqual(self.config.get("ExposedPorts"), {"%d/tcp" % PORT: {}})
        self.assertEqual(self.config["Labels"]["org.opencontainers.image.version"], project_version())

    def test_root_holds_the_static_binary_alone(self):
        found = []
        for top, dirs, files in os.walk(self.root):
            found += [os.path.relpath(os.path.join(top, n), self.root) for n in dirs + files]
        self.assertEqual(sorted(found), ["usr", "usr/bin", "usr/bin/hellod"])
        headers = run(["readelf", "--program-headers", "--dynamic", os.path.join(self.root, "usr/bin/hellod")])
        self.assertNotIn("program interpreter", headers)
        self.assertNotIn("(NEEDED)", headers)

    def start_in_root(self, args):
        """The image's hellod with the image's root, user and environment, its stdout on a pipe."""
        def enter_image():
            os.chroot(self.root)
            os.chdir("/")
            os.setgroups([])
            os.setgid(IMAGE_USER)
            os.setuid(IMAGE_USER)

        env = dict(e.split("=", 1) for e in self.config.get("Env", []))
        return spawn([BINARY_IN_IMAGE] + args, env=env, preexec_fn=enter_image)

    def assert_bodies(self, size, fixed=None):
        """Two GETs with curl: `size` bytes each, the same both times (and `fixed` when given)."""
        bodies = []
        for n in range(2):
            path = os.path.join(self.tmp.name, "body%d" % n)
            self.assertEqual(curl(path), size)
            with open(path, "rb") as f:
                bodies.append(f.read())
        self.assertEqual(bodies[0], bodies[1])
        if fixed is not None:
            self.assertEqual(bodies[0], fixed)

    def wait_for_port(self, alive):
        deadline = time.monotonic() + WAIT
        while subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/" % PORT]).returncode != 0:
            self.assertTrue(alive(), "the server ended")
            self.assertLess(time.monotonic(), deadline, "the server does not accept")
            time.sleep(0.05)

    def test_served_from_the_image_root(self):
        cases = [([], STARTED, 12, b"Hello,World!"),
                 (["%d" % MIB], b"Body set to %d bytes of random stuff\n" % MIB + STARTED, MIB, None)]
        for args, stdout, size, fixed in cases:
            with self.subTest(args=args):
                proc = self.start_in_root(args)
                try:
                    self.assertEqual(read_stdout(proc, len(stdout)), stdout)
                    self.wait_for_port(lambda: proc.poll() is None)
                    self.assert_bodies(size, fixed)
                finally:
                    stop(proc)

    def test_podman_runs_the_image(self):
        if not (shutil.which("podman") and shutil.which("runc")):
            self.skipTest("podman and runc are not installed")
        # runc, since crun cannot work with this machine's mix of cgroup versions. The limits are set within
        # the test's own: the runtime's defaults (a million files) are above the hard limit here, and raising
        # a limit fails.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        name = "hellod-e2e-test-%d" % os.getpid()
        podman = ["podman", "run", "--detach", "--rm", "--name", name, "--runtime", "runc", "--pull=never",
                  "--network", "host", "--ulimit", "nofile=%d:%d" % (soft, hard), "--ulimit", "nproc=4096:4096"]
        try:
            for args, size, fixed in [([], 12, b"Hello,World!"), (["%d" % MIB], MIB, None)]:
                with self.subTest(args=args):
                    subprocess.run(["podman", "rm", "--force", name], capture_output=True, timeout=WAIT * 2)
                    run(podman + [self.tag] + args, env=child_env())
                    self.wait_for_port(lambda: name in run(["podman", "ps", "--format", "{{.Names}}"]))
                    self.assert_bodies(size, fixed)
                    user = run(["podman", "inspect", "--format", "{{.Config.User}}", name]).strip()
                    self.assertEqual(user, "%d:%d" % (IMAGE_USER, IMAGE_USER))
        finally:
            subprocess.run(["podman", "rm", "--force", name], capture_output=True, timeout=WAIT * 2)


    def test_the_readme_lines_run_the_image(self):
        # As written, from the top of the source tree, but for the image's tag, a name to find the container
        # by, and --detach. The runtime is podman's default one.
        if not shutil.which("podman"):
            self.skipTest("podman is not installed")
        lines = readme_podman_lines()
        self.assertEqual(sorted(PROFILE_OPTION in line for line in lines), [False, True], lines)
        image = " hellod:%s" % project_version()
        name = "hellod-e2e-readme-%d" % os.getpid()
        served = {}
        for line in lines:
            with_profile = PROFILE_OPTION in line
            with self.subTest(profile=with_profile):
                self.assertTrue(line.endswith(image), line)
                command = line.replace("podman run ", "podman run --detach --name %s " % name, 1)
                command = command[:-len(image)] + " " + self.tag
                try:
                    subprocess.run(["sh", "-c", command], cwd=ROOT, env=child_env(), check=True,
                                   capture_output=True, timeout=WAIT * 4)
                    self.wait_for_port(lambda: name in run(["podman", "ps", "--format", "{{.Names}}"]))
                    served[with_profile] = exchanges_served()
                    pid = int(run(["podman", "inspect", "--format", "{{.State.Pid}}", name]))
                    if with_profile and forced_engine() != "epoll":
                        assert_rings(self, pid)
                    else:
                        self.assertEqual(io_uring_instances(pid), 0, "hellod runs on io_uring")
                finally:
                    subprocess.run(["podman", "stop", "--time", "1", name], capture_output=True, timeout=WAIT * 2)
                # --rm: once stopped, the container is gone.
                gone = subprocess.run(["podman", "container", "exists", name], capture_output=True, timeout=WAIT)
                self.assertEqual(gone.returncode, 1, "the container is still there after it stopped")
        self.assertEqual(sorted(served), [False, True], "not served both ways")
        self.assertEqual(served[False]["GET"], HELLO)
        for exchange in served[False]:
            with self.subTest(exchange=exchange):
                self.assertEqual(served[True][exchange], served[False][exchange])


def take_args(_binary, argv):
    """The binary is not used: the image gets a static build of the sources."""
    global STATIC_BUILD
    STATIC_BUILD = pop_option(argv, "--static-build", STATIC_BUILD)


if __name__ == "__main__":
    main(take_args, "it runs the image's server on port %d in a private network namespace",
         "/path/to/hellod [--static-build DIR] [unittest options]", tools=("buildah", "cmake", "curl", "readelf"))
