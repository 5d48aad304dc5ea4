# Helpers shared by the end-to-end tests: the private network namespace, starting hellod and waiting for it,
# bounded reads from its pipes and from sockets, and the main() that checks the arguments and root.
# A script that cannot run here (no root, no network namespaces, a tool missing) exits with SKIPPED, which
# ctest reports as skipped; these scripts never install anything themselves.
#
# hellod runs on io_uring where the kernel offers it and on epoll otherwise. With HELLOD_E2E_ENGINE=epoll in
# the environment a script re-runs itself under without-io-uring (tools/without_io_uring.cpp), whose filter
# holds for every process the script starts: each hellod then runs on epoll, however the script starts it
# (a copy of the binary, under setpriv, as PID 1 of a PID namespace, in a container). CMakeLists.txt runs
# every script that starts hellod both ways. assert_rings checks that every loop of a hellod has its ring;
# where that cannot be at that moment (io_uring refused, or the locked memory of hellod's user used up, as by
# other servers of that user), the test is skipped with the reason and its script ends as skipped.

import ctypes
import errno
import os
import platform
import re
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

PORT = 447
NETNS_MARK = "HELLOD_E2E_IN_NETNS"
WAIT = 15.0  # seconds; the bound on every single wait, so a fault fails a test instead of hanging it
SKIPPED = 77  # the exit status of a script that cannot run here; CMakeLists.txt gives it as SKIP_RETURN_CODE
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

STARTED = b"Server started!\n"
DATE_RE = rb"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"
# The default reply to a GET, with its Date value masked.
HELLO = (b"HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\n"
         b"Content-Type: text/plain; charset=utf-8\r\n\r\nHello,World!")


def project_version():
    """The version that CMakeLists.txt gives the project (and so the package and the image)."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(hellod VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


BUILD_WAIT = 1200  # seconds for configuring and building a preset's binary, or packing it


def run(argv, **kw):
    """Runs a tool to its end, failing on a non-zero status; returns its standard output as text."""
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=BUILD_WAIT, **kw).stdout


def preset_build(preset, build_dir):
    """Configures `build_dir` with the CMake preset (unless it is configured already) and builds hellod in
    it; returns the binary's path."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        run(["cmake", "--preset", preset, "-B", build_dir], cwd=ROOT)
    run(["cmake", "--build", build_dir, "--target", "hellod"])
    return os.path.join(build_dir, "hellod")


def pop_option(argv, name, default):
    """The value after `name` at the start of argv's arguments, removed from argv; `default` without it."""
    if len(argv) >= 3 and argv[1] == name:
        value = argv[2]
        del argv[1:3]
        return value
    return default


def skip_all(reason):
    """Ends the script as skipped, saying why."""
    print("skipped: " + reason, file=sys.stderr)
    sys.exit(SKIPPED)


def require_tools(*tools):
    """Skips the whole script unless every named program is on PATH (scripts/test installs them all)."""
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        skip_all("needs %s, not installed here" % ", ".join(missing))


ENGINE_SWITCH = "HELLOD_E2E_ENGINE"  # "epoll", or unset (or empty) for the engine hellod picks itself
HELPER_PATH = "HELLOD_WITHOUT_IO_URING"  # the helper's path; without it, the one next to the binary
RING_LINK = "anon_inode:[io_uring]"  # what /proc/PID/fd/N links to for an io_uring instance
IO_URING_SETUP = {"x86_64": 425, "aarch64": 425}  # the system call's number on each machine


def forced_engine():
    """The engine HELLOD_E2E_ENGINE forces: "epoll", or "" for none."""
    engine = os.environ.get(ENGINE_SWITCH, "")
    if engine not in ("", "epoll"):
        sys.exit("%s=%s: the one engine that can be forced is epoll" % (ENGINE_SWITCH, engine))
    return engine


