#!/usr/bin/env python3
# End-to-end test of the start-up check of the body length against the machine: a length above its memory and
# swap is refused at once, with one line on standard error and exit status 1, before any filling; a length that
# fits is made and served.
# Usage: python3 tests/e2e/test_body_limit.py /path/to/hellod   (as root; it moves itself into a private network
# namespace, so port 447 here never meets anything else on the machine)

import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import PORT, STARTED, WAIT, assert_serving, main, read_until, spawn, stop  # noqa: E402

BINARY = ""
REFUSAL_RE = (rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hellod: cannot allocate a body of %d bytes: the machine has %d "
              rb"bytes of memory and swap\n$")


def memory_and_swap():
    """MemTotal plus SwapTotal, in bytes: what the kernel weighs one allocation against."""
    total = 0
    with open("/proc/meminfo") as f:
        for line in f:
            name, value = line.split()[:2]
            if name in ("MemTotal:", "SwapTotal:"):
                total += int(value) * 1024
    return total


class body_limit(unittest.TestCase):
    def test_lengths_above_memory_and_swap_are_refused_at_once(self):
        limit = memory_and_swap()
        # Just above the limit; the typo of a few extra zeros that started this; far above it.
        lengths = [limit + 1, limit * 4]
        if 1000000000000 > limit:
            lengths.append(1000000000000)
        for length in lengths:
            with self.subTest(length=length):
                proc = spawn([BINARY, str(length)])
                # A fill would take minutes and end in the out-of-memory killer: a process still running at the
                # bound is killed at once, before it takes the machine's memory.
                try:
                    out, err = proc.communicate(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    stop(proc)
                    self.fail("still running after %.0f s: the length was not refused" % WAIT)
                self.assertEqual(out, b"")
                self.assertRegex(err, REFUSAL_RE % (length, limit))
                self.assertEqual(proc.returncode, 1)

    def test_a_length_that_fits_is_made_and_served(self):
        length = 1 << 20
        proc = spawn([BINARY, str(length)])
        try:
            assert_serving(self, proc, b"Body set to %d bytes of random stuff\n" % length + STARTED)
            with socket.create_connection(("127.0.0.1", PORT), timeout=WAIT) as s:
                s.sendall(b"HEAD / HTTP/1.0\r\n\r\n")
                head = read_until(s.fileno(), time.monotonic() + WAIT, lambda d: b"\r\n\r\n" in d)
            self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        finally:
            stop(proc)


def take_args(binary, argv):
    global BINARY
    BINARY = binary


if __name__ == "__main__":
    main(take_args)
