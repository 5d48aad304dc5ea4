# bench/support/scenarios.py: the scenarios of bench/load. The table says what each one's load is (its
# connections, pipelining depth, the heads the client sends, the body, what is measured); the rest runs
# one scenario against one server that is already listening: wrk (or h2load) for the loads, a few client
# processes of this script's own for the idle connections of e, bench/fixed_rate and h2load at a fixed
# rate for the tail of t.
"""The scenarios of bench/load and one run of each against a listening server."""

import os
import re
import selectors
import socket
import subprocess
import sys
import time

from benchlib import (BENCH, CLK_TCK, CONF, PORT, REPO, SCRIPT, URL, busy_share, core_text, core_times,
                      cpu_ticks, foreign_share, raise_open_file_limit, rss_bytes)

HELLO = b"Hello,World!"  # the body every server answers with, but in d
BIG_BODY = 1048576

# The heads a wrk client sends (conf/wrk_report.lua builds them):
#   same   `GET / HTTP/1.1` with its Host field alone, 40 bytes, every head the same bytes;
#   proxy  what a proxy or a load balancer forwards: `GET /?id=N HTTP/1.1` with Host, User-Agent,
#          Accept, X-Forwarded-For and X-Request-Id, about 190 bytes, each head different from the one
#          before on its connection (N, the address and the request id count up);
#   long   the proxy head with a Cookie field of 2,000 bytes, about 2.2 KB.
HEADS = ("same", "proxy", "long")

# Each scenario: its title in the tables, its label on the chart, the connections, the pipelining depth,
# whether each request asks for the connection's end, the body's length, the unit of its figure, the
# heads, how many wrk threads (None: as many as divide the connections, up to the client cores), and
# which ceiling of bench/ceilings answers it meaningfully ("plain": the plaintext ones; "body").
def _scenario(title, chart, conns=256, depth=1, close=False, body=len(HELLO), unit="req/s", heads="same",
              threads=None, ceilings=None):
    return dict(title=title, chart=chart, conns=conns, depth=depth, close=close, body=body, unit=unit,
                heads=heads, threads=threads, ceilings=ceilings)


SCENARIOS = {
    "a": _scenario("a. keep-alive, 256 connections, no pipelining (wrk)", "a keep-alive", ceilings="plain"),
    "b": _scenario("b. pipelining depth 16 over 256 connections", "b pipelined x16", depth=16,
                   ceilings="plain"),
    "c": _scenario('c. a new connection per request ("Connection: close"), 64 concurrent clients (wrk)',
                   "c close per request", conns=64, close=True),
    "d": _scenario("d. 1 MiB body, 32 connections (wrk)", "d 1 MiB body", conns=32, body=BIG_BODY,
                   unit="bytes/s", ceilings="body"),
    "e": _scenario("e. idle keep-alive connections, each after one answered request",
                   "e idle memory (lower=better)", conns=10000, unit="bytes/conn"),
    "p": _scenario("p. proxy heads (about 190 bytes, each different), keep-alive, 256 connections (wrk)",
                   "p proxy heads", heads="proxy", ceilings="plain"),
    "q": _scenario("q. proxy heads (about 190 bytes, each different), pipelining depth 16 over 256 "
                   "connections", "q proxy heads x16", depth=16, heads="proxy", ceilings="plain"),
    "l": _scenario("l. long heads (about 2.2 KB: a 2,000-byte Cookie and the proxy fields), keep-alive, "
                   "256 connections (wrk)", "l long heads", heads="long", ceilings="plain"),
    "m": _scenario("m. keep-alive, 16,384 connections, no pipelining (wrk)", "m 16,384 conns",
                   conns=16384, ceilings="plain"),
    "f1": _scenario("f1. keep-alive, 1 connection (wrk -t1)", "f1 1 conn", conns=1, threads=1,
                    ceilings="plain"),
    "f16": _scenario("f16. keep-alive, 16 connections (wrk -t1)", "f16 16 conns", conns=16, threads=1,
                     ceilings="plain"),
    "t": _scenario("t. the tail at a fixed rate over 256 connections", "t", unit="ms"),
}
# The scenarios a full run has (a run of these all writes results/latest.*), in the order it runs them.
DEFAULT_SCENARIOS = ("a", "b", "c", "d", "e", "p", "q", "l", "m", "f1", "f16")


