#!/usr/bin/env python3
# End-to-end test of the real hellod binary: start-up lines, bodies over HTTP, and the fatal start-up paths.
# Usage: python3 tests/e2e/test_binary.py /path/to/hellod   (as root; it moves itself into a private network
# namespace, so port 447 here never meets anything else on the machine)

import http.client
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
from e2e_support import (PORT, WAIT, STARTED, child_env, main, masked, read_until, spawn,  # noqa: E402
                         wait_listening)

BINARY = ""

FATAL_RE = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to start server: %s\n$"
DROP_PRIVILEGES = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   "--inh-caps=-all", "--bounding-set=-all"]


def sanitizer_env():
    # A sanitizer build must let a huge allocation fail like a normal one, so the program's own answer shows.
    asan = os.environ.get("ASAN_OPTIONS", "")
    return child_env(ASAN_OPTIONS=(asan + ":" if asan else "") + "allocator_may_return_null=1")


# What a sanitizer build says, beside the program, when an allocation fails; not the program's own output.
SANITIZER_ALLOC_NOTE = re.compile(rb"^==\d+==WARNING: AddressSanitizer failed to allocate [^\n]*\n", re.M)


class server:
    """One hellod process with its console streams on pipes; always stopped by close()."""

    def __init__(self, args, prefix=(), binary=None, **popen):
        self.proc = spawn(list(prefix) + [binary or BINARY] + list(args), env=sanitizer_env(), **popen)
        self.out = b""

    def read_stdout(self, size, timeout=WAIT):
        """Returns stdout once `size` bytes have arrived (or at its end, or at the time-out)."""
        have = len(self.out)
        self.out += read_until(self.proc.stdout.fileno(), time.monotonic() + timeout,
                               lambda d: have + len(d) >= size)
        return self.out

    def wait_exit(self, timeout=WAIT):
        """Waits for the process to end by itself; returns (status, all stdout, all stderr)."""
        out, err = self.proc.communicate(timeout=timeout)
        self.out += out
        return self.proc.returncode, self.out, err

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.communicate(timeout=WAIT)
        except (subprocess.TimeoutExpired, ValueError):
            pass


def raw_exchange(request, expect_size=None, host="127.0.0.1"):
    """Sends raw request bytes on a fresh connection; reads until `expect_size` bytes or the peer closes."""
    with socket.create_connection((host, PORT), timeout=WAIT) as s:
        s.sendall(request)
        data = b""
        while expect_size is None or len(data) < expect_size:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data


def reply_size(masked_head, body_size):
    """The size on the wire of a reply whose head is given with its Date value masked."""
    return len(masked_head) - len(b"<date>") + 29 + body_size


def get_bodies(conn_count=2, per_conn=2):
    """GET / with http.client: `per_conn` requests on each of `conn_count` connections; returns the bodies."""
    bodies = []
    for _ in range(conn_count):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=WAIT)
        try:
            for _ in range(per_conn):
                conn.request("GET", "/")
                resp = conn.getresponse()
                assert resp.status == 200, resp.status
                bodies.append(resp.read())
        finally:
            conn.close()
    return bodies


class started_server_case(unittest.TestCase):
    def setUp(self):
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()

    def start(self, args, **kw):
        s = server(args, **kw)
        self.servers.append(s)
        return s

    def start_serving(self, args, expected_stdout):
        """Starts hellod, checks its start-up lines as they appear, and waits until it accepts."""
        s = self.start(args)
        self.assertEqual(s.read_stdout(len(expected_stdout)), expected_stdout)
        wait_listening(s.proc)
        return s

    def assert_no_more_stdout(self, s, expected):
        self.assertEqual(s.read_stdout(len(expected) + 1, timeout=0.2), expected)


class default_body(started_server_case):
    def test_hello_world_with_fields_in_order(self):
        s = self.start_serving([], STARTED)

        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=WAIT)
        try:
            conn.request("GET", "/")
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual([k for k, _ in resp.getheaders()], ["Date", "Content-Length", "Content-Type"])
            self.assertEqual(resp.read(), b"Hello,World!")
        finally:
            conn.close()

        head = b"HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n" \
               b"Content-Type: text/plain; charset=utf-8\r\n\r\n"
        reply = raw_exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", expect_size=reply_size(head, 12))
        self.assertEqual(masked(reply), head + b"Hello,World!")

        # Every method and path gets the same body; the same holds on the IPv6 side of the socket.
        reply = raw_exchange(b"POST /any/where?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
                             expect_size=reply_size(head, 12))
        self.assertEqual(masked(reply), head + b"Hello,World!")
        if socket.has_ipv6:
            reply = raw_exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", expect_size=reply_size(head, 12), host="::1")
            self.assertEqual(masked(reply), head + b"Hello,World!")

        self.assert_no_more_stdout(s, STARTED)


