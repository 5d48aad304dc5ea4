#!/usr/bin/env python3
# End-to-end test of how hellod ends on SIGTERM and SIGINT: as PID 1 of a new PID namespace (a container's
# only process), and as an ordinary process.
# Usage: python3 tests/e2e/test_pid1.py /path/to/hellod   (as root; it moves itself into a private network
# namespace, so port 447 here never meets anything else on the machine)

import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import PORT, WAIT, assert_serving, main, spawn  # noqa: E402

BINARY = ""


def children_of(pid):
    """The PIDs whose parent is `pid`, as this (the parent) namespace numbers them."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as f:
                fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        except OSError:
            continue
        if fields.get("PPid", "").strip() == str(pid):
            found.append((int(entry), fields.get("NSpid", "").split()))
    return found


def server_pid(launcher):
    """The PID of hellod, forked by `unshare -f`, together with its PID inside its own namespace."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        kids = children_of(launcher.pid)
        if kids:
            assert len(kids) == 1, kids
            pid, nspid = kids[0]
            return pid, int(nspid[-1])
        time.sleep(0.02)
    raise AssertionError("no child of unshare appeared")


class running:
    """A launched process with its stdout on a pipe; SIGKILL ends it, and `extra_pid` if set, on leaving."""

    def __init__(self, argv):
        self.proc = spawn(argv)
        self.extra_pid = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for pid in (self.extra_pid, self.proc.pid):
            if pid is not None and self.proc.poll() is None:
                try:
                    os.kill(pid, signal.SIGKILL)  # SIGKILL from the parent namespace reaches a PID 1 too
                except ProcessLookupError:
                    pass
        self.proc.communicate(timeout=WAIT)
        return False


class ending_on_signals(unittest.TestCase):
    def started(self, r):
        assert_serving(self, r.proc)

    def assert_ends_without_reply(self, conn, proc):
        """The process ends by itself, and a connection left open meanwhile is closed with no reply."""
        proc.wait(timeout=WAIT)
        conn.settimeout(WAIT)
        try:
            self.assertEqual(conn.recv(65536), b"")
        except ConnectionResetError:
            pass

    def test_as_pid1_the_signal_ends_it_at_once(self):
        for signo in (signal.SIGTERM, signal.SIGINT):
            # `unshare -f` forks hellod as PID 1 of the new namespace and passes its exit status on; with
            # --kill-child hellod does not outlive it.
            with self.subTest(signal=signo.name), \
                    running(["unshare", "-fp", "--mount-proc", "--kill-child", "--", BINARY]) as r:
                self.started(r)
                r.extra_pid, pid_inside = server_pid(r.proc)
                self.assertEqual(pid_inside, 1)
                with socket.create_connection(("127.0.0.1", PORT), timeout=WAIT) as conn:
                    # Sent from the parent namespace, as a container runtime does; for PID 1 the kernel drops
                    # it when its action is the default.
                    os.kill(r.extra_pid, signo)
                    self.assert_ends_without_reply(conn, r.proc)
                self.assertEqual(r.proc.returncode, 128 + signo)
                self.assertEqual(r.proc.stderr.read(), b"")

    def test_elsewhere_the_default_action_stays(self):
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signo.name), running([BINARY]) as r:
                self.started(r)
                with socket.create_connection(("127.0.0.1", PORT), timeout=WAIT) as conn:
                    r.proc.send_signal(signo)
                    self.assert_ends_without_reply(conn, r.proc)
                self.assertEqual(r.proc.returncode, -signo)  # killed by the signal, not an exit status


def take_args(binary, argv):
    global BINARY
    BINARY = binary


if __name__ == "__main__":
    main(take_args, "it makes PID and network namespaces and serves on port %d")
