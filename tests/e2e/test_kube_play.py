#!/usr/bin/env python3
# End-to-end test of deploy/kubernetes.yaml under `podman kube play`: packs a static hellod into an image with
# scripts/image, plays the manifest as written (but for a Deployment name and an image tag of the test's own,
# so that nothing it does meets another run's pods or a user's image), and checks that every replica is a pod
# of its own whose hellod runs as the image's user with NET_BIND_SERVICE alone, has bound port 447, and
# answers a GET with the exact bytes expected. It plays it once with the runtime's seccomp profile (hellod on
# epoll) and once with the comments' podman annotation for deploy/seccomp-io_uring.json (every loop with its
# ring, or epoll under HELLOD_E2E_ENGINE=epoll), and takes the pods down again after each, also on failure.
# podman runs inside the script's private network namespace, so its network for the pods (bridge, addresses,
# forwarding rules) lives there too. The runtime's open-file and process limits come from a containers.conf of
# the test's own (CONTAINERS_CONF), within this host's hard limits: podman's defaults may be above them.
# Usage: python3 tests/e2e/test_kube_play.py /path/to/hellod [--static-build DIR]   (as root, with buildah,
# podman and catatonit, which podman needs for the pods' infra containers, and PyYAML; the binary argument
# is not used. Without --static-build, or HELLOD_STATIC_BUILD in the environment, a build with the static
# preset is made in a temporary folder and removed after.)

import copy
import fcntl
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (HELLO, PORT, ROOT, WAIT, assert_rings, child_env, connect, forced_engine,  # noqa: E402
                         io_uring_instances, main, masked, pop_option, preset_build, process_uid, read_to_end,
                         run, skip_all)
from test_deploy_manifest import MANIFEST, SECCOMP_ANNOTATION, commented_podman_annotations, yaml  # noqa: E402

STATIC_BUILD = os.environ.get("HELLOD_STATIC_BUILD", "")
IMAGE_USER = 65532
NET_BIND_SERVICE = 1 << 10  # the capability's bit in /proc/PID/status
PROCESSES = 4096  # the runtime's process limit for the containers, as the README's podman lines give it
# Held while podman plays a manifest, so that this script's two runs (e2e. and e2e_epoll.) never build
# podman's infra image, or its network for kube play, at the same moment on a fresh host.
PLAY_LOCK = "/run/lock/hellod-e2e-kube-play.lock"
GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def status_field(pid, name):
    """A field of /proc/PID/status as text."""
    with open("/proc/%d/status" % pid) as f:
        return re.search(r"^%s:\s+(\S+)" % name, f.read(), re.M).group(1)


def open_file_limits(pid):
    """The soft and hard RLIMIT_NOFILE of process `pid`, from /proc."""
    with open("/proc/%d/limits" % pid) as f:
        soft, hard = re.search(r"^Max open files +(\d+) +(\d+)", f.read(), re.M).groups()
    return int(soft), int(hard)


def get_to_end(host):
    """GET / on a new connection to `host`:447 (once it accepts), the sending side shut; all it answers."""
    with connect(host=host) as s:
        s.sendall(GET)
        s.shutdown(socket.SHUT_WR)
        return read_to_end(s)


