#!/usr/bin/env python3
# End-to-end test of the warning the real hellod binary logs for a request whose query holds a ";", and of what
# the console does to serving: a standard error that nobody reads costs lines, never answers, and one whose
# reader has gone ends the process as the broken-pipe signal does.
# Usage: python3 tests/e2e/test_semicolon.py /path/to/hellod   (as root; it moves itself into a private
# network namespace, so port 447 here never meets anything else on the machine)

import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (PORT, WAIT, HELLO, STARTED, assert_serving, child_env, main, masked,  # noqa: E402
                         read_until, spawn, stop)

BINARY = ""

WARNING_TEXT = (b"http: URL query contains semicolon, which is no longer a supported separator; parts of the "
                b"query may be stripped when parsed; see https://url.spec.whatwg.org/#urlencoded-parsing\n")
WARNING_RE = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(WARNING_TEXT))
DROPPED_RE = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger: (\d+) lines? dropped: standard error did not "
                        rb"keep up\n")
# A request whose only purpose is its warning line: once that line has come, every line of the requests before
# it has come too (the lines keep their order).
MARKER = b"GET /?marker; HTTP/1.1\r\nHost: x\r\n\r\n"


def redirect(location):
    body = b'<a href="' + location + b'">Moved Permanently</a>.\n\n'
    return (b"HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location +
            b"\r\nDate: <date>\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def read_response(sock, buf):
    """Reads one response framed by Content-Length from `sock` (after the bytes in `buf`); returns it
    masked, and the bytes that followed it."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed inside a response head: %r" % buf)
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed inside a response body")
        rest += chunk
    return masked(head + b"\r\n\r\n" + rest[:length]), rest[length:]


class semicolon_warning(unittest.TestCase):
    def setUp(self):
        self.proc = spawn([BINARY])
        assert_serving(self, self.proc)

    def tearDown(self):
        stop(self.proc)

    def assert_warnings(self, count):
        """Lines reach standard error from a writer thread, a little after the responses: a marker request's
        line follows those of the requests before it, so `count` lines and then the marker's must come."""
        with socket.create_connection(("127.0.0.1", PORT), timeout=WAIT) as s:
            s.sendall(MARKER)
            self.assertEqual(read_response(s, b"")[0], HELLO)
        fd = self.proc.stderr.fileno()
        err = read_until(fd, time.monotonic() + WAIT, lambda d: d.count(b"\n") >= count + 1)
        err += read_until(fd, 0, lambda d: False)
        lines = err.splitlines(keepends=True)
        self.assertEqual(len(lines), count + 1, err)
        for line in lines:
            self.assertIsNotNone(WARNING_RE.fullmatch(line), line)

    def test_one_line_per_request_with_semicolon_in_query(self):
        cases = [
            (b"GET /?a;b HTTP/1.1\r\nHost: x\r\n\r\n", HELLO, 1),
            (b"GET /a/..?x;y HTTP/1.1\r\nHost: x\r\n\r\n", redirect(b"/?x;y"), 1),
            (b"GET /?a=1&b=2 HTTP/1.1\r\nHost: x\r\n\r\n", HELLO, 0),
            (b"GET /a;b HTTP/1.1\r\nHost: x\r\n\r\n", HELLO, 0),  # in the path, not the query
            (b"GET /?a%3Bb HTTP/1.1\r\nHost: x\r\n\r\n", HELLO, 0),  # escaped: the raw query has no ";"
            (b"GET /?;;; HTTP/1.1\r\nHost: x\r\n\r\n", HELLO, 1),  # one line per request, not per ";"
        ]
        for request, reply, warnings in cases:
            with self.subTest(request=request):
                with socket.create_connection(("127.0.0.1", PORT), timeout=WAIT) as s:
                    s.sendall(request)
                    got, rest = read_response(s, b"")
                    self.assertEqual(got, reply)
                    self.assertEqual(rest, b"")
                self.assert_warnings(warnings)

    def test_pipelined_requests_each_log_once(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=WAIT) as s:
            s.sendall(b"GET /?a;b HTTP/1.1\r\nHost: x\r\n\r\n" * 2 + b"GET /?c HTTP/1.1\r\nHost: x\r\n\r\n")
            rest = b""
            for _ in range(3):
                got, rest = read_response(s, rest)
                self.assertEqual(got, HELLO)
        self.assert_warnings(2)


class console_that_does_not_keep_up(unittest.TestCase):
    FLOOD = 30000  # warning lines, some 5.7 MB: far more than a pipe and the writer's queue hold
    BATCH = 1000

    def start(self, stderr):
        proc = subprocess.Popen([BINARY], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                                env=child_env())
        self.addCleanup(lambda: (proc.kill(), proc.communicate(timeout=WAIT)))
        assert_serving(self, proc)
        return proc

    def flood(self, count):
        """`count` warning requests pipelined on one connection, their responses read as they come."""
        request = b"GET /?a=1;b=2 HTTP/1.1\r\nHost: x\r\n\r\n"
        with socket.create_connection(("127.0.0.1", PORT), timeout=WAIT) as s:
            rest = b""
            for done in range(0, count, self.BATCH):
                n = min(self.BATCH, count - done)
                s.sendall(request * n)
                for _ in range(n):
                    got, rest = read_response(s, rest)
                    self.assertEqual(got, HELLO)

    def test_a_console_nobody_reads_costs_lines_not_answers(self):
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        self.start(w)
        os.close(w)
        self.flood(self.FLOOD)
        # Every loop goes on answering, warnings and all, while the pipe stays full.
        for _ in range(32):
            with socket.create_connection(("127.0.0.1", PORT), timeout=WAIT) as s:
                s.sendall(b"GET /?c;d HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(read_response(s, b"")[0], HELLO)
        # Once the pipe is read, the lines that were kept come in order, and the dropped ones are counted where
        # they are missing: together they account for every request.
        total = self.FLOOD + 32
        seen = {"kept": 0, "dropped": 0}

        def accounted(data):
            seen["kept"], seen["dropped"] = 0, 0
            for line in data.splitlines(keepends=True):
                m = DROPPED_RE.fullmatch(line)
                if m:
                    seen["dropped"] += int(m.group(1))
                else:
                    self.assertIsNotNone(WARNING_RE.fullmatch(line), line)
                    seen["kept"] += 1
            return seen["kept"] + seen["dropped"] >= total

        err = read_until(r, time.monotonic() + WAIT, lambda d: d.endswith(b"\n") and accounted(d))
        self.assertTrue(accounted(err), err[-500:])
        self.assertEqual(seen["kept"] + seen["dropped"], total)
        self.assertGreater(seen["dropped"], 0)

    def test_a_console_whose_reader_has_gone_ends_the_process(self):
        r, w = os.pipe()
        proc = self.start(w)
        os.close(w)
        os.close(r)
        with socket.create_connection(("127.0.0.1", PORT), timeout=WAIT) as s:
            s.sendall(b"GET /?a;b HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(proc.wait(timeout=WAIT), -signal.SIGPIPE)


def take_args(binary, argv):
    global BINARY
    BINARY = binary


if __name__ == "__main__":
    main(take_args)