def scenario_shapes(keys, conn_counts):
    """The tables a run makes, in order, and each one's scenario: scenario a once per connection count
    (keyed "a" at 256 connections, "aN" at N), the others as SCENARIOS has them."""
    shapes, order = {}, []
    for key in keys:
        if key != "a":
            shapes[key] = SCENARIOS[key]
            order.append(key)
            continue
        for n in conn_counts:
            k = a_key(n)
            # On the chart each count is a bar of its own when there are several.
            chart = "a {:,} conns".format(n) if len(conn_counts) > 1 else SCENARIOS["a"]["chart"]
            shapes[k] = dict(SCENARIOS["a"], conns=n, chart=chart,
                             title="a. keep-alive, {:,} connections, no pipelining (wrk)".format(n))
            order.append(k)
    return shapes, order


def a_key(conns):
    return "a" if conns == SCENARIOS["a"]["conns"] else "a%d" % conns


# ---------------------------------------------------------------------------------------------
# Load generators: wrk (and h2load for b)

# Connections one wrk process opens at most: every process here has an open-file hard limit of 20,000
# (it cannot be raised), and wrk needs a few descriptors of its own beside its connections.
WRK_CONNS_PER_PROCESS = 18000
WRK_SCRIPT = os.path.join(CONF, "wrk_report.lua")


def wrk_threads(conns, cores):
    # wrk gives every thread connections/threads of them, so the thread count must divide them.
    for t in range(min(conns, len(cores)), 0, -1):
        if conns % t == 0:
            return t
    return 1


def wrk_commands(args, sc, seconds):
    """wrk over as many processes as the open-file limit asks for, the connections shared evenly."""
    procs = -(-sc["conns"] // WRK_CONNS_PER_PROCESS)
    return [wrk_command(args, dict(sc, conns=n), seconds) for n in even_shares(sc["conns"], procs)]


def even_shares(total, parts):
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def run_together(commands):
    """Runs the commands at the same time; their outputs (standard output and error), in order."""
    procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for c in commands]
    return [p.communicate()[0] for p in procs]


def combined(results):
    """One load's figures from those of its processes: counts add up, the time is the longest, and each
    latency percentile is the highest of the processes' (a merged histogram could only be lower)."""
    if len(results) == 1:
        return results[0]
    out = dict(requests=sum(r["requests"] for r in results), bytes=sum(r["bytes"] for r in results),
               seconds=max(r["seconds"] for r in results), errors=sum(r["errors"] for r in results))
    for k in ("p50_ms", "p99_ms"):
        vals = [r[k] for r in results if r[k] is not None]
        out[k] = max(vals) if vals else None
    return out


def client_cores(args, sc):
    """The cores the scenario's client runs on: a client of one thread runs on the first client core
    alone, the others on all of them."""
    return args.client_cpus[:1] if sc["threads"] == 1 else args.client_cpus


def wrk_command(args, sc, seconds):
    """wrk with the scenario's connections, threads, depth and heads."""
    threads = sc["threads"] or wrk_threads(sc["conns"], args.client_cpus)
    cmd = ["taskset", "-c", core_text(client_cores(args, sc)), "wrk",
           "-t", str(threads), "-c", str(sc["conns"]),
           "-d", "%ds" % seconds, "--timeout", "5s", "--latency", "-s", WRK_SCRIPT]
    if sc["close"]:
        cmd += ["-H", "Connection: close"]
    return cmd + [URL, "--", str(sc["depth"])] + ([] if sc["heads"] == "same" else [sc["heads"]])


