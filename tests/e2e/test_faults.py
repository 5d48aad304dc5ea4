#!/usr/bin/env python3
# Fault tests of the real hellod binary: peers that reset mid-head, mid-body and mid-response, a reader that
# stops reading a 100 MB response, half-closed peers, the process out of file descriptors (accept back-off),
# and 15,000 idle keep-alive connections. Each case prints what it measured.
# Usage: python3 tests/e2e/test_faults.py /path/to/hellod   (as root; it moves itself into a private network
# namespace, so port 447 here never meets anything else on the machine)

import hashlib
import multiprocessing
import os
import re
import resource
import select
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (PORT, WAIT, STARTED, DATE_RE, HELLO, main, masked, read_to_end,  # noqa: E402
                         spawn)

BINARY = ""

GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
HEAD = b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
HELLO_SIZE = len(HELLO) - len(b"<date>") + 29
# A random body goes out chunked to HTTP/1.1; its type comes from its first bytes (nearly always octet-stream).
RANDOM_HEAD_RE = re.compile(rb"^HTTP/1\.1 200 OK\r\nDate: " + DATE_RE +
                            rb"\r\nContent-Type: [^\r\n]+\r\nTransfer-Encoding: chunked\r\n\r\n$")
RANDOM_HEAD_ONLY_RE = re.compile(rb"^HTTP/1\.1 200 OK\r\nDate: " + DATE_RE + rb"\r\nContent-Type: [^\r\n]+\r\n\r\n$")
PLAIN_400 = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
             b"400 Bad Request")
BACKOFF_RE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp (\[::\]|0\.0\.0\.0):447: "
                        r"accept4: too many open files; retrying in (\d+ms|1s)$")
BACKOFF_DELAYS = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms"]


def note(text):
    """A measured figure, printed beside the test results."""
    sys.stderr.write("[ faults ] %s\n" % text)
    sys.stderr.flush()


