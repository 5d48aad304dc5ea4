#!/usr/bin/env python3
# Checks of the Kubernetes manifest deploy/kubernetes.yaml: a Deployment and a Service that find each other's
# pods, a TCP readiness probe on 447 and no container port for podman kube play to publish on the host, a pod
# that can bind 447 without privilege both on Kubernetes and under podman, and the runtime's seccomp profile,
# with the comments' Localhost alternative (and podman's annotation for it) naming the profile in deploy/.
# tests/e2e/test_kube_play.py plays the manifest with podman.
# Usage: python3 tests/e2e/test_deploy_manifest.py [/path/to/hellod]   (the binary is not used; PyYAML comes
# from Debian's python3-yaml, and without it the script is skipped)

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import PORT, ROOT, project_version, skip_all  # noqa: E402

MANIFEST = os.path.join(ROOT, "deploy", "kubernetes.yaml")

try:
    import yaml
except ImportError:
    yaml = None


def resolve_port(port, container):
    """A probe's or Service's port as a number: given as one, or as the name of a container port."""
    if isinstance(port, int):
        return port
    named = [p["containerPort"] for p in container.get("ports", []) if p.get("name") == port]
    if len(named) != 1:
        raise AssertionError("port %r names no single container port" % (port,))
    return named[0]


SECCOMP_ANNOTATION = "seccomp.security.alpha.kubernetes.io/pod"


def commented_podman_annotations():
    """The pod template annotations that the comments give for podman kube play's io_uring profile:
    "#   annotations:" and the lines below it indented further."""
    with open(MANIFEST) as f:
        text = f.read()
    block = re.search(r"^ *#   annotations:\n(?: *#     .*\n)+", text, re.M)
    if block is None:
        raise AssertionError("no commented annotations setting")
    setting = yaml.safe_load("\n".join(line.split("#", 1)[1] for line in block.group(0).splitlines()))
    return setting["annotations"]