def h2load_command(args, sc, seconds):
    return ["taskset", "-c", core_text(args.client_cpus), "h2load", "--h1",
            "-m", str(sc["depth"]), "-c", str(sc["conns"]),
            "-t", str(wrk_threads(sc["conns"], args.client_cpus)), "-D", str(seconds), URL]


def parse_wrk(text):
    m = re.search(r"WRK_RESULT (.*)", text)
    if not m:
        raise RuntimeError("no result from wrk: " + text[-400:])
    v = {k: int(x) for k, x in re.findall(r"(\w+)=(\d+)", m.group(1))}
    seconds = v["duration_us"] / 1e6
    # At the highest rates wrk's latency histogram sometimes yields 0 for every percentile: no
    # figure then, rather than a false one in the medians.
    def ms(us):
        return us / 1000 if us > 0 else None
    return dict(requests=v["requests"], bytes=v["bytes"], seconds=seconds,
                p50_ms=ms(v["p50_us"]), p99_ms=ms(v["p99_us"]),
                errors=v["connect"] + v["read"] + v["write"] + v["status"] + v["timeout"])


def parse_h2load(text):
    m = re.search(r"finished in ([\d.]+)s, ([\d.]+) req/s", text)
    r = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                  r"(\d+) errored, (\d+) timeout", text)
    t = re.search(r"traffic: .*?\((\d+)\) total", text)
    if not (m and r and t):
        raise RuntimeError("no result from h2load: " + text[-400:])
    seconds = float(m.group(1))
    return dict(requests=int(r.group(2)), bytes=int(t.group(1)), seconds=seconds,
                p50_ms=None, p99_ms=None, errors=int(r.group(3)) + int(r.group(4)) + int(r.group(5)))


def run_load(args, srv, sc, use_h2load=False):
    """One measured run of a load scenario against the listening server `srv` (after the warm-up): the
    client's counts, the server's CPU time, how busy the cores were, and the figure ("value")."""
    def make(seconds):
        return [h2load_command(args, sc, seconds)] if use_h2load else wrk_commands(args, sc, seconds)
    if args.warmup_s:
        run_together(make(args.warmup_s))
    pids = srv.pids()
    cores0, ticks0 = core_times(), cpu_ticks(pids)
    outs = run_together(make(args.duration_s))
    cores1, ticks1 = core_times(), cpu_ticks(pids)
    r = combined([parse_h2load(out) if use_h2load else parse_wrk(out) for out in outs])
    r["cpu_s"] = (ticks1 - ticks0) / CLK_TCK
    r["srv_busy"] = busy_share(cores0, cores1, args.server_cpus)
    r["cli_busy"] = busy_share(cores0, cores1, client_cores(args, sc))
    r["foreign"] = foreign_share(cores0, cores1, args.server_cpus, ticks1 - ticks0)
    per_second = r["bytes"] if sc["unit"] == "bytes/s" else r["requests"]
    # Server CPU per unit of work: seconds per GB for bodies, microseconds per request otherwise.
    if sc["unit"] == "bytes/s":
        r["cpu_per"] = r["cpu_s"] / (r["bytes"] / 1e9) if r["bytes"] else None
    else:
        r["cpu_per"] = r["cpu_s"] / r["requests"] * 1e6 if r["requests"] else None
    r["value"] = per_second / r["seconds"] if r["seconds"] > 0 else 0.0
    return r


# ---------------------------------------------------------------------------------------------
# Scenario e: idle connections held by a few client processes

# Connections one client process of scenario e holds at most, for the open-file limit of 20,000.
IDLE_CONNS_PER_WORKER = 10000
# How long scenario e watches the server's CPU time with every connection open and idle.
IDLE_REST_SECONDS = 2.0
IDLE_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:447\r\n\r\n"
# The argument with which bench/load runs again as one of those client processes.
IDLE_WORKER = "--idle-worker"


