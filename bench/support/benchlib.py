# bench/support/benchlib.py: what the bench scripts share. Each script runs as root in a private network
# namespace of its own (only the loopback interface, so port 447 clashes with nothing on the machine) and
# starts servers there; this module holds the messages, the re-run under `unshare -n`, the namespace's
# set-up, apt installs and the release build, starting a server and waiting for port 447 to answer and to
# be free again, and the /proc and core-list readings: a server's processes, their CPU time and
# io_uring instances, each core's busy time.
"""Scaffolding shared by the scripts in bench/ (imported through sys.path from their folder)."""

import fcntl
import os
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(BENCH)
CONF = os.path.join(BENCH, "conf")
RELEASE = os.path.join(REPO, "build", "release")
RELEASE_HELLOD = os.path.join(RELEASE, "hellod")
HELPER = "without-io-uring"  # built with hellod (tools/without_io_uring.cpp); refuses io_uring
BUILD_PACKAGES = ["cmake", "ninja-build", "g++", "make"]

PORT = 447
URL = "http://127.0.0.1:%d/" % PORT

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

# The script as started (made absolute before anything changes the working directory), and its name in
# messages: bench/load, bench/ab, ...
SCRIPT = os.path.abspath(sys.argv[0])
PROGRAM = "bench/" + os.path.basename(SCRIPT)

# Set in the environment of the re-run under `unshare -n`, to the name of the script that made the
# namespace: a bench script started from within another's namespace still makes one of its own.
NETNS_MARK = "HELLOD_BENCH_NETNS"


# ---------------------------------------------------------------------------------------------
# Messages


def say(text):
    """A progress or warning line on standard error."""
    print(text, file=sys.stderr, flush=True)


def die(text):
    say(PROGRAM + ": " + text)
    sys.exit(1)


# ---------------------------------------------------------------------------------------------
# The private network namespace


def need_root(why):
    if os.geteuid() != 0:
        die("run as root: " + why)


def in_namespace():
    return os.environ.get(NETNS_MARK) == PROGRAM


def enter_namespace(argv, why="it binds port 447 in a private network namespace"):
    """Runs this script again with `argv` under `unshare -n`, in place of this process; returns only when
    this process already is that run."""
    if in_namespace():
        return
    need_root(why)
    env = dict(os.environ, **{NETNS_MARK: PROGRAM})
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable, SCRIPT] + argv, env)


def bring_loopback_up():
    """A new network namespace has its loopback interface down: set IFF_UP on it (as `ip link set lo up`
    does, without needing that tool)."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifr = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, siocgifflags, ifr))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH14s", b"lo", flags | iff_up, b""))


def widen_port_range():
    """Loads of a new connection per request open hundreds of thousands of connections: the whole local
    port range and reuse of TIME_WAIT ports keep the client from running out of source ports. Both
    settings belong to the private namespace only."""
    for path, value in (("/proc/sys/net/ipv4/ip_local_port_range", "1024 65535"),
                        ("/proc/sys/net/ipv4/tcp_tw_reuse", "1")):
        try:
            with open(path, "w") as f:
                f.write(value)
        except OSError as e:
            say("warning: cannot set %s: %s" % (path, e))


def raise_open_file_limit():
    """Raises the soft open-file limit to the hard one and returns that."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


# ---------------------------------------------------------------------------------------------
# Tools, packages and the release build


def missing_tools(tools):
    """The packages, from {tool: Debian package}, whose tool is on neither PATH nor /usr/sbin."""
    return sorted({package for tool, package in tools.items()
                   if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool)})


def need_tools(tools):
    """Ends the script when a tool of {tool: Debian package} is missing, naming the command that brings it."""
    missing = missing_tools(tools)
    if missing:
        die("needs %s (scripts/deps %s)" % (", ".join(t for t in tools if tools[t] in missing),
                                            " ".join(missing)))