def without_io_uring(binary):
    """The path of the without-io-uring helper for `binary`: HELLOD_WITHOUT_IO_URING, or the file next to
    the binary (both are built in the build folder's top); the script fails when it is not there."""
    path = os.environ.get(HELPER_PATH) or os.path.join(os.path.dirname(os.path.abspath(binary)),
                                                       "without-io-uring")
    if not os.access(path, os.X_OK):
        sys.exit("no without-io-uring helper at %s (build it, or set %s)" % (path, HELPER_PATH))
    return path


# A loop's ring: its submission and completion entries (io::ring_tuning in src/io/ring_tuning.hpp), for a
# probe of the same size.
LOOP_RING = (256, 1024)
SETUP_CQSIZE = 1 << 3  # IORING_SETUP_CQSIZE: the completion entries are given, not twice the submission ones


def io_uring_setup_errno(entries=1, cq_entries=0, uid=None, memlock=None):
    """0 when io_uring_setup makes a ring of `entries` (and `cq_entries` completions, when given) in a child
    of this process, run as user `uid` and under the locked-memory limit `memlock` when they are given (at
    most this process's hard limit); the ring is closed again. Otherwise the errno it fails with. A child of root that becomes another user loses
    CAP_IPC_LOCK, so its ring is charged to that user's locked memory, as the user's own processes' are."""
    number = IO_URING_SETUP.get(platform.machine())
    if number is None:
        return errno.ENOSYS
    pid = os.fork()
    if pid == 0:
        code = 100
        try:
            if memlock is not None:
                # Only the soft limit: raising the hard one needs CAP_SYS_RESOURCE, which root may lack.
                hard = resource.getrlimit(resource.RLIMIT_MEMLOCK)[1]
                resource.setrlimit(resource.RLIMIT_MEMLOCK, (min(memlock, hard), hard))
            if uid is not None:
                os.setgroups([])
                os.setresgid(uid, uid, uid)
                os.setresuid(uid, uid, uid)
            libc = ctypes.CDLL(None, use_errno=True)
            libc.syscall.restype = ctypes.c_long
            params = ctypes.create_string_buffer(120)  # struct io_uring_params
            if cq_entries:
                struct.pack_into("=II", params, 4, cq_entries, SETUP_CQSIZE)  # cq_entries, flags
            fd = libc.syscall(ctypes.c_long(number), ctypes.c_long(entries), params)
            code = ctypes.get_errno() if fd < 0 else 0
        finally:
            os._exit(code)
    status = os.waitpid(pid, 0)[1]
    code = os.waitstatus_to_exitcode(status)
    if code == 100 or code < 0:
        raise AssertionError("the io_uring_setup probe did not finish (status %d)" % code)
    return code


def io_uring_setup_refusal():
    """None when io_uring_setup works for this process (the ring it makes is closed again); otherwise why
    it does not, as text."""
    if platform.machine() not in IO_URING_SETUP:
        return "the number of io_uring_setup on %s is not known here" % platform.machine()
    code = io_uring_setup_errno()
    return "io_uring_setup is refused here: " + os.strerror(code) if code else None


def process_memlock(pid):
    """The soft RLIMIT_MEMLOCK of process `pid` in bytes (RLIM_INFINITY when unlimited). From /proc, as
    prlimit() on another user's process needs CAP_SYS_RESOURCE."""
    with open("/proc/%d/limits" % pid) as f:
        soft = re.search(r"^Max locked memory +(\S+)", f.read(), re.M).group(1)
    return resource.RLIM_INFINITY if soft == "unlimited" else int(soft)


