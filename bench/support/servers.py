# bench/support/servers.py: the servers bench/load compares. Which a run has (hellod once per engine and
# binary, nginx, h2o, the ceilings of bench/ceilings), which of them each scenario runs, the ceilings'
# builds, and one run of one server on the server cores: its command line (nginx and h2o configured from
# the templates in conf/), its start until it answers a request, its processes, the engine it runs on,
# and its stop until port 447 is free again.
"""The servers of bench/load and how each one starts, runs and stops."""

import os
import re
import signal
import socket
import subprocess
import time

from benchlib import (BENCH, CONF, PORT, REPO, NotListening, core_text, die, io_uring_instances, read_stat,
                      say, server_pids, wait_listening, wait_port_free)
from scenarios import HELLO, SCENARIOS

BASE = "hellod-base"  # a second hellod binary (--compare), e.g. the build before a change

# hellod's event engines as --engines names them, with the suffix of the server's name: "auto" is the
# choice hellod makes itself, "epoll" is forced with without-io-uring, "io_uring" is hellod as it is,
# expected to pick io_uring.
ENGINES = {"auto": "", "epoll": "-epoll", "io_uring": "-uring"}

# The ceilings: responders that do the least work a server can. Two only count request ends and answer
# each with a canned response, one per engine, meaningful in the plaintext keep-alive and pipelined loads
# (the scenarios whose `ceilings` is "plain"); the third answers the large body by the kernel's cheapest
# path for it, for scenario d on either engine ("body"). They are built from bench/ceilings into
# build/ceilings with the system's C compiler alone.
CEILING_SOURCES = os.path.join(BENCH, "ceilings")
CEILING_DIR = os.path.join(REPO, "build", "ceilings")
# name, the engine it runs on (None: it stands for both), source NAME.c built into NAME, the loads it answers
CEILINGS = [("ceiling-epoll", "epoll", "ceiling_epoll", "plain"),
            ("ceiling-uring", "io_uring", "ceiling_uring", "plain"),
            ("ceiling-body", None, "ceiling_body", "body")]
BODY_CEILING = "ceiling-body"


def candidate_servers(args):
    """Every server this run can have, in the order they take in a round. A server is a dict: name,
    kind (hellod, nginx, h2o, ceiling), family (what --only may call it besides its name), binary and
    engine (hellod's and the ceilings')."""
    found = []
    for family, binary in (("hellod", args.hellod_bin), (BASE, args.compare_bin)):
        if family == BASE and not args.compare:
            continue
        for engine in args.engine_list:
            found.append(dict(name=family + ENGINES[engine], kind="hellod", family=family, binary=binary,
                              engine=engine))
    for name in ("nginx", "h2o"):
        found.append(dict(name=name, kind=name, family=name, binary=name, engine=None))
    if args.ceilings:
        # One plaintext ceiling per engine asked for ("auto" may turn out to be either), and the body's.
        engines = ["epoll", "io_uring"] if "auto" in args.engine_list else args.engine_list
        for name, engine, source, loads in CEILINGS:
            if engine is None or engine in engines:
                found.append(dict(name=name, kind="ceiling", family="ceiling", engine=engine or "epoll",
                                  binary=os.path.join(CEILING_DIR, source), source=source + ".c",
                                  loads=loads))
    return found


def select_servers(args, found):
    """The servers --only names (by name or family; all without it). --ceilings adds the ceilings also
    when --only names none of them."""
    wanted = [s.strip() for s in args.only.split(",") if s.strip()]
    if not wanted:
        return found
    names = [s["name"] for s in found] + sorted({s["family"] for s in found})
    for w in wanted:
        if w not in names:
            die("unknown server %r (%s)" % (w, ", ".join(dict.fromkeys(names))))
    chosen = [s for s in found if s["name"] in wanted or s["family"] in wanted]
    if not any(s["kind"] == "ceiling" for s in chosen):
        chosen += [s for s in found if s["kind"] == "ceiling"]
    return chosen


def kinds(args, kind):
    return [s for s in args.servers if s["kind"] == kind]


def scenario_servers(args, key):
    """The servers of the table `key`: each ceiling runs only in the scenarios it answers meaningfully."""
    loads = args.shapes[key]["ceilings"] if key in args.shapes else None
    return [s for s in args.servers if s["kind"] != "ceiling" or s["loads"] == loads]


def ceiling_scenarios(ceiling, keys):
    """The scenarios of `keys` (all of them, or the run's) that a ceiling runs in."""
    return [k for k in keys if SCENARIOS[k]["ceilings"] == ceiling["loads"]]


# ---------------------------------------------------------------------------------------------
# Builds of the C programs of bench/