class kube_play(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="hellod-kube-")
        cls.addClassCleanup(cls.tmp.cleanup)
        binary = preset_build("static", os.path.abspath(STATIC_BUILD or os.path.join(cls.tmp.name, "build")))
        cls.tag = "localhost/hellod-e2e-kube:%d" % os.getpid()
        run([os.path.join(ROOT, "scripts", "image"), "--tag", cls.tag, binary])
        cls.addClassCleanup(subprocess.run, ["buildah", "rmi", cls.tag], capture_output=True, timeout=WAIT)

        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        cls.open_files = hard
        conf = os.path.join(cls.tmp.name, "containers.conf")
        with open(conf, "w") as f:
            f.write('[containers]\ndefault_ulimits = ["nofile=%d:%d", "nproc=%d:%d"]\n'
                    % (hard, hard, PROCESSES, PROCESSES))
        cls.env = child_env(CONTAINERS_CONF=conf)

        # The seccomp folder podman looks an annotation's profile up in: empty until a test copies one in.
        cls.seccomp_root = os.path.join(cls.tmp.name, "seccomp")
        os.mkdir(cls.seccomp_root)

        with open(MANIFEST) as f:
            cls.docs = [d for d in yaml.safe_load_all(f) if d is not None]

    def podman(self, *args, check=True):
        """Runs podman with the test's containers.conf; its standard output as text."""
        r = subprocess.run(["podman"] + list(args), capture_output=True, text=True, env=self.env,
                           timeout=WAIT * 8)
        if check and r.returncode != 0:
            raise AssertionError("podman %s: exit %d\n%s%s"
                                 % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r.stdout

    def manifest_copy(self, name, annotations=None):
        """The manifest with the Deployment named `name`, the test's image, and `annotations` on the pod
        template when given; nothing else differs. Returns its path and the Deployment."""
        docs = copy.deepcopy(self.docs)
        deployment = next(d for d in docs if d["kind"] == "Deployment")
        container = deployment["spec"]["template"]["spec"]["containers"][0]
        self.assertEqual(container["image"].rsplit(":", 1)[0], "localhost/hellod")
        deployment["metadata"]["name"] = name
        container["image"] = self.tag
        if annotations:
            self.assertNotIn("annotations", deployment["spec"]["template"]["metadata"])
            deployment["spec"]["template"]["metadata"]["annotations"] = dict(annotations)
        path = os.path.join(self.tmp.name, name + ".yaml")
        with open(path, "w") as f:
            yaml.safe_dump_all(docs, f)
        return path, deployment

    def take_down(self, path, pods):
        """Removes what playing `path` made: `podman kube down`, then each pod by name in case the play
        stopped half-way."""
        self.podman("kube", "down", path, check=False)
        for pod in pods:
            self.podman("pod", "rm", "--force", "--ignore", pod, check=False)

    def running_pods(self, name):
        return sorted(self.podman("pod", "ps", "--filter", "name=^%s-pod-" % name, "--format",
                                  "{{.Name}}").split())

    def play(self, name, annotations=None):
        """Plays the manifest (see manifest_copy) and arranges its removal; returns the pods' names."""
        path, deployment = self.manifest_copy(name, annotations)
        pods = ["%s-pod-%d" % (name, n) for n in range(deployment["spec"]["replicas"])]
        self.addCleanup(self.take_down, path, pods)
        os.makedirs(os.path.dirname(PLAY_LOCK), exist_ok=True)
        with open(PLAY_LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.podman("kube", "play", "--seccomp-profile-root", self.seccomp_root, path)
        self.assertEqual(self.running_pods(name), pods)
        return path, pods

    def container_pid(self, container):
        """The host process id of the container's hellod, once it runs."""
        deadline = time.monotonic() + WAIT
        while True:
            pid = int(self.podman("inspect", "--format", "{{.State.Pid}}", container))
            if pid:
                return pid
            self.assertLess(time.monotonic(), deadline, "%s does not run" % container)
            time.sleep(0.05)

    def assert_replica(self, container, rings):
        """Checks one replica's hellod: its answer on the pod's address, its user, capabilities and limits,
        and its engine (every loop with a ring when `rings`, none otherwise). Returns the pod's address."""
        address = self.podman("inspect", "--format", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}",
                              container).strip()
        self.assertRegex(address, r"^\d+\.\d+\.\d+\.\d+$")
        try:
            answer = get_to_end(address)
        except OSError as e:
            logs = self.podman("logs", container, check=False)
            raise AssertionError("%s at %s:%d: %s; its log:\n%s" % (container, address, PORT, e, logs[-2000:]))
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200])
        self.assertTrue(answer.endswith(b"\r\n\r\nHello,World!"), answer[-200:])
        self.assertEqual(masked(answer), HELLO)

        pid = self.container_pid(container)
        self.assertEqual(process_uid(pid), IMAGE_USER)
        self.assertEqual(int(status_field(pid, "CapEff"), 16), NET_BIND_SERVICE)
        self.assertEqual(int(status_field(pid, "CapBnd"), 16), NET_BIND_SERVICE)
        self.assertEqual(status_field(pid, "NoNewPrivs"), "1")
        self.assertEqual(open_file_limits(pid), (self.open_files, self.open_files))
        # Bound without a crash-loop: the container never had to be restarted.
        self.assertEqual(self.podman("inspect", "--format", "{{.RestartCount}}", container).strip(), "0")
        if rings:
            assert_rings(self, pid)
        else:
            self.assertEqual(io_uring_instances(pid), 0, "hellod runs on io_uring")
        return address

    def check_play(self, name, annotations, rings):
        path, pods = self.play(name, annotations)
        addresses = set()
        for pod in pods:
            with self.subTest(pod=pod):
                addresses.add(self.assert_replica(pod + "-hellod", rings))
        self.assertEqual(len(addresses), len(pods), "replicas share an address")
        self.take_down(path, pods)
        self.assertEqual(self.running_pods(name), [], "pods left after podman kube down")

    def test_every_replica_answers_with_the_runtimes_profile(self):
        self.check_play("hellod-e2e-kube-%d" % os.getpid(), None, rings=False)

    def test_every_replica_answers_with_the_io_uring_profile(self):
        # As the comments say: deploy/'s profile in the seccomp folder, the annotation on the pod template.
        # Under HELLOD_E2E_ENGINE=epoll io_uring_setup fails in the containers too, and hellod falls back.
        annotations = commented_podman_annotations()
        kind, name = annotations[SECCOMP_ANNOTATION].split("/", 1)
        self.assertEqual(kind, "localhost")
        shutil.copy(os.path.join(ROOT, "deploy", name), self.seccomp_root)
        self.check_play("hellod-e2e-kube-ring-%d" % os.getpid(), annotations, rings=forced_engine() != "epoll")


def take_args(_binary, argv):
    """The binary is not used: the image gets a static build of the sources."""
    global STATIC_BUILD
    STATIC_BUILD = pop_option(argv, "--static-build", STATIC_BUILD)
    if yaml is None:
        skip_all("needs PyYAML (Debian's python3-yaml)")


if __name__ == "__main__":
    main(take_args, "it plays pods with podman in a private network namespace, each serving on port %d",
         "/path/to/hellod [--static-build DIR] [unittest options]",
         tools=("buildah", "podman", "catatonit", "cmake", "readelf"))