def process_uid(pid):
    """The real user id of process `pid`."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"\nUid:\t(\d+)", f.read()).group(1))


def rings_out_of_reach(uid, memlock):
    """Why a ring of a loop's size cannot be had at this moment by user `uid` under the locked-memory limit
    `memlock`, or None when it can. ENOMEM is that limit used up, which counts across all of the user's
    processes (other servers, parallel tests); EPERM and ENOSYS are a refusal (a seccomp filter,
    kernel.io_uring_disabled, an old kernel). Any other failure is not a reason: it leaves the loops' lack of
    a ring a fault."""
    code = io_uring_setup_errno(*LOOP_RING, uid=uid, memlock=memlock)
    limit = "unlimited" if memlock == resource.RLIM_INFINITY else "%d bytes" % memlock
    if code == errno.ENOMEM:
        return ("a ring of a loop's size does not fit in the locked memory of user %d now (limit %s, shared "
                "by all of that user's processes)" % (uid, limit))
    if code in (errno.EPERM, errno.ENOSYS):
        return "io_uring_setup is refused to user %d: %s" % (uid, os.strerror(code))
    return None


# Why tests of this script were skipped for want of rings; main() then ends the whole script as skipped.
RINGS_OUT_OF_REACH = []


def assert_rings(test, pid):
    """Checks that each loop of the hellod with process id `pid` has its ring: as many io_uring instances as
    the CPUs it may run on. Where it has fewer and a ring of a loop's size is out of reach at this moment for
    its user under its locked-memory limit, the test is skipped with the reason instead."""
    loops = len(os.sched_getaffinity(pid))
    deadline = time.monotonic() + WAIT
    while io_uring_instances(pid) < loops and time.monotonic() < deadline:
        time.sleep(0.05)
    rings = io_uring_instances(pid)
    if rings == loops:
        return
    why = rings_out_of_reach(process_uid(pid), process_memlock(pid))
    if why:
        RINGS_OUT_OF_REACH.append(why)
        test.skipTest("%d of %d loops have a ring; %s" % (rings, loops, why))
    test.assertEqual(rings, loops, "loops with a ring, though one of a loop's size can be had now")


def io_uring_instances(pid):
    """How many io_uring instances process `pid` has open."""
    count = 0
    fd_dir = "/proc/%d/fd" % pid
    for name in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, name)) == RING_LINK:
                count += 1
        except OSError:  # closed in the meantime
            pass
    return count


def network_namespace_problem():
    """Why no private network namespace can be made here, or None when one can."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return "needs unshare (util-linux) and ip (iproute2)"
    try:
        r = subprocess.run(["unshare", "-n", "--", "ip", "link", "set", "lo", "up"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=WAIT)
    except subprocess.TimeoutExpired:
        return "unshare -n did not finish"
    if r.returncode != 0:
        return "cannot make a network namespace: " + (r.stderr.strip() or "exit %d" % r.returncode)
    return None


def enter_private_network(prefix=()):
    """Re-runs the running test script under `unshare -n` once (started through `prefix`, when given),
    then brings up loopback inside the new namespace."""
    if os.environ.get(NETNS_MARK) != "1":
        env = dict(os.environ, **{NETNS_MARK: "1"})
        script = os.path.abspath(sys.modules["__main__"].__file__)
        argv = list(prefix) + ["unshare", "-n", "--", sys.executable, script] + sys.argv[1:]
        os.execvpe(argv[0], argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=WAIT)


def child_env(**extra):
    """This process's environment with `extra` set, less the mark that only the re-run script needs."""
    env = dict(os.environ, **extra)
    env.pop(NETNS_MARK, None)
    return env


def spawn(argv, env=None, **kw):
    """Starts `argv` with no stdin and its stdout and stderr on pipes (in child_env() unless `env` is given)."""
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=child_env() if env is None else env, **kw)


def read_until(fd, deadline, want):
    """Reads from `fd` until `want(data)` holds, the stream ends or the deadline passes; a deadline in the
    past reads only what is there already."""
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


def read_stdout(proc, size, timeout=WAIT):
    """Reads `size` bytes of the child's stdout, or what came before its end or the time-out."""
    return read_until(proc.stdout.fileno(), time.monotonic() + timeout, lambda d: len(d) >= size)


def connect(proc=None, host="127.0.0.1"):
    """Connects until the server accepts (it listens just after its start line), within the bound; fails
    at once when `proc` is given and has ended."""
    deadline = time.monotonic() + WAIT
    while True:
        if proc is not None and proc.poll() is not None:
            raise AssertionError("server exited with status %d" % proc.returncode)
        try:
            return socket.create_connection((host, PORT), timeout=WAIT)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def wait_listening(proc=None, host="127.0.0.1"):
    """Returns once the server accepts a connection (see connect)."""
    connect(proc, host).close()