def apt_install(packages):
    """Installs the packages with scripts/deps. Installing a server package must not start it on the host:
    a policy that forbids service starts is put in place for the duration unless one is already there."""
    if not packages:
        return
    policy = "/usr/sbin/policy-rc.d"
    own_policy = not os.path.exists(policy)
    if own_policy:
        with open(policy, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(policy, 0o755)
    try:
        subprocess.run([os.path.join(REPO, "scripts", "deps")] + packages, check=True)
    finally:
        if own_policy:
            os.unlink(policy)


def build_release(targets):
    """Builds the named targets of the release preset (installing the build tools first)."""
    subprocess.run([os.path.join(REPO, "scripts", "deps")] + BUILD_PACKAGES, check=True)
    subprocess.run(["cmake", "--preset", "release"], cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target"] + targets, cwd=REPO,
                   check=True, stdout=subprocess.DEVNULL)


def helper_beside(binary):
    """The without-io-uring built beside a hellod binary."""
    return os.path.join(os.path.dirname(os.path.abspath(binary)), HELPER)


# ---------------------------------------------------------------------------------------------
# A server on port 447


class NotListening(RuntimeError):
    """The server ended at start (`exited`) or did not answer in time."""

    def __init__(self, exited, status=None):
        super().__init__("exited at start" if exited else "did not answer on port %d" % PORT)
        self.exited, self.status = exited, status


def accepts():
    """True when a connection to port 447 is accepted."""
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
        return True
    except OSError:
        return False


def wait_listening(proc, ready=accepts, timeout=10.0, poll=0.05):
    """Waits until `ready()` is true for the server process `proc`; raises NotListening when the process
    ends first or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise NotListening(True, proc.returncode)
        if ready():
            return
        time.sleep(poll)
    raise NotListening(False)


def start_server(cmd, what, **popen):
    """Starts `cmd` (standard input from /dev/null; other Popen arguments as given) and returns its process
    once port 447 accepts connections; ends the script, naming the server as `what`, when it does not."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, **popen)
    try:
        wait_listening(proc)
    except NotListening as e:
        stop_server(proc)
        die("%s %s" % (what, "exited at start with status %d" % e.status if e.exited else e))
    return proc


def port_free():
    """True when nothing listens on port 447: a socket can bind it as the servers do (SO_REUSEADDR, both
    address families)."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        try:
            s.bind(("::", PORT))
        except OSError:
            return False
    return True


def wait_port_free(deadline):
    """A listening socket can outlive its process for a moment: an io_uring instance lets go of the files
    its requests hold (a pending accept's listener) after the process is gone. The next server must find
    the port free, so this waits for it until the monotonic `deadline`."""
    while not port_free() and time.monotonic() < deadline:
        time.sleep(0.05)


def stop_server(proc, gently=False):
    """Ends a server started by start_server (SIGKILL; with `gently` SIGTERM first and SIGKILL only after
    10 s), reaps it and waits until port 447 is free again."""
    if gently:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    wait_port_free(time.monotonic() + 10)


# ---------------------------------------------------------------------------------------------
# /proc readings


def read_stat(pid):
    """(comm, ppid, utime+stime ticks) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    comm = text[text.index("(") + 1:text.rindex(")")]
    rest = text[text.rindex(")") + 2:].split()
    return comm, int(rest[1]), int(rest[11]) + int(rest[12])


def cpu_seconds(pid):
    """User and system time of every thread of the process so far (0 when it is gone)."""
    st = read_stat(pid)
    return st[2] / CLK_TCK if st else 0.0


def rss_bytes(pids):
    """Resident memory of the processes together."""
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/statm" % p) as f:
                total += int(f.read().split()[1]) * PAGE
        except OSError:
            pass
    return total


def server_pids(root):
    """A server's own processes: the one started and its descendants with the same name (so a helper
    such as a crash reporter is not counted)."""
    root_stat = read_stat(root)
    if root_stat is None:
        return []
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = read_stat(int(name))
            if st:
                children.setdefault(st[1], []).append((int(name), st[0]))
    found, todo = [root], [root]
    while todo:
        for pid, comm in children.get(todo.pop(), []):
            if comm == root_stat[0]:
                found.append(pid)
                todo.append(pid)
    return found


def cpu_ticks(pids):
    """User and system time of the processes together, in clock ticks."""
    return sum(st[2] for st in (read_stat(p) for p in pids) if st)


RING_LINK = "anon_inode:[io_uring]"  # what /proc/PID/fd/N links to for an io_uring instance


def io_uring_instances(pids):
    """How many io_uring instances the processes have open."""
    count = 0
    for p in pids:
        fd_dir = "/proc/%d/fd" % p
        try:
            names = os.listdir(fd_dir)
        except OSError:
            continue
        for name in names:
            try:
                if os.readlink(os.path.join(fd_dir, name)) == RING_LINK:
                    count += 1
            except OSError:  # closed in the meantime
                pass
    return count


def core_times():
    """{core: (busy, total, task)} in ticks since boot; `task` is the time spent running tasks
    (user, nice, system), without interrupt handling."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m:
                v = [int(x) for x in m.group(2).split()]
                idle = v[3] + v[4]
                total = sum(v[:8])
                out[int(m.group(1))] = (total - idle, total, v[0] + v[1] + v[2])
    return out


def foreign_share(before, after, cores, own_ticks):
    """Share of the cores' time that tasks other than the server's took (other programs, kernel
    threads): a sign that the machine was not quiet during the run."""
    task = sum(after[c][2] - before[c][2] for c in cores)
    total = sum(after[c][1] - before[c][1] for c in cores)
    return max(0.0, (task - own_ticks) / total) if total > 0 else 0.0


def busy_share(before, after, cores):
    """The cores' mean busy share between two readings of core_times."""
    shares = []
    for c in cores:
        db = after[c][0] - before[c][0]
        dt = after[c][1] - before[c][1]
        shares.append(db / dt if dt > 0 else 0.0)
    return sum(shares) / len(shares) if shares else 0.0


def tcp_sockets():
    """The fields of every line of /proc/net/tcp and tcp6 below their headers: [1] the local address and
    port, [3] the state (0A listening), [4] tx_queue:rx_queue in hex, [9] the inode."""
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                lines = [line.split() for line in f]
        except OSError:
            continue
        yield from lines


# ---------------------------------------------------------------------------------------------
# Cores and wrk


def core_list(text):
    """The cores of a taskset list such as 0-1,4, sorted."""
    cores = []
    for part in text.split(","):
        m = re.fullmatch(r"(\d+)(?:-(\d+))?", part.strip())
        if not m:
            die("bad core list: %r" % text)
        lo, hi = int(m.group(1)), int(m.group(2) or m.group(1))
        cores.extend(range(lo, hi + 1))
    return sorted(set(cores))


def parse_cores(text, start):
    """A bare number is a count of cores starting at `start`; otherwise a list such as 0-1,4."""
    text = text.strip()
    if re.fullmatch(r"\d+", text):
        return list(range(start, start + int(text)))
    return core_list(text)


def core_text(cores):
    """0,1,2,5 -> 0-2,5 (the form taskset takes)."""
    parts, i = [], 0
    while i < len(cores):
        j = i
        while j + 1 < len(cores) and cores[j + 1] == cores[j] + 1:
            j += 1
        parts.append(str(cores[i]) if i == j else "%d-%d" % (cores[i], cores[j]))
        i = j + 1
    return ",".join(parts)


def requests_per_second(wrk_output):
    """The rate wrk reports at the end of its output, or None when it reports none."""
    m = re.search(r"Requests/sec:\s*([\d.]+)", wrk_output)
    return float(m.group(1)) if m else None
