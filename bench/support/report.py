# bench/support/report.py: what bench/load prints and writes. Per table, one line per server with the
# medians over the rounds, each round's figure and p99, and each hellod's ratios to the others round by
# round; the engines each server ran on; scenario a at several connection counts side by side; the goals;
# the head of the report (command, commit, machine, cores, binaries, versions); and the charts.
"""The tables, goals, header and charts of bench/load's report."""

import os
import shutil
import statistics
import subprocess
import tempfile
import time

from benchlib import BENCH, REPO, core_text
from scenarios import IDLE_REST_SECONDS, SCENARIOS, TAIL_CONNS, a_key
from servers import BASE, BODY_CEILING, CEILING_SOURCES, ENGINES, ceiling_scenarios, kinds, scenario_servers

RESULTS = os.path.join(BENCH, "results")

# What the performance work aims at, as measured on 2 server cores: (scenario, other, lowest ratio).
RATIO_GOALS = [("a", "nginx", 1.3), ("a", "h2o", 1.3), ("b", "nginx", 5.0), ("b", "h2o", 4.0),
               ("c", "nginx", 1.1), ("d", "nginx", 1.0), ("l", "nginx", 1.3), ("m", "nginx", 1.2)]
# Each hellod engine against the plaintext ceiling of the same engine: (scenario, lowest ratio).
CEILING_GOALS = [("a", 0.95), ("b", 0.9), ("p", 0.9), ("q", 0.8)]
# hellod on io_uring over hellod on epoll, in every load measured in requests or bytes per second.
ENGINE_PAIR = ("hellod-uring", "hellod-epoll")
IDLE_GOAL_BYTES = 400
SCALE_GOAL = 0.9  # hellod's rate in a at the largest --connections count over its rate at the smallest

# Mean busy share of the client cores above which the load generator is the limit. Measured: with 8
# client cores 81 % busy in scenario c, wrk's own delays tripled hellod's p99 (3.4 ms against
# 1.2 ms with 13 cores 52 % busy), though the throughput moved less.
SATURATED = 0.75
FOREIGN = 0.10  # share of the server cores taken by other tasks above which a run is flagged

# Above this, the client of t sent requests late on free connections: its own delay then shows as latency.
CLIENT_LAG_MS = 1.0


# What each client of t times a request from.
TAIL_CLIENT_TEXT = {"fixed_rate": "bench/fixed_rate, latency from when each request was due",
                    "h2load": "h2load --h1 --rps, latency from when each request was sent"}
PLOT_FROM = {"fixed_rate": "from due", "h2load": "from sent"}


def tail_tables(args, tail, warnings):
    """Per client and share: each server's medians over the rounds, its largest max and each round's
    p99.9; the warnings of every run."""
    servers, results = tail["servers"], tail["results"]
    lines = ["", "%s  [ms, lower is better]" % SCENARIOS["t"]["title"],
             "  nginx's capacity in a (wrk, %d connections, best of %d runs of %d s): %s req/s (runs: %s)" % (
                 TAIL_CONNS, len(tail["tries"]), args.duration_s, fmt_value("req/s", tail["capacity"]),
                 ", ".join(fmt_value("req/s", x) for x in tail["tries"]))]
    for client in args.tail_client_list:
        lines.append("  with %s:" % TAIL_CLIENT_TEXT[client])
        for share in args.tail_shares:
            res = results[(share, client)]
            labels = {s["name"]: row_label(s, res.get(s["name"], [])) for s in servers}
            w = max([8] + [len(x) for x in labels.values()])
            lines.append("  %s at %d %%: %s req/s offered" % (
                client, share, fmt_value("req/s", tail["rates"][share])))
            lines.append("  %-*s %10s %8s %8s %8s %8s %8s %6s %6s %6s   %s" % (
                w, "server", "achieved", "p50 ms", "p99 ms", "p99.9 ms", "p99.99", "max ms", "srv %", "oth %",
                "cli %", "p99.9 ms per round"))
            for plan in servers:
                name = plan["name"]
                runs = res.get(name, [])
                if not runs:
                    lines.append("  %-*s %10s" % (w, labels[name], "failed"))
                    continue
                lines.append("  %-*s %10s %8.2f %8.2f %8.2f %8.2f %8.2f %6.0f %6.0f %6.0f   %s" % (
                    w, labels[name], fmt_value("req/s", median_of(runs, "value")), median_of(runs, "p50_ms"),
                    median_of(runs, "p99_ms"), median_of(runs, "p999_ms"), median_of(runs, "p9999_ms"),
                    max(r["max_ms"] for r in runs), 100 * median_of(runs, "srv_busy"),
                    100 * median_of(runs, "foreign"), 100 * median_of(runs, "cli_busy"),
                    " ".join("%.2f" % r["p999_ms"] for r in runs)))
                for r in runs:
                    tail_warnings(args, "t %d %% %s %s round %d" % (share, client, name, r["round"] + 1), r,
                                  warnings)
    return lines


