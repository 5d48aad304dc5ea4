#!/usr/bin/env python3
# End-to-end test of the warning the real hellod binary logs for a request whose query holds a ";".
# Usage: python3 tests/e2e/test_semicolon.py /path/to/hellod   (as root; it moves itself into a private
# network namespace, so port 447 here never meets anything else on the machine)

import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import PORT, WAIT, HELLO, assert_serving, main, masked, read_until, spawn, stop  # noqa: E402

BINARY = ""

WARNING_TEXT = (b"http: URL query contains semicolon, which is no longer a supported separator; parts of the "
                b"query may be stripped when parsed; see https://url.spec.whatwg.org/#urlencoded-parsing\n")
WARNING_RE = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(WARNING_TEXT))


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
        """The logger writes the line before the response is finished, so once the response has come,
        every line it caused is already in the pipe: wait for `count` lines, then take what else is there."""
        fd = self.proc.stderr.fileno()
        err = b""
        if count:
            err = read_until(fd, time.monotonic() + WAIT, lambda d: d.count(b"\n") >= count)
        err += read_until(fd, 0, lambda d: False)
        lines = err.splitlines(keepends=True)
        self.assertEqual(len(lines), count, err)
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


def take_args(binary, argv):
    global BINARY
    BINARY = binary


if __name__ == "__main__":
    main(take_args)
