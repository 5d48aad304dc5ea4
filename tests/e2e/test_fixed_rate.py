#!/usr/bin/env python3
# End-to-end test of bench/fixed_rate, the fixed-rate load client of bench/load's tail scenario: built with
# the system's C compiler, it drives small servers of this script on loopback that answer at once, in pieces,
# with errors, closing, stalling or never, and checks the counts it prints (every request due in the
# measured time is accounted for, exactly once), its latency histogram, and that a stall of the server
# shows in the percentiles with the wait of every request due during it, as counted from when it was due.
# Then it drives hellod itself and finds every request answered.
# Usage: python3 tests/e2e/test_fixed_rate.py /path/to/hellod   (as root; it moves itself into a private
# network namespace)

import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import PORT, ROOT, STARTED, WAIT, assert_serving, forced_engine, main, spawn, stop  # noqa: E402

SOURCE = os.path.join(ROOT, "bench", "fixed_rate", "fixed_rate.c")
BINARY = ""
CLIENT = ""
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nHello,World!"


class toy_server:
    """A keep-alive server on a free loopback port, one thread per connection, answering each request
    with `answer(n)` (n counts the requests of all connections from 0) sent in pieces of `piece` bytes;
    `close_every` ends the connection after every so many answers of it, `silent_from` stops answering
    from request n on, and `stall` = (after, seconds) holds every answer once, `seconds` long, when the
    first request is `after` seconds old."""

    def __init__(self, answer=lambda n: OK, piece=0, close_every=0, silent_from=None, stall=None):
        self.answer, self.piece, self.close_every = answer, piece, close_every
        self.silent_from, self.stall = silent_from, stall
        self.lock = threading.Lock()
        self.count, self.first, self.stalled = 0, None, False
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(512)
        self.port = self.listener.getsockname()[1]
        self.conns = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf, answered = b"", 0
        try:
            while True:
                data = c.recv(4096)
                if not data:
                    return
                buf += data
                while b"\r\n\r\n" in buf:
                    _, buf = buf.split(b"\r\n\r\n", 1)
                    with self.lock:
                        n = self.count
                        self.count += 1
                        now = time.monotonic()
                        self.first = self.first if self.first is not None else now
                        if self.stall and not self.stalled and now - self.first >= self.stall[0]:
                            self.stalled = True
                            time.sleep(self.stall[1])  # under the lock: every connection waits
                    if self.silent_from is not None and n >= self.silent_from:
                        continue
                    reply = self.answer(n)
                    step = self.piece or len(reply)
                    for i in range(0, len(reply), step):
                        c.sendall(reply[i:i + step])
                    answered += 1
                    if self.close_every and answered % self.close_every == 0:
                        c.close()
                        return
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


def drive(port, conns=8, threads=2, rate=1000, seconds=1.5, warmup=0.3, timeout=5.0):
    """Runs the client; returns its result fields and the histogram's buckets [(low, high, count)]."""
    with tempfile.TemporaryDirectory() as d:
        hist = os.path.join(d, "histogram")
        out = subprocess.run([CLIENT, "-c", str(conns), "-t", str(threads), "-r", str(rate), "-d", str(seconds),
                              "-w", str(warmup), "-T", str(timeout), "-p", str(port), "-o", hist],
                             capture_output=True, text=True, timeout=seconds + warmup + timeout + WAIT)
        if out.returncode != 0:
            raise AssertionError("fixed_rate failed: " + out.stderr)
        m = re.search(r"FIXED_RATE_RESULT (.*)", out.stdout)
        if not m:
            raise AssertionError("no result line: " + out.stdout)
        fields = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", m.group(1))}
        with open(hist) as f:
            buckets = [tuple(int(x) for x in line.split()) for line in f]
    return fields, buckets