def tail_warnings(args, where, r, warnings):
    if r["errors"]:
        warnings.append("%s: %d errors" % (where, r["errors"]))
    if r["value"] < 0.98 * r["offered"] / args.duration_s:
        warnings.append("%s: answered %s req/s of %s offered" % (
            where, fmt_value("req/s", r["value"]), fmt_value("req/s", r["offered"] / args.duration_s)))
    if r["lag_p99_ms"] is not None and r["lag_p99_ms"] > CLIENT_LAG_MS:
        warnings.append("%s: the client sent late (p99 %.2f ms after due on free connections); "
                        "part of the tail is the client's" % (where, r["lag_p99_ms"]))
    if r["foreign"] >= FOREIGN:
        warnings.append("%s: other tasks took %.0f%% of the server cores" % (where, 100 * r["foreign"]))


def tail_median(tail, share, client, name, field):
    return median_of(tail["results"][(share, client)].get(name, []), field)


def tail_summary(args, tail):
    """p99 and p99.9 of every server at every share, medians over the rounds, one block per client."""
    names = [s["name"] for s in tail["servers"]]
    cells = {}
    for client in args.tail_client_list:
        for share in args.tail_shares:
            for n in names:
                p99, p999 = (tail_median(tail, share, client, n, f) for f in ("p99_ms", "p999_ms"))
                cells[(client, share, n)] = "-" if p99 is None else "%.2f / %.2f" % (p99, p999)
    w = max([len(c) for c in cells.values()] + [len(n) for n in names])
    lines = ["", "t. summary: p99 / p99.9 in ms, medians over the rounds  [lower is better]"]
    for client in args.tail_client_list:
        lines.append("  %s (%s):" % (client, TAIL_CLIENT_TEXT[client].split(", ", 1)[1]))
        lines.append("  %6s  %s" % ("share", "  ".join("%*s" % (w, n) for n in names)))
        for share in args.tail_shares:
            lines.append("  %4d %%  %s" % (
                share, "  ".join("%*s" % (w, cells[(client, share, n)]) for n in names)))
    return lines


def tail_goal_lines(args, tail):
    """For every client and share: each hellod's p99 and p99.9 (medians over the rounds) at most nginx's
    and at most every other engine's."""
    if not tail:
        return []
    lines = ["", "Goals of t (the tail at a fixed rate): p99 and p99.9 no higher than nginx's and than "
                 "the other engine's"]
    names = hellods(tail["servers"])
    for client in args.tail_client_list:
        for share in args.tail_shares:
            for h in names:
                mine = [tail_median(tail, share, client, h, f) for f in ("p99_ms", "p999_ms")]
                if None in mine:
                    continue
                compared, above = [], []
                for other in ["nginx"] + [n for n in names if n != h]:
                    theirs = [tail_median(tail, share, client, other, f) for f in ("p99_ms", "p999_ms")]
                    if None in theirs:
                        continue
                    compared.append("%s %.2f / %.2f" % (other, theirs[0], theirs[1]))
                    above += ["%s over %s" % (q, other)
                              for q, a, b in zip(("p99", "p99.9"), mine, theirs) if a > b]
                if compared:
                    lines.append("  t  %-10s %3d %%: %s %.2f / %.2f ms; %s  %s" % (
                        client, share, h, mine[0], mine[1], ", ".join(compared),
                        "met" if not above else "MISSED (%s)" % ", ".join(above)))
    return lines if len(lines) > 2 else []


