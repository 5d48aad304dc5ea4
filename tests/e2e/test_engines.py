#!/usr/bin/env python3
# End-to-end test of the event engine the real hellod binary picks: started as it is, it runs on io_uring
# where this kernel lets a process set up a ring; started under without-io-uring it runs on epoll, with no
# ring open; and both answer with the same bytes, only the Date values differing.
# Usage: python3 tests/e2e/test_engines.py /path/to/hellod   (as root; it moves itself into a private
# network namespace; the helper is HELLOD_WITHOUT_IO_URING, or the without-io-uring next to the binary)

import os
import resource
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (EXCHANGES, HELLO, PORT, STARTED, WAIT, assert_rings, assert_serving,  # noqa: E402
                         exchange_to_end, exchanges_served, io_uring_instances, io_uring_setup_refusal, main,
                         mask_dates, spawn, stop, without_io_uring)

BINARY = ""
HELPER = ""
MIB = 1048576
KIB = 1024
# What this kernel charges to locked memory for one loop's ring (its queues and its provided-buffer ring),
# and for the scratch ring with which hellod first asks what the kernel offers (its charge may outlast it).
LOOP_RING_LOCKED = 44 * KIB
SCRATCH_RING_LOCKED = 12 * KIB
# A user of its own, so that no other process's rings share its locked-memory budget.
PART_BUDGET_USER = 61236


def curl_raw(path):
    """GET / with curl, the response as it came (head and chunk framing kept) written to `path`."""
    subprocess.run(["curl", "-sS", "--http1.1", "--raw", "-i", "--max-time", str(int(WAIT)), "-o", path,
                    "http://127.0.0.1:%d/" % PORT], check=True, timeout=WAIT + 5)
    with open(path, "rb") as f:
        return f.read()


def split_big_reply(test, reply):
    """The 1 MiB reply as (masked head with its framing, body): the body travels as one chunk."""
    head, sep, framed = reply.partition(b"\r\n\r\n")
    prefix, suffix = b"%x\r\n" % MIB, b"\r\n0\r\n\r\n"
    test.assertTrue(sep and framed.startswith(prefix) and framed.endswith(suffix), reply[:300])
    body = framed[len(prefix):-len(suffix)]
    test.assertEqual(len(body), MIB)
    return mask_dates(head + sep) + prefix + b"<body>" + suffix, body


class engine_choice(unittest.TestCase):
    def setUp(self):
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            stop(proc)

    def start(self, prefix, args=(), expected=STARTED):
        proc = spawn(list(prefix) + [BINARY] + list(args))
        self.procs.append(proc)
        assert_serving(self, proc, expected)
        return proc

    def finish(self, proc):
        self.procs.remove(proc)
        stop(proc)

    def test_runs_on_io_uring_where_the_kernel_offers_it(self):
        refusal = io_uring_setup_refusal()
        if refusal:
            self.skipTest(refusal)
        proc = self.start([])
        self.assertEqual(exchange_to_end(EXCHANGES[0][1]).count(b"Hello,World!"), 1)
        assert_rings(self, proc.pid)

    def test_runs_on_epoll_under_without_io_uring(self):
        proc = self.start([HELPER])
        # The helper has become hellod itself, under the filter.
        self.assertEqual(os.path.realpath("/proc/%d/exe" % proc.pid), os.path.realpath(BINARY))
        with open("/proc/%d/status" % proc.pid) as f:
            self.assertIn("\nSeccomp:\t2\n", f.read())
        self.assertEqual(exchange_to_end(EXCHANGES[0][1]).count(b"Hello,World!"), 1)
        time.sleep(0.2)  # every loop has started by now
        self.assertEqual(io_uring_instances(proc.pid), 0)

    def test_a_budget_for_some_rings_puts_every_loop_on_one_engine(self):
        # As an ordinary user (no CAP_IPC_LOCK: the rings are charged to its locked memory) on up to 4 CPUs,
        # under a limit that holds the rings of half of the loops: the first loops could get theirs and the
        # later ones not, and the process still runs every loop on one engine.
        cpus = sorted(os.sched_getaffinity(0))[:4]
        if len(cpus) < 2:
            self.skipTest("one CPU: a single loop is always on one engine")
        memlock = SCRATCH_RING_LOCKED + (len(cpus) // 2) * LOOP_RING_LOCKED + LOOP_RING_LOCKED // 2
        uid = PART_BUDGET_USER

        def limits():
            resource.setrlimit(resource.RLIMIT_MEMLOCK, (memlock, memlock))
            os.sched_setaffinity(0, cpus)

        prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--no-new-privs",
                  "--inh-caps=-all,+net_bind_service", "--ambient-caps=-all,+net_bind_service"]
        proc = spawn(prefix + [BINARY], preexec_fn=limits)
        self.procs.append(proc)
        assert_serving(self, proc)
        self.assertEqual(exchange_to_end(EXCHANGES[0][1]).count(b"Hello,World!"), 1)
        time.sleep(0.2)  # every loop has started by now
        self.assertIn(io_uring_instances(proc.pid), (0, len(cpus)), "loops on io_uring, of %d" % len(cpus))

    def served_bytes(self, prefix):
        """What hellod started through `prefix` answers: every exchange, and the 1 MiB body (fetched with
        curl and on a plain connection) split from the rest of its reply."""
        got = {}
        proc = self.start(prefix)
        got.update(exchanges_served())
        self.finish(proc)

        proc = self.start(prefix, ["%d" % MIB], b"Body set to %d bytes of random stuff\n" % MIB + STARTED)
        with tempfile.TemporaryDirectory() as tmp:
            got["1 MiB with curl"], body = split_big_reply(self, curl_raw(os.path.join(tmp, "reply")))
        got["1 MiB on a socket"], again = split_big_reply(
            self, exchange_to_end(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
        self.assertEqual(again, body)  # drawn once at start-up
        self.assertNotEqual(body, bytes(MIB))
        self.finish(proc)
        return got

    def test_both_engines_serve_the_same_bytes(self):
        chosen = self.served_bytes([])
        forced = self.served_bytes([HELPER])
        for name in chosen:
            with self.subTest(exchange=name):
                self.assertEqual(forced[name], chosen[name])
        # And they are the right bytes, not merely equal ones.
        self.assertEqual(chosen["GET"], HELLO)
        self.assertEqual(chosen["pipelined pair"], HELLO + HELLO[:-len(b"Hello,World!")])
        self.assertTrue(chosen["malformed request line"].startswith(b"HTTP/1.1 400 Bad Request\r\n"))
        self.assertTrue(chosen["no Host"].startswith(b"HTTP/1.1 400 Bad Request: missing required Host"))


def take_args(binary, argv):
    global BINARY, HELPER
    BINARY = binary
    HELPER = without_io_uring(binary)


if __name__ == "__main__":
    main(take_args, tools=("curl",))
