#!/usr/bin/env python3
# End-to-end test of the event engine the real hellod binary picks: started as it is, it runs on io_uring
# where this kernel lets a process set up a ring; started under without-io-uring it runs on epoll, with no
# ring open; and both answer with the same bytes, only the Date values differing. As an ordinary user, the
# rings take the locked memory this kernel charges for them: none since Linux 5.12, so every loop has its ring
# under any limit; where the kernel charges them, a limit that holds some of them leaves every loop on one
# engine.
# Usage: python3 tests/e2e/test_engines.py /path/to/hellod   (as root; it moves itself into a private
# network namespace; the helper is HELLOD_WITHOUT_IO_URING, or the without-io-uring next to the binary)

import ctypes
import errno
import mmap
import os
import platform
import re
import resource
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (EXCHANGES, HELLO, IO_URING_SETUP, LOOP_RING, PORT, SETUP_CQSIZE, STARTED,  # noqa: E402
                         WAIT, assert_rings, assert_serving, exchange_to_end, exchanges_served,
                         io_uring_instances, io_uring_setup_errno, io_uring_setup_refusal, main, mask_dates,
                         spawn, stop, without_io_uring)

BINARY = ""
HELPER = ""
MIB = 1048576
KIB = 1024
# What a kernel that charges io_uring rings to locked memory takes for one loop's ring (the pages of its
# queues and of its provided-buffer ring), and for the scratch ring with which hellod first asks what the
# kernel offers (its charge may outlast it). Linux did so up to 5.11; since 5.12 it charges the rings to the
# memory cgroup, and to locked memory only registered buffers, which hellod does not use.
LOOP_RING_LOCKED = 44 * KIB
SCRATCH_RING_LOCKED = 12 * KIB
# Users of their own, so that no other process's rings (nor a closed ring whose charge outlasts it) share
# their locked-memory budgets: one for the servers, one for each probe of what the kernel allows.
PART_BUDGET_USER = 61236
CHARGE_PROBE_USER = 61237
FIT_PROBE_USER = 61238
IO_URING_REGISTER = 427  # the system call's number on every machine of IO_URING_SETUP
REGISTER_PBUF_RING = 22
LOOP_BUFFERS = 512  # a loop's provided receive buffers (io::ring_tuning), 16 bytes each in their ring


def as_user(uid, memlock, cpus=None):
    """The command prefix and the preexec_fn that start a program as user `uid`, holding
    CAP_NET_BIND_SERVICE alone (so without CAP_IPC_LOCK), under the locked-memory limit `memlock` (soft and
    hard), and on `cpus` when given."""
    def limits():
        resource.setrlimit(resource.RLIMIT_MEMLOCK, (memlock, memlock))
        if cpus:
            os.sched_setaffinity(0, cpus)
    prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--no-new-privs",
              "--inh-caps=-all,+net_bind_service", "--ambient-caps=-all,+net_bind_service"]
    return prefix, limits


def rings_within(uid, memlock, most):
    """How many rings of a loop's size, each with a provided-buffer ring of a loop's size, a process of user
    `uid` under the locked-memory limit `memlock` sets up (at most `most`), after a scratch ring with a
    one-page provided-buffer ring set up and closed first, as hellod does. The rings are closed again."""
    pid = os.fork()
    if pid == 0:
        got = 255
        try:
            resource.setrlimit(resource.RLIMIT_MEMLOCK, (memlock, memlock))
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            libc = ctypes.CDLL(None, use_errno=True)
            libc.syscall.restype = ctypes.c_long
            number = IO_URING_SETUP[platform.machine()]
            held = []

            def ring(entries, cq_entries, buffers):
                params = ctypes.create_string_buffer(120)  # struct io_uring_params
                if cq_entries:
                    struct.pack_into("=II", params, 4, cq_entries, SETUP_CQSIZE)
                fd = libc.syscall(ctypes.c_long(number), ctypes.c_long(entries), params)
                if fd < 0:
                    return None
                pages = mmap.mmap(-1, max(buffers * 16, mmap.PAGESIZE), flags=mmap.MAP_PRIVATE)
                held.append(pages)
                reg = ctypes.create_string_buffer(40)  # struct io_uring_buf_reg
                struct.pack_into("=QIH", reg, 0, ctypes.addressof(ctypes.c_char.from_buffer(pages)), buffers, 0)
                if libc.syscall(ctypes.c_long(IO_URING_REGISTER), ctypes.c_long(fd),
                                ctypes.c_long(REGISTER_PBUF_RING), reg, ctypes.c_long(1)) < 0:
                    os.close(fd)
                    return None
                return fd

            scratch = ring(4, 0, 1)
            got = 0
            if scratch is not None:
                os.close(scratch)
                while got < most and ring(*LOOP_RING, LOOP_BUFFERS) is not None:
                    got += 1
        finally:
            os._exit(got)
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    if not 0 <= code <= most:
        raise AssertionError("the ring-counting probe did not finish (status %d)" % code)
    return code