def response_complete(buf):
    """None while incomplete, True for a whole 200 response, False for anything else."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = buf[:end].decode("latin-1")
    if not re.match(r"HTTP/1\.1 200 ", head):
        return False
    m = re.search(r"\r\ncontent-length:[ \t]*(\d+)", head, re.I)
    if not m:
        return False
    return True if len(buf) >= end + 4 + int(m.group(1)) else None


def idle_worker(count):
    """Opens `count` connections, gets one answer on each and keeps them open; prints
    "ready OPEN FAILED", then holds them until its standard input ends."""
    raise_open_file_limit()
    sel = selectors.DefaultSelector()
    pending, held, failed, to_open = {}, [], 0, count
    deadline = time.monotonic() + 120

    def drop(s):
        nonlocal failed
        failed += 1
        sel.unregister(s)
        pending.pop(s, None)
        s.close()

    while (to_open or pending) and time.monotonic() < deadline:
        # A bounded number of connects in flight keeps the servers' accept queues from overflowing.
        while to_open and len(pending) < 64:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", PORT))
            pending[s] = None
            sel.register(s, selectors.EVENT_WRITE)
            to_open -= 1
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            if pending[s] is None:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    drop(s)
                    continue
                try:
                    s.send(IDLE_REQUEST)
                except OSError:
                    drop(s)
                    continue
                pending[s] = b""
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                drop(s)
                continue
            if not data:
                drop(s)
                continue
            pending[s] += data
            done = response_complete(pending[s])
            if done is False:
                drop(s)
            elif done:
                sel.unregister(s)
                del pending[s]
                held.append(s)
    for s in list(pending):
        drop(s)
    failed += to_open
    print("ready %d %d" % (len(held), failed), flush=True)
    sys.stdin.read()
    for s in held:
        s.close()


def hold_idle(args, count):
    """Starts the idle client processes (one per client core up to 8, and as many more as the open-file
    limit of each asks for); returns them and (open, failed) once all are ready."""
    workers = max(1, min(len(args.client_cpus), 8, count), -(-count // IDLE_CONNS_PER_WORKER))
    shares = even_shares(count, workers)
    procs = [subprocess.Popen(["taskset", "-c", core_text(args.client_cpus), sys.executable, SCRIPT,
                               IDLE_WORKER, str(n)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for n in shares]
    opened = failed = 0
    for p in procs:
        m = re.match(r"ready (\d+) (\d+)", p.stdout.readline())
        if m:
            opened += int(m.group(1))
            failed += int(m.group(2))
    return procs, opened, failed


def release_idle(procs):
    for p in procs:
        p.stdin.close()
    for p in procs:
        p.wait()


def run_idle(args, srv):
    """Scenario e against the listening server `srv`: its resident memory per idle connection, and its
    CPU time with every connection open and idle."""
    # The baseline is taken after a few connections have come and gone, so that memory a server
    # sets up on first use is not counted per connection.
    procs, _, _ = hold_idle(args, 32)
    release_idle(procs)
    time.sleep(1.0)
    pids = srv.pids()
    base = rss_bytes(pids)
    ticks0 = cpu_ticks(pids)
    procs, opened, failed = hold_idle(args, args.idle_connections)
    time.sleep(1.0)  # let the server finish its work for the last connections
    loaded = rss_bytes(srv.pids())
    cpu = (cpu_ticks(srv.pids()) - ticks0) / CLK_TCK
    # At rest, with every connection open and idle, the server should take no CPU at all.
    ticks_rest = cpu_ticks(srv.pids())
    time.sleep(IDLE_REST_SECONDS)
    rest = (cpu_ticks(srv.pids()) - ticks_rest) / CLK_TCK
    release_idle(procs)
    per_conn = (loaded - base) / opened if opened else float("nan")
    return dict(value=per_conn, base=base, loaded=loaded, opened=opened, errors=failed,
                p50_ms=None, p99_ms=None, cpu_s=cpu, rest_cpu_s=rest, srv_busy=None, cli_busy=None)


# ---------------------------------------------------------------------------------------------
# Scenario t: the tail at a fixed rate

# The shares of nginx's capacity in a offered by default (--tail-shares), and the clients that offer
# them (--tail-clients): bench/fixed_rate (built like the ceilings into build/fixed_rate), which times
# each request from when it was due, and h2load, which times it from when it was sent.
TAIL_SHARES = (10, 25, 50, 75, 90)
TAIL_CLIENTS = ("fixed_rate", "h2load")
TAIL_CONNS = 256
# nginx's capacity is the best of this many runs: the machine's other load only ever lowers a run's rate.
CAPACITY_RUNS = 2
FIXED_RATE_SOURCE = os.path.join(BENCH, "fixed_rate", "fixed_rate.c")
FIXED_RATE = os.path.join(REPO, "build", "fixed_rate", "fixed_rate")
# The percentiles both clients give, as (share of requests, key of the result in microseconds).
TAIL_QUANTILES = ((0.50, "p50_us"), (0.99, "p99_us"), (0.999, "p999_us"), (0.9999, "p9999_us"))
# Beyond the run's own time, how long a client of t may take before the run counts as failed.
TAIL_GRACE_SECONDS = 30


def capacity_load():
    """The load that measures nginx's capacity for t: scenario a over TAIL_CONNS connections."""
    return dict(SCENARIOS["a"], conns=TAIL_CONNS)


