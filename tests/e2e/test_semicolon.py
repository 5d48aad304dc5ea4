#!/usr/bin/env python3
# End-to-end test of the warning the real hellod binary logs for a request whose query holds a ";".
# Usage: python3 tests/e2e/test_semicolon.py /path/to/hellod   (as root; it moves itself into a private
# network namespace, so port 447 here never meets anything else on the machine)

import os
import re
import select
import socket
import subprocess
import sys
import time
import unittest

PORT = 447
NETNS_MARK = "HELLOD_E2E_IN_NETNS"
WAIT = 15.0  # seconds; the bound on every wait, so a fault fails a test instead of hanging it
BINARY = ""

STARTED = b"Server started!\n"
WARNING_RE = re.compile(
    rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: URL query contains semicolon, which is no longer a supported "
    rb"separator; parts of the query may be stripped when parsed; see "
    rb"https://url\.spec\.whatwg\.org/#urlencoded-parsing\n")
HELLO = (b"HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n"
         b"Content-Type: text/plain; charset=utf-8\r\n\r\nHello,World!")
DATE_RE = rb"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"


def redirect(location):
    body = b'<a href="' + location + b'">Moved Permanently</a>.\n\n'
    return (b"HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location +
            b"\r\nDate: <date>\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def enter_private_network():
    """Re-runs this script under `unshare -n` once, then brings up loopback inside the new namespace."""
    if os.environ.get(NETNS_MARK) != "1":
        env = dict(os.environ, **{NETNS_MARK: "1"})
        argv = ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        os.execvpe("unshare", argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=WAIT)


def child_env():
    env = dict(os.environ)
    env.pop(NETNS_MARK, None)
    return env


def read_available(fd, deadline, want):
    """Reads from `fd` until `want(data)` holds or the deadline passes; a deadline in the past reads
    only what is there already."""
    data = b""
    while not want(data):
        left = max(0.0, deadline - time.monotonic())
        if not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data


def masked(response):
    """Replaces the one Date value with a fixed mark, after checking its form."""
    text, n = re.subn(rb"\r\nDate: " + DATE_RE + rb"\r\n", b"\r\nDate: <date>\r\n", response)
    assert n == 1, response[:300]
    return text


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
        self.proc = subprocess.Popen([BINARY], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=child_env())
        out = read_available(self.proc.stdout.fileno(), time.monotonic() + WAIT, lambda d: len(d) >= len(STARTED))
        self.assertEqual(out, STARTED)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=WAIT).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.02)

    def tearDown(self):
        self.proc.kill()
        self.proc.communicate(timeout=WAIT)

    def assert_warnings(self, count):
        """The logger writes the line before the response is finished, so once the response has come,
        every line it caused is already in the pipe: wait for `count` lines, then take what else is there."""
        fd = self.proc.stderr.fileno()
        err = b""
        if count:
            err = read_available(fd, time.monotonic() + WAIT, lambda d: d.count(b"\n") >= count)
        err += read_available(fd, 0, lambda d: False)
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


def main():
    global BINARY
    if len(sys.argv) < 2:
        sys.exit("usage: %s /path/to/hellod [unittest options]" % sys.argv[0])
    if os.geteuid() != 0:
        sys.exit("needs root: it runs the server in a private network namespace on port %d" % PORT)
    enter_private_network()
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