def write_tail_plot(args, tail):
    """results/tail.png: each server's latency against the percentile, over all rounds, one panel per
    share of nginx's capacity and client (a row of panels per client)."""
    if shutil.which("gnuplot") is None:
        return None
    png = os.path.join(RESULTS, "tail.png")
    tmp = tempfile.mkdtemp(prefix="hellod-tail-")
    panels = []
    try:
        for client in args.tail_client_list:
            for share in args.tail_shares:
                plots = []
                for i, plan in enumerate(tail["servers"]):
                    runs = tail["results"][(share, client)].get(plan["name"], [])
                    counts = tail["hists"][(share, client)].get(plan["name"], {})
                    total = sum(counts.values())
                    if not total:
                        continue
                    data = os.path.join(tmp, "%s-%d-%d.dat" % (client, share, i))
                    seen = 0
                    with open(data, "w") as f:
                        # x is 1/(1-q) for the share q of requests at or below the bucket's top: 10 at p90,
                        # 1,000 at p99.9; the last bucket (q = 1) has no place on that axis.
                        for (lo, hi), n in sorted(counts.items()):
                            seen += n
                            if seen < total:
                                f.write("%.6f %.6f\n" % (1.0 / (1.0 - seen / total), hi / 1e6))
                    plots.append("'%s' using 1:2 with lines linewidth 2 title '%s'"
                                 % (data, row_label(plan, runs)))
                if plots:
                    panels.append((client, share, plots))
        if not panels:
            return None
        columns = len(args.tail_shares)
        rows = -(-len(panels) // columns)
        script = ["set terminal pngcairo noenhanced size %d,%d font ',11'" % (460 * columns + 80, 460 * rows + 60),
                  "set output '%s'" % png,
                  "set multiplot layout %d,%d title 'latency at shares of nginx''s capacity over %d "
                  "connections (server cores %s, %d s runs, %d rounds)'" % (
                      rows, columns, TAIL_CONNS, core_text(args.server_cpus), args.duration_s, args.rounds),
                  "set logscale xy", "set grid xtics ytics mytics",
                  "set xtics ('p50' 2, 'p90' 10, 'p99' 100, 'p99.9' 1000, 'p99.99' 10000, 'p99.999' 100000)",
                  "set xrange [1:*]", "set ylabel 'ms'", "set key top left"]
        for client, share, plots in panels:
            script.append("set title '%s (%s), %d %%: %s req/s'" % (
                client, PLOT_FROM[client], share, fmt_value("req/s", tail["rates"][share])))
            script.append("plot " + ", ".join(plots))
        script.append("unset multiplot")
        subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return png


def scale_lines(all_results, all_ratios, args):
    """Scenario a at several connection counts: each server's rate per count, each hellod's ratio to
    nginx and h2o per count, and each hellod's rate at the largest count over the smallest."""
    keys = [a_key(n) for n in args.conn_counts if a_key(n) in all_results]
    if "a" not in args.scenario_list or len(keys) < 2:
        return []
    names = [s["name"] for s in scenario_servers(args, keys[0])]
    w = max([8] + [len(n) for n in names] + [len(h) + 4 for h in hellods(args.servers)])
    lines = ["", "a. keep-alive at several connection counts  [req/s, medians of the rounds]",
             "  %-*s %s" % (w, "server", " ".join("%12s" % "{:,}".format(args.shapes[k]["conns"]) for k in keys))]
    for name in names:
        lines.append("  %-*s %s" % (w, name, " ".join(
            "%12s" % fmt_value("req/s", median_of(all_results[k].get(name, []), "value")) for k in keys)))
    for h in hellods(args.servers):
        for other in ("nginx", "h2o"):
            if all((h, other) in all_ratios.get(k, {}) for k in keys):
                lines.append("  %-*s %s" % (w, "%s/%s" % (h, other), " ".join(
                    "%12.2f" % all_ratios[k][(h, other)] for k in keys)))
    lo, hi = keys[0], keys[-1]
    for h in hellods(args.servers):
        a, b = median_of(all_results[lo].get(h, []), "value"), median_of(all_results[hi].get(h, []), "value")
        if a and b:
            lines.append("  %s: rate at {:,} connections over rate at {:,}: %.3f  goal >= %.1f  %s".format(
                args.shapes[hi]["conns"], args.shapes[lo]["conns"]) % (
                    h, b / a, SCALE_GOAL, "met" if b / a >= SCALE_GOAL else "MISSED"))
    return lines


def fmt_value(unit, v):
    if v is None or v != v:
        return "-"
    if unit == "bytes/s":
        return "%.2f GB/s" % (v / 1e9)
    if unit == "bytes/conn":
        return "%.0f B" % v
    return "{:,.0f}".format(v)


def fmt_opt(fmt, v):
    return "-" if v is None else fmt % v


def median_of(runs, field):
    vals = [r[field] for r in runs if r.get(field) is not None]
    return statistics.median(vals) if vals else None


def engines_seen(runs):
    """The engines a server's runs were seen on, in a fixed order."""
    return [e for e in ("epoll", "io_uring") if any(r.get("engine") == e for r in runs)]


def row_label(plan, runs):
    """A server's name in the table: hellod's with the engine its runs used."""
    seen = engines_seen(runs)
    if plan["kind"] != "hellod" or not seen:
        return plan["name"]
    return "%s (%s)" % (plan["name"], "/".join(seen))


def ratio_pairs(servers, results):
    """(numerator, denominator) pairs of the ratios a table gives: each hellod (not hellod-base) over the
    hellod-base of the same engine, nginx, h2o, the plaintext ceiling of the same engine (for the
    automatic choice, of the engine it was seen on) and the body's ceiling, and hellod-uring over
    hellod-epoll."""
    names = [s["name"] for s in servers]
    pairs = []
    for h in servers:
        if h["family"] != "hellod":
            continue
        engine = h["engine"]
        if engine == "auto":
            seen = engines_seen(results.get(h["name"], []))
            engine = seen[0] if len(seen) == 1 else None
        others = [BASE + ENGINES[h["engine"]], "nginx", "h2o", BODY_CEILING]
        if engine:
            others.append("ceiling" + ENGINES[engine])
        pairs += [(h["name"], o) for o in others if o in names]
    if "hellod-uring" in names and "hellod-epoll" in names:
        pairs.append(("hellod-uring", "hellod-epoll"))
    return [(a, b) for a, b in pairs if a in results and b in results]


def round_ratios(results, num, den):
    """num/den for every round both ran."""
    by_round = {r["round"]: r["value"] for r in results[den] if r["value"]}
    return [r["value"] / by_round[r["round"]] for r in results[num] if r["round"] in by_round]


def scenario_table(key, results, args, servers, warnings):
    sc = args.shapes[key]
    better = "lower is better" if sc["unit"] == "bytes/conn" else "higher is better"
    title = sc["title"]
    if key == "b" and args.b_client == "h2load":
        title = "b. pipelining depth 16 over 256 connections (h2load --h1 -m 16)"
    elif sc["depth"] > 1:
        title += " (wrk, %d requests per write)" % sc["depth"]
    if key == "e":
        title = title.replace("idle", "%s idle" % "{:,}".format(args.idle_connections), 1)
    lines = ["", "%s  [%s, %s]" % (title, sc["unit"], better)]
    labels = {s["name"]: row_label(s, results.get(s["name"], [])) for s in servers}
    w = max([8] + [len(x) for x in labels.values()])  # width of the server column
    if key == "e":
        lines.append("  %-*s %12s %12s %12s %8s   %s" % (w, "server", "median", "base RSS", "loaded RSS",
                                                         "conns", "per round"))
    else:
        lines.append("  %-*s %12s %8s %8s %7s %9s %6s %6s %6s   %s" % (
            w, "server", "median", "p50 ms", "p99 ms", "cpu s",
            "cpu s/GB" if key == "d" else "cpu us/r", "srv %", "oth %", "cli %", "per round"))
    for plan in servers:
        name = plan["name"]
        runs = results.get(name, [])
        if not runs:
            lines.append("  %-*s %12s" % (w, labels[name], "failed"))
            continue
        per_round = " ".join(fmt_value(sc["unit"], r["value"]).replace(" GB/s", "").replace(" B", "")
                             for r in runs)
        med = median_of(runs, "value")
        if key == "e":
            lines.append("  %-*s %12s %9.1f MiB %9.1f MiB %8d   %s" % (
                w, labels[name], fmt_value(sc["unit"], med), median_of(runs, "base") / 2**20,
                median_of(runs, "loaded") / 2**20, min(r["opened"] for r in runs), per_round))
        else:
            lines.append("  %-*s %12s %8s %8s %7.2f %9s %6.0f %6.0f %6.0f   %s" % (
                w, labels[name], fmt_value(sc["unit"], med), fmt_opt("%.2f", median_of(runs, "p50_ms")),
                fmt_opt("%.2f", median_of(runs, "p99_ms")), median_of(runs, "cpu_s"),
                fmt_opt("%.3f" if key == "d" else "%.2f", median_of(runs, "cpu_per")),
                100 * median_of(runs, "srv_busy"), 100 * median_of(runs, "foreign"),
                100 * median_of(runs, "cli_busy"), per_round))
        for r in runs:
            rnd = r["round"] + 1
            if r.get("errors"):
                warnings.append("%s %s round %d: %d errors" % (key, name, rnd, r["errors"]))
            if r.get("foreign", 0) >= FOREIGN:
                warnings.append("%s %s round %d: other tasks took %.0f%% of the server cores"
                                % (key, name, rnd, 100 * r["foreign"]))
            if r.get("cli_busy") is not None and r["cli_busy"] >= SATURATED:
                warnings.append("%s %s round %d: load generator saturated (client cores %.0f%% busy); "
                                "the figure may be the client's limit, not the server's"
                                % (key, name, rnd, 100 * r["cli_busy"]))
    # Tail latency swings from round to round with the machine's other load: show each round's.
    wn = max([6] + [len(s["name"]) for s in servers])
    for plan in servers:
        p99s = [r.get("p99_ms") for r in results.get(plan["name"], [])]
        if any(x is not None for x in p99s):
            lines.append("  %-*s p99 ms per round: %s" % (wn, plan["name"], " ".join(fmt_opt("%.2f", x)
                                                                                  for x in p99s)))
    ratios = {}
    pairs = ratio_pairs(servers, results)
    wr = max([13] + [len(a) + 1 + len(b) for a, b in pairs])
    for num, den in pairs:
        rr = round_ratios(results, num, den)
        if rr:
            ratios[(num, den)] = statistics.median(rr)
            lines.append("  %-*s per round: %s   median %.2f" % (
                wr, num + "/" + den, " ".join("%.2f" % x for x in rr), ratios[(num, den)]))
    return lines, ratios


def engine_lines(all_results, args, warnings):
    """Which engine each hellod and each ceiling ran on, over all its runs, with warnings where that is
    not the one its name promises."""
    lines = ["engines (an io_uring instance in /proc/PID/fd after start-up or after the run):"]
    w = max(len(s["name"]) for s in args.servers)
    for plan in args.servers:
        if plan["kind"] not in ("hellod", "ceiling"):
            continue
        runs = [r for results in all_results.values() for r in results.get(plan["name"], [])]
        if not runs:
            continue
        counts = ["%s in %d of %d runs" % (e, sum(r["engine"] == e for r in runs), len(runs))
                  for e in engines_seen(runs)]
        lines.append("  %-*s  %s" % (w, plan["name"], ", ".join(counts)))
        promised = plan["engine"]
        others = [e for e in engines_seen(runs) if e != promised]
        if promised == "auto" and len(engines_seen(runs)) > 1:
            warnings.append("%s ran on both engines in this run" % plan["name"])
        elif promised != "auto" and others:
            why = {"epoll": "without-io-uring did not keep it from io_uring",
                   "io_uring": "this binary has no io_uring engine, or the kernel refuses what it needs"}
            warnings.append("%s ran on %s (%s)" % (plan["name"], "/".join(others), why[promised]))
    return lines if len(lines) > 1 else []


def hellods(servers):
    """The servers of the hellod family (not hellod-base), whose figures the goals and the chart show."""
    return [s["name"] for s in servers if s["family"] == "hellod"]


def goal_lines(all_results, all_ratios, args):
    lines = ["", "Goals (set for 2 server cores; this run used %d):" % len(args.server_cpus)]
    for h in hellods(args.servers):
        for key, other, goal in RATIO_GOALS:
            if (h, other) in all_ratios.get(key, {}):
                got = all_ratios[key][(h, other)]
                lines.append("  %s  %s/%-6s %6.3f  goal >= %.1f  %s" % (
                    key, h, other, got, goal, "met" if got >= goal else "MISSED"))
        for key, goal in CEILING_GOALS:
            for (num, den), got in sorted(all_ratios.get(key, {}).items()):
                if num == h and den.startswith("ceiling") and den != BODY_CEILING:
                    lines.append("  %s  %s/%s %6.3f  goal >= %.2f  %s" % (
                        key, h, den, got, goal, "met" if got >= goal else "MISSED"))
        if "d" in all_results and h in all_results["d"] and "nginx" in all_results["d"]:
            # Both servers keep their cores busy for the whole run, so CPU is compared per byte served.
            hv = median_of(all_results["d"][h], "cpu_per")
            n = median_of(all_results["d"]["nginx"], "cpu_per")
            if hv is not None and n is not None:
                lines.append("  d  server CPU s per GB: %s %.4f, nginx %.4f  goal: no higher  %s"
                             % (h, hv, n, "met" if hv <= n else "MISSED"))
        for key in ("a", "c"):
            res = all_results.get(key, {})
            if h in res and "nginx" in res:
                hv, n = median_of(res[h], "p99_ms"), median_of(res["nginx"], "p99_ms")
                if hv is not None and n is not None:
                    lines.append("  %s  p99 latency: %s %.2f ms, nginx %.2f ms  goal: no worse  %s"
                                 % (key, h, hv, n, "met" if hv <= n else "MISSED"))
        if "e" in all_results and h in all_results["e"]:
            v = median_of(all_results["e"][h], "value")
            lines.append("  e  %s %.0f bytes per idle connection  goal <= %d  %s"
                         % (h, v, IDLE_GOAL_BYTES, "met" if v <= IDLE_GOAL_BYTES else "MISSED"))
            rest = median_of(all_results["e"][h], "rest_cpu_s")
            if rest is not None:
                lines.append("  e  %s CPU at rest over %.0f s with every connection idle: %.2f s  goal: 0  %s"
                             % (h, IDLE_REST_SECONDS, rest, "met" if rest == 0 else "MISSED"))
    # io_uring is hellod's lead engine: never behind its own epoll fallback, in any load.
    behind = [(k, all_ratios[k][ENGINE_PAIR]) for k in args.run_keys
              if ENGINE_PAIR in all_ratios.get(k, {}) and args.shapes[k]["unit"] != "bytes/conn"]
    if behind:
        worst = min(behind, key=lambda kv: kv[1])
        lines.append("  %s/%s in every load: lowest %.3f (%s)  goal >= 1.0  %s" % (
            ENGINE_PAIR + (worst[1], worst[0], "met" if worst[1] >= 1.0 else "MISSED")))
    return lines if len(lines) > 2 else []


def version_of(cmd):
    try:
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        return out.strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


def shown_path(path):
    """A path as the results show it: relative to the repository, or only its name outside it, so that
    they name no folder of the machine."""
    path = os.path.abspath(path)
    inside = os.path.relpath(path, REPO)
    return os.path.basename(path) if inside.startswith(os.pardir) else inside


def commit_text():
    """The commit measured, with "-dirty" when the tracked files differ from it (the results folder
    aside, which every run rewrites)."""
    git = ["git", "-C", REPO, "-c", "safe.directory=" + REPO]
    try:
        head = subprocess.run(git + ["rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, check=True).stdout.strip()
        dirty = subprocess.run(git + ["diff", "--quiet", "HEAD", "--", ".", ":!bench/results"],
                               stderr=subprocess.DEVNULL).returncode != 0
    except (OSError, subprocess.CalledProcessError):
        return "?"
    return head + ("-dirty" if dirty else "")


def header_lines(args, argv):
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    lines = ["hellod load benchmark, %s" % time.strftime("%Y-%m-%d %H:%M:%S %Z"),
             "command: bench/load %s" % " ".join(shown_path(a) if os.path.isabs(a) else a for a in argv),
             "commit " + commit_text(),
             "machine: %s, %d cores, kernel %s" % (cpu, os.cpu_count(), os.uname().release),
             "server cores %s, client cores %s (%d of them)" % (
                 core_text(args.server_cpus), core_text(args.client_cpus), len(args.client_cpus)),
             "each run: %ds measured after %ds warm-up; %d round(s) of %s; one server at a time"
             % (args.duration_s, args.warmup_s, args.rounds, " ".join(args.server_list))]
    if any(s["family"] == "hellod" for s in args.servers):
        lines.append("hellod: " + shown_path(args.hellod_bin))
    if any(s["family"] == BASE for s in args.servers):
        lines.append("%s: %s" % (BASE, shown_path(args.compare_bin)))
    if any(s["engine"] == "epoll" for s in kinds(args, "hellod")):
        lines.append("epoll forced with %s" % shown_path(args.helper_bin))
    ceilings = kinds(args, "ceiling")
    if ceilings:
        lines.append("ceilings (%d threads): %s" % (
            len(args.server_cpus),
            ", ".join("%s = %s in %s" % (s["name"], shown_path(os.path.join(CEILING_SOURCES, s["source"])),
                                         spoken_list(ceiling_scenarios(s, SCENARIOS))) for s in ceilings)))
    versions = []
    if "nginx" in args.server_list:
        versions.append(version_of(["nginx", "-v"]))
    if "h2o" in args.server_list:
        versions.append(version_of(["h2o", "-v"]))
    versions.append(version_of(["wrk", "-v"]).split(" Copyright")[0])
    if "t" in args.scenario_list and "h2load" in args.tail_client_list:
        versions.append(version_of(["h2load", "--version"]))
    lines.append("versions: " + "; ".join(versions))
    return lines


def spoken_list(items):
    """a, b and c."""
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def write_plot(all_ratios, args, name):
    png = os.path.join(RESULTS, name + ".png")
    # The chart shows each hellod against nginx and h2o; ratios to hellod-base or a ceiling are not drawn.
    series = [(h, o) for h in hellods(args.servers) for o in ("nginx", "h2o")
              if any((h, o) in all_ratios.get(k, {}) for k in args.run_keys)]
    keys = [k for k in args.run_keys if any(p in all_ratios.get(k, {}) for p in series)]
    if not keys or shutil.which("gnuplot") is None:
        return None
    others = [o for o in ("nginx", "h2o") if any(o == p[1] for p in series)]
    labels = {k: args.shapes[k]["chart"] for k in keys}
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as f:
        for k in keys:
            f.write('"%s" %s\n' % (labels[k], " ".join(str(all_ratios[k].get(p, "NaN")) for p in series)))
        data = f.name
    names = hellods(args.servers)
    script = "\n".join([
        "set terminal pngcairo size %d,560 font ',11'" % max(1000, 110 * len(keys)),
        "set output '%s'" % png,
        "set title '%s relative to %s: median of the per-round ratios "
        "(server cores %s, %d s runs, %d rounds)'"
        % (" and ".join(names), " and ".join(others), core_text(args.server_cpus), args.duration_s,
           args.rounds),
        "set xrange [-0.5:%f]" % (len(keys) - 0.5),
        "set ylabel 'hellod / other'",
        "set style data histograms",
        "set style histogram clustered gap 1",
        "set style fill solid 0.85 border -1",
        "set boxwidth 0.9",
        "set grid ytics",
        "set yrange [0:*]",
        "set key top right",
        "set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 linewidth 2",
        "plot " + ", \\\n     ".join(plot_items(data, series)),
    ])
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    finally:
        os.unlink(data)
    return png


def plot_items(data, series):
    """The bars (with their value labels) of each (hellod, other) pair, one series each; a second hellod
    gets lighter shades of the same colours."""
    colours = {"nginx": ["#2b6cb0", "#90cdf4", "#1a365d"], "h2o": ["#dd6b20", "#fbd38d", "#7b341e"]}
    shade = {}
    items = []
    for i, (h, o) in enumerate(series):
        source = "'%s'" % data if i == 0 else "''"
        colour = colours[o][shade.setdefault(o, 0) % 3]
        shade[o] += 1
        items.append("%s using %d%s title '%s / %s' linecolor rgb '%s'"
                     % (source, i + 2, ":xtic(1)" if i == 0 else "", h, o, colour))
    # Bars in a cluster are each 1/(n+1) of the slot wide; their centres sit symmetrically about it.
    n = len(series)
    for i in range(n):
        shift = (i - (n - 1) / 2.0) / (n + 1)
        items.append("'' using ($0%+f):%d:(sprintf('%%.2f',$%d)) with labels offset 0,0.8 notitle"
                     % (shift, i + 2, i + 2))
    return items