def locked_kib(pid):
    """VmLck and VmPin of process `pid` in KiB: what it has locked and what the kernel pins for it (where
    it charges io_uring's registered buffers, and where it charged old kernels' rings)."""
    with open("/proc/%d/status" % pid) as f:
        status = f.read()
    return tuple(int(re.search(r"\n%s:\s+(\d+) kB" % name, status).group(1)) for name in ("VmLck", "VmPin"))


def kernel_charges_rings(test):
    """Whether this kernel charges a loop's ring to the locked memory of a user without CAP_IPC_LOCK: a
    ring of a loop's size is set up under a limit of 0, or fails with ENOMEM. The test is skipped where
    io_uring is refused to the user."""
    code = io_uring_setup_errno(*LOOP_RING, uid=CHARGE_PROBE_USER, memlock=0)
    if code in (errno.EPERM, errno.ENOSYS):
        test.skipTest("io_uring_setup is refused to user %d: %s" % (CHARGE_PROBE_USER, os.strerror(code)))
    if code not in (0, errno.ENOMEM):
        test.fail("a ring of a loop's size under a locked-memory limit of 0: %s" % os.strerror(code))
    return code == errno.ENOMEM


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

    def start_as(self, uid, memlock, cpus):
        """hellod started as user `uid` (no CAP_IPC_LOCK: its rings are charged to that user's locked
        memory wherever the kernel charges them) under the locked-memory limit `memlock`, on `cpus`,
        serving, with every loop started."""
        prefix, limits = as_user(uid, memlock, cpus)
        proc = spawn(prefix + [BINARY], preexec_fn=limits)
        self.procs.append(proc)
        assert_serving(self, proc)
        self.assertEqual(exchange_to_end(EXCHANGES[0][1]).count(b"Hello,World!"), 1)
        time.sleep(0.2)  # every loop has started by now
        return proc

    def test_rings_take_no_locked_memory_where_the_kernel_charges_them_elsewhere(self):
        # Since Linux 5.12 a ring's pages are charged to the memory cgroup, not to RLIMIT_MEMLOCK: an ordinary
        # user under a limit of 0 has every loop on io_uring, and nothing locked or pinned.
        if kernel_charges_rings(self):
            self.skipTest("this kernel charges io_uring rings to locked memory: a ring of a loop's size "
                          "fails with ENOMEM under a limit of 0")
        cpus = sorted(os.sched_getaffinity(0))
        proc = self.start_as(PART_BUDGET_USER, 0, cpus)
        self.assertEqual(io_uring_instances(proc.pid), len(cpus), "loops on io_uring, of %d" % len(cpus))
        self.assertEqual(locked_kib(proc.pid), (0, 0), "VmLck and VmPin in KiB")

    def test_a_budget_for_some_rings_puts_every_loop_on_one_engine(self):
        # Where the kernel charges the rings to locked memory: as an ordinary user on up to 4 CPUs, under a
        # limit meant to hold the rings of half of the loops, the first loops could get theirs and the later
        # ones not, and the process still runs every loop on one engine: on io_uring when a probe under the
        # same limit finds that all of the rings fit, on epoll otherwise.
        if not kernel_charges_rings(self):
            self.skipTest("this kernel charges no io_uring ring to locked memory (a ring of a loop's size is "
                          "set up under a limit of 0), so no limit can split the loops")
        cpus = sorted(os.sched_getaffinity(0))[:4]
        if len(cpus) < 2:
            self.skipTest("one CPU: a single loop is always on one engine")
        memlock = SCRATCH_RING_LOCKED + (len(cpus) // 2) * LOOP_RING_LOCKED + LOOP_RING_LOCKED // 2
        fit = rings_within(FIT_PROBE_USER, memlock, len(cpus))
        expected = len(cpus) if fit == len(cpus) else 0
        proc = self.start_as(PART_BUDGET_USER, memlock, cpus)
        self.assertEqual(io_uring_instances(proc.pid), expected,
                         "loops on io_uring, of %d, where %d rings fit in %d bytes" % (len(cpus), fit, memlock))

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