class server:
    """One hellod process. Its console streams are drained by threads, so a full pipe never stalls it."""

    def __init__(self, args, prefix=()):
        self.proc = spawn(list(prefix) + [BINARY] + list(args))
        self.out = bytearray()
        self.err = bytearray()
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._drain, args=(self.proc.stdout, self.out), daemon=True),
                        threading.Thread(target=self._drain, args=(self.proc.stderr, self.err), daemon=True)]
        for t in self.readers:
            t.start()

    def _drain(self, stream, into):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                into.extend(chunk)

    def stderr_text(self):
        with self.lock:
            return bytes(self.err).decode("utf-8", "replace")

    def wait_serving(self):
        """Waits for "Server started!" and then for the listener to accept."""
        deadline = time.monotonic() + WAIT
        while True:
            with self.lock:
                started = bytes(self.out).endswith(STARTED)
            if self.proc.poll() is not None:
                raise AssertionError("server exited with status %d: %s" % (self.proc.returncode, self.stderr_text()))
            if started:
                try:
                    socket.create_connection(("127.0.0.1", PORT), timeout=WAIT).close()
                    return
                except OSError:
                    pass
            if time.monotonic() > deadline:
                raise AssertionError("server did not start serving")
            time.sleep(0.02)

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def socket_count(self):
        """Open sockets of the server: the listener and one per connection."""
        fds = "/proc/%d/fd" % self.proc.pid
        count = 0
        for name in os.listdir(fds):
            try:
                count += os.readlink(os.path.join(fds, name)).startswith("socket:")
            except FileNotFoundError:
                pass
        return count

    def open_file_limit(self):
        """The soft and hard open-file limits the process runs with."""
        with open("/proc/%d/limits" % self.proc.pid) as f:
            for line in f:
                if line.startswith("Max open files"):
                    soft, hard = line.split()[3:5]
                    return int(soft), int(hard)
        raise AssertionError("no open-file limit")

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT)
        for t in self.readers:
            t.join(timeout=WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()


class peer:
    """A client connection with a read buffer: exact reads, response heads, chunked bodies, the end of stream."""

    def __init__(self, timeout=WAIT):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError("end of stream after %d buffered bytes: %r" % (len(self.buf), bytes(self.buf[:200])))
        self.buf.extend(chunk)

    def read_exact(self, n):
        while len(self.buf) < n:
            self._more()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_head(self):
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                return self.read_exact(end + 4)
            if len(self.buf) > 65536:
                raise AssertionError("no response head in %r" % bytes(self.buf[:200]))
            self._more()

    def read_hello(self):
        return masked(self.read_exact(HELLO_SIZE))

    def read_chunked(self, size, digest=None):
        """Reads a body sent as one chunk of `size` bytes and the last chunk; returns its SHA-256 digest."""
        line = self.read_exact(len(b"%x\r\n" % size))
        assert line == b"%x\r\n" % size, line
        h = hashlib.sha256()
        left = size
        while left:
            if not self.buf:
                self._more()
            take = min(left, len(self.buf))
            h.update(memoryview(self.buf)[:take])
            del self.buf[:take]
            left -= take
        tail = self.read_exact(7)
        assert tail == b"\r\n0\r\n\r\n", tail
        return h.hexdigest()

    def read_until_close(self):
        try:
            while True:
                self._more()
        except EOFError:
            out = bytes(self.buf)
            self.buf.clear()
            return out

    def reset(self):
        """Closes with SO_LINGER 0: the peer sees a reset instead of an orderly end."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


def closes_pending():
    """Server sockets on port 447 whose peer has closed and which the server has not closed yet (CLOSE_WAIT):
    until there are none, the server's descriptor count still includes connections that are ending."""
    n = 0
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(path) as f:
            next(f)
            for line in f:
                local, state = line.split()[1], line.split()[3]
                if state == "08" and local.endswith(":%04X" % PORT):
                    n += 1
    return n


def wait_until(cond, timeout=WAIT, step=0.02):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


class fault_case(unittest.TestCase):
    def setUp(self):
        self.servers = []
        self.peers = []

    def tearDown(self):
        for c in self.peers:
            c.close()
        for s in self.servers:
            s.close()

    def peer(self):
        """A connection that is closed at the end of the test, whatever happens."""
        c = peer()
        self.peers.append(c)
        return c

    def start(self, args=(), prefix=()):
        s = server(args, prefix)
        self.servers.append(s)
        s.wait_serving()
        return s

    def assert_still_serving(self, s):
        self.assertTrue(s.alive(), s.stderr_text())
        c = self.peer()
        try:
            c.send(HEAD)
            self.assertRegex(c.read_head(), RANDOM_HEAD_ONLY_RE)
        finally:
            c.close()


class resets(fault_case):
    BODY = 4 * 1024 * 1024  # large enough that a reset lands while the server is still writing

    def test_resets_mid_head_body_and_response_leave_the_server_serving(self):
        s = self.start([str(self.BODY)])
        # One kept-alive connection checks between the faults that the server goes on serving.
        watch = self.peer()
        watch.send(GET)
        self.assertRegex(watch.read_head(), RANDOM_HEAD_RE)
        digest = watch.read_chunked(self.BODY)
        self.assertTrue(wait_until(lambda: closes_pending() == 0))  # the probe of wait_serving has ended
        # Sockets, not every descriptor: a loop keeps a pipe in each spare session for large bodies while
        # it has connections (bounded by the pipes' share of the user's pipe pages), which the watching
        # connection keeps it having.
        base_sockets = s.socket_count()

        cases = {
            "mid-head": [b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 3000],
            "mid-body (length)": [b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + b"b" * 20000],
            "mid-body (chunked)": [b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   b"1000\r\n" + b"c" * 2000],
            "mid-response": [GET],
            "mid-pipelined-responses": [GET * 8],
            # A body too large to throw away: the response says close and the server lingers.
            "mid-response (lingering)": [b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"
                                         + b"d" * 1000],
        }
        rounds = 60
        for name, sends in cases.items():
            with self.subTest(case=name):
                for i in range(rounds):
                    c = self.peer()
                    for data in sends:
                        c.send(data)
                    if name.startswith(("mid-response", "mid-pipelined")):
                        c.read_exact(1 + (i * 7919) % 200000)  # somewhere inside the first response
                    elif i % 2:
                        time.sleep(0.002)  # sometimes the server has read the bytes before the reset
                    c.reset()
                    if i % 10 == 0:
                        watch.send(HEAD)
                        self.assertRegex(watch.read_head(), RANDOM_HEAD_ONLY_RE)
                self.assertTrue(s.alive(), s.stderr_text())
                watch.send(GET)
                self.assertRegex(watch.read_head(), RANDOM_HEAD_RE)
                self.assertEqual(watch.read_chunked(self.BODY), digest)

        # Every reset connection is closed on the server's side too: its socket count comes back.
        self.assertTrue(wait_until(lambda: s.socket_count() <= base_sockets),
                        "sockets %d, before %d" % (s.socket_count(), base_sockets))
        self.assert_still_serving(s)
        self.assertEqual(s.stderr_text(), "")  # nothing is logged for a vanished peer
        note("resets: %d rounds each of %s; server alive, %d sockets before and after, nothing logged"
             % (rounds, ", ".join(cases), base_sockets))

class half_closed(fault_case):
    def test_responses_come_after_the_peer_shuts_its_sending_side(self):
        self.start()
        post_length = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
        post_chunked = b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
        hello_10 = HELLO.replace(b"HTTP/1.1", b"HTTP/1.0")
        cases = [
            ("one GET", GET, HELLO),
            ("three pipelined", GET + HEAD + GET, HELLO + HELLO[:-12] + HELLO),
            ("POST with length", post_length, HELLO),
            ("POST chunked", post_chunked, HELLO),
            ("HTTP/1.0", b"GET / HTTP/1.0\r\n\r\n", hello_10),
            ("incomplete head", b"GET / HTTP/1.1\r\nHost: x\r\n", PLAIN_400),
            ("nothing sent", b"", b""),
        ]
        for name, request, want in cases:
            with self.subTest(case=name):
                c = self.peer()
                c.send(request)
                c.sock.shutdown(socket.SHUT_WR)
                got = c.read_until_close()  # each ends with the server's close, nothing after the replies
                c.close()
                if want.count(b"<date>"):
                    got = re.sub(rb"\r\nDate: " + DATE_RE + rb"\r\n", b"\r\nDate: <date>\r\n", got)
                self.assertEqual(got, want)

    def test_half_closed_peer_still_gets_a_large_response(self):
        self.start([str(resets.BODY)])
        c = self.peer()
        c.send(GET + HEAD)
        c.sock.shutdown(socket.SHUT_WR)
        self.assertRegex(c.read_head(), RANDOM_HEAD_RE)
        c.read_chunked(resets.BODY)
        self.assertRegex(c.read_head(), RANDOM_HEAD_ONLY_RE)
        self.assertEqual(c.read_until_close(), b"")
        c.close()


class stalled_reader(fault_case):
    BODY = 100 * 1024 * 1024
    STALLED = 8

    def test_unread_100mb_responses_keep_rss_flat_while_others_are_served(self):
        s = self.start([str(self.BODY)])
        fast = self.peer()
        fast.send(GET)
        self.assertRegex(fast.read_head(), RANDOM_HEAD_RE)
        digest = fast.read_chunked(self.BODY)
        base = s.rss_kb()

        stalled = []
        for _ in range(self.STALLED):
            c = self.peer()
            c.send(GET)
            stalled.append(c)

        peak = base
        times = []
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:
            t0 = time.monotonic()
            fast.send(GET)
            self.assertRegex(fast.read_head(), RANDOM_HEAD_RE)
            self.assertEqual(fast.read_chunked(self.BODY), digest)
            times.append(time.monotonic() - t0)
            peak = max(peak, s.rss_kb())
        growth_mb = (peak - base) / 1024.0
        rate = self.BODY / 1e6 / (sum(times) / len(times))
        note("stalled readers: %d connections not reading a 100 MB response; server RSS %.1f MB before, "
             "peak %.1f MB (+%.1f MB); meanwhile %d full 100 MB responses on another connection, %.0f MB/s each"
             % (self.STALLED, base / 1024.0, peak / 1024.0, growth_mb, len(times), rate))
        self.assertLess(growth_mb, 20.0)
        self.assertGreaterEqual(len(times), 2)

        # A stalled reader that starts reading again gets the whole body, unchanged.
        resumed = stalled.pop()
        self.assertRegex(resumed.read_head(), RANDOM_HEAD_RE)
        self.assertEqual(resumed.read_chunked(self.BODY), digest)
        for c in stalled:
            c.reset()
        self.assert_still_serving(s)

    def test_pipelining_peer_that_stops_reading_is_held_back(self):
        # Requests keep coming while no response is read: the server must stop reading once it cannot
        # write, rather than queue responses in memory without bound.
        s = self.start()
        base = s.rss_kb()
        c = self.peer()
        c.sock.setblocking(False)
        batch, rest, sent = GET * 1000, b"", 0
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            rest = rest or batch
            try:
                n = c.sock.send(rest)
            except BlockingIOError:
                n = 0
            sent += n
            rest = rest[n:]
            if n == 0 and not select.select([], [c.sock], [], 0.5)[1]:
                break  # nothing taken for half a second: the server has stopped reading
        else:
            self.fail("the server never stopped taking requests")
        stalled_rss = s.rss_kb()

        # Read everything while the last, partly sent request is completed; then half-close.
        got = bytearray()
        reader = threading.Thread(target=lambda: got.extend(read_to_end(c.sock)))
        c.sock.setblocking(True)
        reader.start()
        c.sock.sendall(rest[:len(rest) % len(GET)])
        sent += len(rest) % len(GET)
        c.sock.shutdown(socket.SHUT_WR)
        reader.join(60)
        self.assertFalse(reader.is_alive())
        requests = sent // len(GET)
        self.assertEqual(sent % len(GET), 0)
        self.assertEqual(len(got), requests * HELLO_SIZE)
        date_at = HELLO.index(b"<date>")
        for i in range(0, len(got), HELLO_SIZE):
            one = got[i:i + HELLO_SIZE]
            if one[:date_at] != HELLO[:date_at] or one[date_at + 29:] != HELLO[date_at + 6:]:
                self.fail("response %d differs: %r" % (i // HELLO_SIZE, bytes(one)))
        self.assertEqual(masked(bytes(got[-HELLO_SIZE:])), HELLO)
        note("stalled pipelining reader: server stopped reading after %.1f MB of requests; RSS %.1f MB before, "
             "%.1f MB while stalled; then all %d responses came, exact and in order"
             % (sent / 1e6, base / 1024.0, stalled_rss / 1024.0, requests))
        self.assertLess((stalled_rss - base) / 1024.0, 10.0)


def read_hello_or_none(c, timeout):
    """One default response within `timeout`, masked; None when nothing came in time."""
    c.sock.settimeout(timeout)
    try:
        return c.read_hello()
    except socket.timeout:
        return None
    finally:
        c.sock.settimeout(WAIT)


class out_of_descriptors(fault_case):
    LIMIT = 64

    def backoff_delays(self, s):
        lines = [l for l in s.stderr_text().splitlines()]
        for l in lines:
            self.assertRegex(l, BACKOFF_RE)
        return [BACKOFF_RE.match(l).group(2) for l in lines]

    def test_accept_backs_off_keeps_serving_and_resumes(self):
        s = self.start(prefix=["prlimit", "--nofile=%d:%d" % (self.LIMIT, self.LIMIT), "--"])
        # The server closes the probe connection of wait_serving first; until it has, that descriptor
        # would come free in the middle of the shortage and restart the back-off sequence.
        self.assertTrue(wait_until(lambda: s.socket_count() == 1, timeout=WAIT), "probe still open")
        free = self.LIMIT - s.fd_count()
        extra = 6
        conns = [self.peer() for _ in range(free + extra)]
        for c in conns:
            c.send(GET)
        served, pending = [], []
        for c in conns:
            got = read_hello_or_none(c, 0.3 if pending else 1.0)
            (served if got is not None else pending).append(c)
            if got is not None:
                self.assertEqual(got, HELLO)
        note("descriptors: limit %d, %d free at start; %d connections served, %d waiting in the backlog"
             % (self.LIMIT, free, len(served), len(pending)))
        self.assertGreater(len(served), 0)
        self.assertGreater(len(pending), 0)

        # The back-off runs 5ms, 10ms, ... 640ms, then 1s for every later retry: ten lines take ~2.3 s.
        self.assertTrue(wait_until(lambda: len(s.stderr_text().splitlines()) >= 10, timeout=WAIT),
                        s.stderr_text())
        delays = self.backoff_delays(s)
        self.assertEqual(delays[:9], BACKOFF_DELAYS + ["1s"])
        self.assertEqual(set(delays[9:]), {"1s"})
        # Open connections go on being served meanwhile.
        for c in served:
            c.send(GET)
            self.assertEqual(c.read_hello(), HELLO)

        # Free descriptors: the waiting connections are accepted and answered (within the 1 s back-off).
        for c in served[:len(pending) + 2]:
            c.close()
        served = served[len(pending) + 2:]
        t0 = time.monotonic()
        for c in pending:
            self.assertEqual(read_hello_or_none(c, 5.0), HELLO)
        resumed_in = time.monotonic() - t0
        lines_before = len(self.backoff_delays(s))

        # One accept succeeded, so the next shortage starts the back-off afresh at 5ms.
        more = [self.peer() for _ in range(6)]
        for c in more:
            c.send(GET)
        self.assertTrue(wait_until(lambda: len(s.stderr_text().splitlines()) > lines_before, timeout=WAIT))
        self.assertEqual(self.backoff_delays(s)[lines_before], "5ms", s.stderr_text())
        for c in pending + served:
            c.close()
        for c in more:
            self.assertEqual(read_hello_or_none(c, 5.0), HELLO)
            c.close()
        self.assertTrue(s.alive())
        note("descriptors: %d back-off lines in the first shortage (%s ... %s); accepting resumed %.2f s after "
             "descriptors were freed; a second shortage started again at 5ms"
             % (lines_before, delays[0], delays[-1], resumed_in))


def hold_idle(count, ready, release):
    """Client process: opens `count` connections, one answered request on each, then holds them open."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    conns = []
    bad = 0
    try:
        for _ in range(count):
            c = peer()
            c.send(GET)
            if c.read_hello() != HELLO:
                bad += 1
            conns.append(c)
        ready.send((len(conns), bad))
    except Exception as e:  # reported to the parent, which fails the test
        ready.send((len(conns), repr(e)))
    release.wait(120)
    for c in conns:
        c.close()


class idle_connections(fault_case):
    TARGET = 15000
    PROCESSES = 4

    def test_15000_idle_keep_alive_connections(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard < self.TARGET + 100:
            self.skipTest("open-file hard limit %d is below %d" % (hard, self.TARGET + 100))
        # Started with a low soft limit: the server raises it to the hard limit itself.
        s = self.start(prefix=["prlimit", "--nofile=1024:%d" % hard, "--"])
        self.assertEqual(s.open_file_limit(), (hard, hard))
        warm = self.peer()
        for _ in range(20):
            warm.send(GET)
            self.assertEqual(warm.read_hello(), HELLO)
        self.assertTrue(wait_until(lambda: closes_pending() == 0))  # the probe of wait_serving has ended
        base_rss, base_fds = s.rss_kb(), s.fd_count()

        ctx = multiprocessing.get_context("fork")
        release = ctx.Event()
        pipes, procs = [], []
        per = self.TARGET // self.PROCESSES
        t0 = time.monotonic()
        for _ in range(self.PROCESSES):
            mine, theirs = ctx.Pipe(duplex=False)
            p = ctx.Process(target=hold_idle, args=(per, theirs, release))
            p.start()
            pipes.append(mine)
            procs.append(p)
        try:
            held = 0
            for r in pipes:
                self.assertTrue(r.poll(120), "a client process did not report")
                n, bad = r.recv()
                self.assertEqual(bad, 0)
                held += n
            opened_in = time.monotonic() - t0
            self.assertEqual(held, per * self.PROCESSES)
            self.assertGreaterEqual(s.fd_count() - base_fds, held)

            # Another client meanwhile: a kept-alive connection and fresh ones, each answered at once.
            times = []
            for i in range(200):
                t1 = time.monotonic()
                if i % 2:
                    warm.send(GET)
                    self.assertEqual(warm.read_hello(), HELLO)
                else:
                    c = self.peer()
                    c.send(GET)
                    self.assertEqual(c.read_hello(), HELLO)
                    c.close()
                times.append(time.monotonic() - t1)
            rss = s.rss_kb()
            per_conn = (rss - base_rss) * 1024.0 / held
            times.sort()
            note("idle: %d idle keep-alive connections held by %d client processes (opened in %.1f s); server "
                 "RSS %.1f MB before, %.1f MB with them: %.0f bytes per idle connection; meanwhile 200 requests "
                 "from another client, median %.2f ms, max %.2f ms"
                 % (held, self.PROCESSES, opened_in, base_rss / 1024.0, rss / 1024.0, per_conn,
                    times[len(times) // 2] * 1e3, times[-1] * 1e3))
            self.assertLess(times[-1], 0.2)
            self.assertLess(per_conn, 64 * 1024)
        finally:
            release.set()
            for p in procs:
                p.join(WAIT)
                if p.is_alive():
                    p.kill()
        # The server closes its side of every connection the clients closed.
        self.assertTrue(wait_until(lambda: s.fd_count() <= base_fds, timeout=WAIT),
                        "fds %d, before %d" % (s.fd_count(), base_fds))
        warm.send(GET)
        self.assertEqual(warm.read_hello(), HELLO)
        self.assertEqual(s.stderr_text(), "")


def take_args(binary, argv):
    global BINARY
    BINARY = binary


if __name__ == "__main__":
    main(take_args)