class fixed_rate_client(unittest.TestCase):
    def setUp(self):
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()

    def toy(self, **behaviour):
        s = toy_server(**behaviour)
        self.servers.append(s)
        return s

    def assert_accounted(self, r, buckets):
        """Every request due in the measured time is an answer, a failed status, a failure on the wire or
        unanswered, once; all but the failures on the wire are in the histogram."""
        self.assertEqual(r["answered"] + r["status"] + r["io"] + r["unanswered"], r["offered"], r)
        self.assertEqual(r["errors"], r["status"] + r["io"] + r["unanswered"], r)
        self.assertEqual(sum(b[2] for b in buckets), r["answered"] + r["status"] + r["unanswered"])
        self.assertTrue(all(lo <= hi for lo, hi, _ in buckets))
        self.assertTrue(all(a[1] < b[0] for a, b in zip(buckets, buckets[1:])), "buckets overlap")
        for q in ("p50_us", "p90_us", "p99_us", "p999_us", "p9999_us"):
            self.assertLessEqual(r[q], r["max_us"])

    @unittest.skipIf(forced_engine() == "epoll", "the toy servers do not depend on hellod's engine")
    def test_counts_per_behaviour(self):
        # (name, server behaviour, what the counts must be beside the offered total)
        cases = [
            ("at once", dict(), dict(answered="all", errors=0)),
            ("in one-byte pieces, with other fields", dict(
                answer=lambda n: b"HTTP/1.1 200 OK\r\nX-Other: a\r\ncontent-LENGTH:  12\r\n\r\nHello,World!",
                piece=1), dict(answered="all", errors=0)),
            ("a longer body", dict(answer=lambda n: b"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" +
                                   b"x" * 3000), dict(answered="all", errors=0)),
            ("every answer a 503", dict(
                answer=lambda n: b"HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy"),
             dict(answered=0, status="all")),
            ("Connection: close after every third", dict(
                answer=lambda n: b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 12\r\n\r\nHello,World!"
                if n % 3 == 2 else OK), dict(answered="all", errors=0)),
            # A request the client sent before the close reached it is lost with the connection (the
            # server resets it), as with any client: it counts as an I/O error, at most one per close.
            ("closing after every fifth answer unannounced", dict(close_every=5),
             dict(answered_or_io="all", status=0, unanswered=0)),
            ("no framing", dict(answer=lambda n: b"HTTP/1.1 200 OK\r\n\r\nHello,World!"),
             dict(answered=0, io="all")),
            ("silent from the first request on", dict(silent_from=0), dict(answered=0, unanswered="all")),
        ]
        for name, behaviour, want in cases:
            with self.subTest(name):
                s = self.toy(**behaviour)
                # A busy machine may keep a toy server behind for a while: the drain waits 5 s, except
                # where nothing is ever answered.
                timeout = 0.5 if want.get("unanswered") else 5.0
                started = time.monotonic()
                r, buckets = drive(s.port, rate=600, seconds=1.0, warmup=0.2, timeout=timeout)
                self.assertLess(time.monotonic() - started, 1.2 + timeout + 3, "the run outlasted its bounds")
                self.assertGreaterEqual(r["offered"], 590)
                self.assertLessEqual(r["offered"], 610)
                self.assert_accounted(r, buckets)
                for field, value in want.items():
                    if field == "answered_or_io":
                        self.assertEqual(r["answered"] + r["io"], r["offered"], r)
                        self.assertLessEqual(r["io"], r["offered"] / 5 + 1, r)
                        continue
                    self.assertEqual(r[field], r["offered"] if value == "all" else value, (field, r))
                if want.get("unanswered") == "all":
                    # Each waited at least from when it was due to the end of the drain.
                    self.assertGreaterEqual(r["p50_us"], 0.5e6)

    @unittest.skipIf(forced_engine() == "epoll", "the toy servers do not depend on hellod's engine")
    def test_a_stall_shows_in_the_tail(self):
        # At 1,000 requests a second, a 0.5 s stall 0.8 s into the run (0.5 s into the measured time) makes
        # every request due during it wait: some 400 of 1,500 measured ones wait over 0.1 s. A client that
        # timed from its own sends would see one slow request per connection, 8 of 1,500.
        s = self.toy(stall=(0.8, 0.5))
        r, buckets = drive(s.port, rate=1000, seconds=1.5, warmup=0.3)
        self.assert_accounted(r, buckets)
        self.assertEqual(r["answered"], r["offered"])
        self.assertGreaterEqual(r["max_us"], 0.45e6)
        self.assertGreaterEqual(r["p90_us"], 0.1e6, r)
        slow = sum(count for lo, hi, count in buckets if lo >= 0.1e9)
        self.assertGreater(slow, 250, "requests due during the stall must count its wait")

    def test_hellod_answers_every_request(self):
        proc = spawn([BINARY])
        try:
            assert_serving(self, proc, STARTED)
            r, buckets = drive(PORT, conns=64, threads=2, rate=2000, seconds=1.0, warmup=0.2)
            self.assert_accounted(r, buckets)
            self.assertEqual(r["answered"], r["offered"], r)
            self.assertEqual(r["errors"], 0, r)
            self.assertEqual(r["reconnects"], 0, r)
        finally:
            stop(proc)


def take_args(binary, argv):
    global BINARY, CLIENT
    BINARY = binary
    d = tempfile.mkdtemp(prefix="fixed-rate-")
    CLIENT = os.path.join(d, "fixed_rate")
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", CLIENT, SOURCE, "-lpthread"], check=True)


if __name__ == "__main__":
    main(take_args, tools=("cc",))