class random_body(started_server_case):
    def test_lengths_from_the_argument(self):
        cases = [
            (["1024"], 1024),
            (["+016"], 16),
            ([""], 0),
            (["abc"], 0),
            (["5", "6"], 5),  # only the first argument counts
        ]
        for args, n in cases:
            with self.subTest(args=args):
                expected = b"Body set to %d bytes of random stuff\n" % n + STARTED
                s = self.start_serving(args, expected)
                bodies = get_bodies()
                self.assertEqual(len(bodies[0]), n)
                for b in bodies[1:]:
                    self.assertEqual(b, bodies[0])
                if n >= 16:
                    self.assertNotEqual(bodies[0], bytes(n))  # random, not the zero-filled block
                self.assert_no_more_stdout(s, expected)
                s.close()

    def test_empty_body_has_zero_length_and_no_type(self):
        self.start_serving([""], b"Body set to 0 bytes of random stuff\n" + STARTED)
        head = b"HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"
        reply = raw_exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", expect_size=reply_size(head, 0))
        self.assertEqual(masked(reply), head)

    def test_large_body_is_chunked_to_http11(self):
        self.start_serving(["3000"], b"Body set to 3000 bytes of random stuff\n" + STARTED)
        bodies = get_bodies()
        body = bodies[0]
        self.assertEqual(len(body), 3000)
        self.assertEqual(bodies, [body] * len(bodies))

        # The framing at the wire: one chunk holding the whole body, then the last chunk.
        reply = raw_exchange(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head, _, framed = masked(reply).partition(b"\r\n\r\n")
        self.assertRegex(head, rb"^HTTP/1\.1 200 OK\r\nDate: <date>\r\nContent-Type: [^\r\n]+\r\n"
                               rb"Connection: close\r\nTransfer-Encoding: chunked$")
        self.assertEqual(framed, b"bb8\r\n" + body + b"\r\n0\r\n\r\n")

        if shutil.which("curl"):
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "body")
                subprocess.run(["curl", "-sS", "--http1.1", "--max-time", str(int(WAIT)), "-o", path,
                                "http://127.0.0.1:%d/" % PORT], check=True, timeout=WAIT + 5)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), body)


class fatal_start(started_server_case):
    def assert_fatal(self, s, failure):
        status, out, err = s.wait_exit()
        self.assertEqual(out, STARTED)
        self.assertRegex(err.decode("ascii", "replace"), FATAL_RE % failure)
        self.assertEqual(status, 1)

    def test_port_in_use(self):
        first = self.start_serving([], STARTED)
        self.assert_fatal(self.start([]), "listen tcp :447: bind: address already in use")
        self.assertEqual(get_bodies(1, 1), [b"Hello,World!"])  # the first one serves on
        self.assertIsNone(first.proc.poll())

    def test_low_port_without_privilege(self):
        # A copy in a world-readable place, so the unprivileged user can run it wherever the build lives.
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)
            binary = os.path.join(tmp, "hellod")
            shutil.copy(BINARY, binary)
            os.chmod(binary, 0o755)
            self.assert_fatal(self.start([], prefix=DROP_PRIVILEGES, binary=binary),
                              "listen tcp :447: bind: permission denied")

    def test_too_few_descriptors_for_an_event_loop(self):
        # Room for the standard streams, the listening socket and one epoll set: the first event loop
        # cannot have its wake-up channel.
        def lower_open_file_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (5, 5))

        self.assert_fatal(self.start([], preexec_fn=lower_open_file_limit),
                          "eventfd: too many open files")

    def test_unusable_lengths(self):
        for arg in ["-5", "9223372036854775807", "-99999999999999999999"]:
            with self.subTest(arg=arg):
                status, out, err = self.start([arg]).wait_exit()
                err = SANITIZER_ALLOC_NOTE.sub(b"", err)
                self.assertNotIn(b"Server started!", out)
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assertTrue(err.endswith(b"\n"), err)
                self.assertEqual(status, 1)


def take_args(binary, argv):
    global BINARY
    BINARY = binary


if __name__ == "__main__":
    main(take_args)