def build_c(source, binary, what, headers=()):
    """Builds one C program of bench/ with the system's compiler alone (again when the source or a header
    it includes is newer than the binary); says why when that fails. True when the binary is there."""
    os.makedirs(os.path.dirname(binary), exist_ok=True)
    newest = max(os.path.getmtime(f) for f in (source,) + tuple(headers))
    if os.path.exists(binary) and os.path.getmtime(binary) >= newest:
        return True
    r = subprocess.run(["cc", "-O2", "-o", binary, source, "-lpthread"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        say("no %s: building %s failed:\n%s" % (what, os.path.relpath(source, REPO), r.stdout.strip()))
    return r.returncode == 0


def build_ceilings(args):
    """Builds the ceilings' responders into build/ceilings; those missing afterwards are left out of the
    run."""
    shared = os.path.join(CEILING_SOURCES, "ceiling.h")
    for s in kinds(args, "ceiling"):
        build_c(os.path.join(CEILING_SOURCES, s["source"]), s["binary"], s["name"], (shared,))


# ---------------------------------------------------------------------------------------------
# One run of one server


class server:
    """One run of one server (a dict from candidate_servers) on the server cores, serving a body of
    `body_len` bytes on port 447."""

    def __init__(self, plan, args, body_len, workdir):
        self.plan, self.name, self.args, self.body_len = plan, plan["name"], args, body_len
        self.dir = os.path.join(workdir, self.name)
        os.makedirs(self.dir, exist_ok=True)
        self.proc = None
        self.log = None

    def _fill(self, template, values):
        with open(os.path.join(CONF, template)) as f:
            text = f.read()
        for key, value in values.items():
            text = text.replace("@%s@" % key, value)
        path = os.path.join(self.dir, template)
        with open(path, "w") as f:
            f.write(text)
        return path

    def _www(self):
        www = os.path.join(self.dir, "www")
        os.makedirs(www, exist_ok=True)
        body = HELLO if self.body_len == len(HELLO) else os.urandom(self.body_len)
        with open(os.path.join(www, "index.html"), "wb") as f:
            f.write(body)
        return www

    def command(self):
        n = str(len(self.args.server_cpus))
        kind = self.plan["kind"]
        if kind == "hellod":
            cmd = [self.plan["binary"]] + ([] if self.body_len == len(HELLO) else [str(self.body_len)])
            # The helper execs hellod in its own process, so the PID and the pinning stay the same.
            return [self.args.helper_bin] + cmd if self.plan["engine"] == "epoll" else cmd
        if kind == "ceiling":  # one thread per server core
            return [self.plan["binary"], str(PORT), n] + (
                [str(self.body_len)] if self.plan["name"] == BODY_CEILING else [])
        if kind == "nginx":
            if self.body_len == len(HELLO):
                location = 'return 200 "Hello,World!";'
            else:
                location = "root %s;" % self._www()
            os.makedirs(os.path.join(self.dir, "nginx-body"), exist_ok=True)
            conf = self._fill("nginx.conf", {"WORKERS": n, "DIR": self.dir, "LOCATION": location})
            return ["nginx", "-p", self.dir, "-e", os.path.join(self.dir, "nginx-error.log"), "-c", conf]
        conf = self._fill("h2o.conf", {"THREADS": n, "DIR": self.dir, "WWW": self._www()})
        return ["h2o", "-c", conf]

    def start(self):
        cmd = ["taskset", "-c", core_text(self.args.server_cpus)] + self.command()
        self.log = open(os.path.join(self.dir, "output.log"), "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=self.dir)
        try:
            wait_listening(self.proc, lambda: probe(self.body_len), timeout=20)
        except NotListening as e:
            if not e.exited:
                self.stop()
            raise RuntimeError("%s %s: %s" % (self.name, e, self.log_tail()))

    def pids(self):
        return server_pids(self.proc.pid) if self.proc else []

    def engine(self):
        """The engine the server runs on as its descriptors show: "io_uring" when it has a ring open."""
        return "io_uring" if io_uring_instances(self.pids()) else "epoll"

    def stop(self):
        if not self.proc:
            return
        pids = self.pids()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # Whatever of ours is still there (a worker that outlived its master) goes now.
        for pid in pids:
            if read_stat(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.proc.poll() is None:
            self.proc.wait()
        deadline = time.monotonic() + 10
        while any(read_stat(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        wait_port_free(deadline)
        self.proc = None
        self.log.close()

    def log_tail(self):
        try:
            with open(os.path.join(self.dir, "output.log"), "rb") as f:
                return f.read()[-400:].decode(errors="replace").strip() or "(no output)"
        except OSError:
            return "(no output)"


def probe(body_len):
    """One request on a fresh connection; true when a 200 with the whole body came back. It reads until
    the response is whole, not until the end of stream: the ceilings ignore "Connection: close"."""
    data, ended = b"", False
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=2) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            while not ended and probed_body(data) is None:
                chunk = s.recv(1 << 20)
                ended = not chunk
                data += chunk
    except OSError:
        return False
    body = probed_body(data, ended)
    return data.startswith(b"HTTP/1.1 200") and body is not None and len(body) == body_len


def probed_body(data, ended=False):
    """The body of the response in `data` once it is whole (by its length, its chunks, or the end of
    stream when `ended` and it has neither), else None."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return None
    if re.search(rb"\r\ntransfer-encoding:[ \t]*chunked", head, re.I):
        return dechunk(body)
    m = re.search(rb"\r\ncontent-length:[ \t]*(\d+)", head, re.I)
    if m is None:
        return body if ended else None
    return body[:int(m.group(1))] if len(body) >= int(m.group(1)) else None


def dechunk(data):
    """The body of a whole chunked message, or None when it is cut short or malformed."""
    body, pos = b"", 0
    while True:
        eol = data.find(b"\r\n", pos)
        if eol < 0:
            return None
        try:
            size = int(data[pos:eol].split(b";")[0], 16)
        except ValueError:
            return None
        if size == 0:
            return body
        body += data[eol + 2:eol + 2 + size]
        pos = eol + 2 + size + 2
        if pos > len(data):
            return None