def tail_threads(args):
    return min(len(args.client_cpus), TAIL_CONNS)


def run_tail_client(args, srv, client, rate, hist):
    """One run of scenario t's `client` at `rate` requests/s against the listening server `srv` (the
    warm-up within the same run), the histogram of the measured requests' latencies written to `hist`
    as lines "LOW_NS HIGH_NS COUNT"; with the server's CPU time and how busy the cores were."""
    pids = srv.pids()
    cores0, ticks0 = core_times(), cpu_ticks(pids)
    r = run_fixed_rate(args, rate, hist) if client == "fixed_rate" else run_h2load_rate(args, rate, hist)
    cores1, ticks1 = core_times(), cpu_ticks(pids)
    r["cpu_s"] = (ticks1 - ticks0) / CLK_TCK
    r["srv_busy"] = busy_share(cores0, cores1, args.server_cpus)
    r["cli_busy"] = busy_share(cores0, cores1, args.client_cpus)
    r["foreign"] = foreign_share(cores0, cores1, args.server_cpus, ticks1 - ticks0)
    return r


def run_client(cmd, args, what):
    """The output (standard output and error) of one client of t, which must end within its time."""
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=args.warmup_s + args.duration_s + TAIL_GRACE_SECONDS).stdout
    except subprocess.TimeoutExpired:
        raise RuntimeError("%s did not end within %d s of its time" % (what, TAIL_GRACE_SECONDS))


def run_fixed_rate(args, rate, hist):
    """bench/fixed_rate at `rate`: latency from when each request was due."""
    cmd = ["taskset", "-c", core_text(args.client_cpus), FIXED_RATE, "-c", str(TAIL_CONNS),
           "-t", str(tail_threads(args)), "-r", "%.1f" % rate, "-d", str(args.duration_s),
           "-w", str(args.warmup_s), "-T", "5", "-o", hist]
    out = run_client(cmd, args, "fixed_rate")
    m = re.search(r"FIXED_RATE_RESULT (.*)", out)
    if not m:
        raise RuntimeError("no result from fixed_rate: " + out[-400:])
    v = {k: float(x) for k, x in re.findall(r"(\w+)=([\d.]+)", m.group(1))}
    r = dict(value=v["rate"], offered=v["offered"], errors=int(v["errors"]), hist=hist,
             lag_p99_ms=v["lag_p99_us"] / 1000, max_ms=v["max_us"] / 1000)
    for _, key in TAIL_QUANTILES:
        r[key.replace("_us", "_ms")] = v[key] / 1000
    return r