class kubernetes_manifest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(MANIFEST) as f:
            docs = [d for d in yaml.safe_load_all(f) if d is not None]
        cls.kinds = [d.get("kind") for d in docs]
        cls.by_kind = {d.get("kind"): d for d in docs}

    def setUp(self):
        self.assertEqual(sorted(self.kinds), ["Deployment", "Service"])
        self.deployment = self.by_kind["Deployment"]
        self.service = self.by_kind["Service"]
        self.pod = self.deployment["spec"]["template"]
        containers = self.pod["spec"]["containers"]
        self.assertEqual(len(containers), 1)
        self.container = containers[0]

    def test_api_versions(self):
        self.assertEqual(self.deployment["apiVersion"], "apps/v1")
        self.assertEqual(self.service["apiVersion"], "v1")

    def test_image_is_the_one_scripts_image_builds(self):
        # scripts/image tags hellod:VERSION, which the container storage holds as localhost/hellod:VERSION: the
        # name podman finds, and the one an image copied to a node's runtime keeps.
        self.assertEqual(self.container["image"], "localhost/hellod:%s" % project_version())

    def test_no_container_port_and_a_readiness_probe(self):
        # podman kube play (4.3) publishes each listed containerPort as the same port on the host, so that of
        # several replicas all but the first fail to start; on Kubernetes the list only informs.
        self.assertNotIn("ports", self.container)
        probe = self.container["readinessProbe"]
        self.assertEqual(list(probe.keys() & {"tcpSocket", "httpGet", "exec", "grpc"}), ["tcpSocket"])
        self.assertEqual(resolve_port(probe["tcpSocket"]["port"], self.container), PORT)
        liveness = self.container["livenessProbe"]
        self.assertEqual(resolve_port(liveness["tcpSocket"]["port"], self.container), PORT)

    def test_selectors_meet_the_pods(self):
        labels = self.pod["metadata"]["labels"]
        match = self.deployment["spec"]["selector"]["matchLabels"]
        self.assertTrue(match and match.items() <= labels.items(), (match, labels))
        selector = self.service["spec"]["selector"]
        self.assertTrue(selector and selector.items() <= labels.items(), (selector, labels))

    def test_service_forwards_to_447(self):
        ports = self.service["spec"]["ports"]
        self.assertEqual(len(ports), 1)
        self.assertEqual(ports[0].get("protocol", "TCP"), "TCP")
        self.assertEqual(ports[0]["port"], PORT)
        target = ports[0].get("targetPort", ports[0]["port"])
        self.assertEqual(resolve_port(target, self.container), PORT)

    def test_unprivileged_pod_may_bind_447(self):
        # On Kubernetes a capability added to a non-root container is not in effect for its process (the
        # runtimes set no ambient set, and no_new_privs stops file capabilities), so the pod's own network
        # namespace must move the start of the unprivileged ports down to 447. podman kube play ignores that
        # sysctl, and makes the added capability ambient instead: NET_BIND_SERVICE, and nothing else.
        pod_security = self.pod["spec"].get("securityContext", {})
        container_security = self.container.get("securityContext", {})
        self.assertTrue(pod_security.get("runAsNonRoot"))
        self.assertNotEqual(pod_security.get("runAsUser", container_security.get("runAsUser")), 0)
        self.assertEqual(container_security.get("allowPrivilegeEscalation"), False)
        self.assertNotIn("privileged", container_security)
        sysctls = {s["name"]: s["value"] for s in pod_security.get("sysctls", [])}
        self.assertLessEqual(int(sysctls.get("net.ipv4.ip_unprivileged_port_start", 1024)), PORT)
        self.assertEqual(container_security.get("capabilities"), {"drop": ["ALL"], "add": ["NET_BIND_SERVICE"]})

    def test_seccomp_stays_the_runtimes_default(self):
        # io_uring only where it is asked for: the container's own setting, when present, would win.
        self.assertNotIn("seccompProfile", self.container.get("securityContext", {}))
        self.assertEqual(self.pod["spec"]["securityContext"]["seccompProfile"], {"type": "RuntimeDefault"})

    def test_the_commented_localhost_profile_is_the_one_in_deploy(self):
        with open(MANIFEST) as f:
            text = f.read()
        # The commented-out setting: "#   seccompProfile:" and the lines below it indented further.
        block = re.search(r"^ *#   seccompProfile:\n(?: *#     .*\n)+", text, re.M)
        self.assertIsNotNone(block, "no commented seccompProfile setting")
        setting = yaml.safe_load("\n".join(line.split("#", 1)[1] for line in block.group(0).splitlines()))
        profile = setting["seccompProfile"]
        self.assertEqual(profile["type"], "Localhost")
        # The kubelet looks the name up under its seccomp folder; the file there is a copy of deploy/'s.
        self.assertTrue(profile["localhostProfile"].startswith("profiles/"), profile)
        name = os.path.basename(profile["localhostProfile"])
        self.assertTrue(os.path.isfile(os.path.join(ROOT, "deploy", name)), name)
        self.assertIn("/var/lib/kubelet/seccomp/profiles/", text)

    def test_the_commented_podman_annotation_names_the_same_profile(self):
        annotations = commented_podman_annotations()
        self.assertEqual(list(annotations), [SECCOMP_ANNOTATION])
        # "localhost/NAME": NAME in the seccomp folder itself, which podman does not search below.
        kind, name = annotations[SECCOMP_ANNOTATION].split("/", 1)
        self.assertEqual(kind, "localhost")
        self.assertNotIn("/", name)
        self.assertTrue(os.path.isfile(os.path.join(ROOT, "deploy", name)), name)
        # As written the template has no annotations: the runtime's profile stays under podman too.
        self.assertNotIn("annotations", self.pod["metadata"])


if __name__ == "__main__":
    if yaml is None:
        skip_all("needs PyYAML (Debian's python3-yaml)")
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