def assert_serving(test, proc, expected=STARTED):
    """Checks the start-up lines as they appear on stdout, then waits until the server accepts."""
    test.assertEqual(read_stdout(proc, len(expected)), expected)
    wait_listening(proc)


def read_to_end(sock):
    """Everything `sock` receives up to the end of stream."""
    out = bytearray()
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return bytes(out)
        out.extend(chunk)


def exchange(request):
    """Sends `request` once the server accepts, and reads until the server closes."""
    with connect() as s:
        s.sendall(request)
        return read_to_end(s)


# Exchanges on fresh connections: (name, request bytes). The client shuts its sending side after the
# request, so that a connection the server keeps ends after its answers.
EXCHANGES = [
    ("GET", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("HEAD", b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("pipelined pair", b"GET / HTTP/1.1\r\nHost: x\r\n\r\nHEAD /x HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("GET /x", b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
    ("HTTP/1.0 GET", b"GET /a/b?c=d HTTP/1.0\r\n\r\n"),
    ("POST with a body", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"),
    ("malformed request line", b"G@T / HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("no Host", b"GET / HTTP/1.1\r\n\r\n"),
]


def mask_dates(response):
    """The response with every Date value replaced by a fixed mark, after checking their form."""
    text, n = re.subn(rb"\r\nDate: " + DATE_RE + rb"\r\n", b"\r\nDate: <date>\r\n", response)
    assert n == response.count(b"\r\nDate: "), response[:300]
    return text


def exchange_to_end(request):
    """Sends `request` on a new connection, shuts the sending side, and reads until the server closes."""
    with connect() as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        return read_to_end(s)


def exchanges_served():
    """What the running server answers to each of EXCHANGES, Date values masked, by name."""
    return {name: mask_dates(exchange_to_end(request)) for name, request in EXCHANGES}


def stop(proc):
    """Kills the child and collects it with the rest of its output."""
    proc.kill()
    proc.communicate(timeout=WAIT)


def masked(response):
    """Replaces the one Date value with a fixed mark, after checking its form."""
    text, n = re.subn(rb"\r\nDate: " + DATE_RE + rb"\r\n", b"\r\nDate: <date>\r\n", response)
    assert n == 1, response[:300]
    return text


def main(take_args, why_root="it runs the server in a private network namespace on port %d",
         usage="/path/to/hellod [unittest options]", tools=()):
    """Checks the arguments, root, network namespaces and `tools` (skipping the script without them),
    moves into a private network namespace (under without-io-uring with HELLOD_E2E_ENGINE=epoll), hands
    the absolute path of the binary and the rest of argv to `take_args` (which removes what it uses), and
    runs the tests. A run without a failure in which tests were skipped for want of rings (assert_rings) ends
    as skipped."""
    if len(sys.argv) < 2:
        sys.exit("usage: %s %s" % (sys.argv[0], usage))
    if os.geteuid() != 0:
        skip_all("needs root: " + why_root % PORT)
    engine = forced_engine()
    prefix = []
    if os.environ.get(NETNS_MARK) != "1":
        require_tools(*tools)
        problem = network_namespace_problem()
        if problem:
            skip_all(problem)
        if engine == "epoll":
            prefix = [without_io_uring(sys.argv[1])]
    elif engine == "epoll" and io_uring_setup_refusal() is None:
        sys.exit("%s=epoll, yet io_uring_setup works in the re-run script" % ENGINE_SWITCH)
    enter_private_network(prefix)
    binary = os.path.abspath(sys.argv.pop(1))
    take_args(binary, sys.argv)
    result = unittest.main(module="__main__", verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if RINGS_OUT_OF_REACH:
        skip_all("; ".join(sorted(set(RINGS_OUT_OF_REACH))))