def run_h2load_rate(args, rate, hist):
    """h2load at `rate` over TAIL_CONNS connections: latency from when each request was sent to the end
    of its response, from h2load's log of every request. h2load's rate is per connection; the requests
    that started in the first --warmup seconds are left out, so that both clients measure the same
    steady state."""
    log = hist + ".log"
    cmd = ["taskset", "-c", core_text(args.client_cpus), "h2load", "--h1", "-c", str(TAIL_CONNS),
           "-t", str(tail_threads(args)), "--rps", "%.3f" % (rate / TAIL_CONNS),
           "-D", str(args.warmup_s + args.duration_s), "--log-file", log, URL]
    launched_us = int(time.time() * 1e6)
    try:
        out = run_client(cmd, args, "h2load")
        m = re.search(r"requests: \d+ total, \d+ started, \d+ done, \d+ succeeded, (\d+) failed, "
                      r"(\d+) errored, (\d+) timeout", out)
        if not m:
            raise RuntimeError("no result from h2load: " + out[-400:])
        counts, window, bad = h2load_log(log, launched_us + int(args.warmup_s * 1e6))
    finally:
        # At 200,000 requests/s the log grows by about 5 MB a second.
        try:
            os.unlink(log)
        except OSError:
            pass
    total = sum(counts.values())
    if not total:
        raise RuntimeError("h2load answered no request in the measured time: " + out[-400:])
    with open(hist, "w") as f:
        for us in sorted(counts):
            f.write("%d %d %d\n" % (us * 1000, us * 1000 + 999, counts[us]))
    seconds = window / 1e6 if window > 0 else float(args.duration_s)
    r = dict(value=total / seconds, offered=rate * args.duration_s, hist=hist, lag_p99_ms=None,
             errors=bad + sum(int(x) for x in m.groups()), max_ms=max(counts) / 1000)
    for q, key in TAIL_QUANTILES:
        r[key.replace("_us", "_ms")] = exact_percentile(counts, total, q) / 1000
    return r


def h2load_log(path, measure_from_us):
    """Reads h2load's log (tab-separated: start in microseconds since the epoch, status, microseconds to
    the end of the response) a line at a time. Returns ({latency us: count} of the answered requests
    that started at or after `measure_from_us`, the span from then to the last of their starts in
    microseconds, the number of answers with a status other than 200 over the whole run). A status of -1
    is a failed request, which h2load's summary counts already."""
    counts, last, bad = {}, measure_from_us, 0
    with open(path, "rb") as f:
        for line in f:
            fields = line.split(b"\t")
            if len(fields) < 3:
                continue
            status = fields[1]
            if status != b"200":
                if status != b"-1":
                    bad += 1
                continue
            start = int(fields[0])
            if start < measure_from_us:
                continue
            if start > last:
                last = start
            us = int(fields[2])
            counts[us] = counts.get(us, 0) + 1
    return counts, last - measure_from_us, bad


def exact_percentile(counts, total, q):
    """The smallest value that at least the share q of the samples do not exceed (the rank rounded up,
    as bench/fixed_rate has it)."""
    rank = max(1, int(q * total + 0.999999))
    seen = 0
    for v in sorted(counts):
        seen += counts[v]
        if seen >= rank:
            return v
    return max(counts)


def merged_histogram(paths):
    """{(low, high): count} over histogram files as bench/fixed_rate writes them."""
    counts = {}
    for path in paths:
        try:
            with open(path) as f:
                for line in f:
                    lo, hi, n = (int(x) for x in line.split())
                    counts[(lo, hi)] = counts.get((lo, hi), 0) + n
        except OSError:
            pass
    return counts
