// Tests of the without-io-uring helper (tools/without_io_uring.cpp): the program it runs gets ENOSYS from
// io_uring_setup, io_uring_enter and io_uring_register, and every other call as before; the program gets its
// arguments as given and its exit status comes back.
//
// The calls are checked from inside: the with_filter tests start this test program again through the
// helper, running only the io_uring_probe test with PROBE_MARK set, which then expects the filter. Run
// directly, without the mark, the same probe is the control: the calls reach the kernel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* HELPER = WITHOUT_IO_URING_PATH;
constexpr const char* PROBE_MARK = "HELLOD_PROBE_UNDER_FILTER";
constexpr const char* PROBE_FILTER = "--gtest_filter=io_uring_probe.*";

// The errno of a call that failed, 0 for one that succeeded (a descriptor it returned is closed).
int error_of(long result) {
  if (result >= 0) {
    close(static_cast<int>(result));
    return 0;
  }
  return errno;
}

int setup_error() {
  io_uring_params params{};
  return error_of(syscall(__NR_io_uring_setup, 1, &params));
}

int enter_error() { return error_of(syscall(__NR_io_uring_enter, -1, 0, 0, 0, nullptr, 0)); }

int register_error() { return error_of(syscall(__NR_io_uring_register, -1, 0, nullptr, 0)); }

// The calls numbered just below and just above the three: the filter must leave them alone. Both are given
// a descriptor that is not open.
int neighbour_errors() {
  const int below = error_of(syscall(__NR_io_uring_setup - 1, -1, 0, nullptr, 0));  // pidfd_send_signal
  const int above = error_of(syscall(__NR_io_uring_register + 1, -1, "", 0));       // open_tree
  return below * 1000 + above;
}

// io_uring_enter through the 32-bit system call table (int $0x80), in a child, as its exit code: 0 for
// ENOSYS, 1 for EBADF, 2 for anything else; -SIGSEGV where the kernel runs no 32-bit calls, -SIGSYS when
// the filter ends the process.
int compat_enter_outcome() {
#if defined(__x86_64__)
  const pid_t pid = fork();
  if (pid == 0) {
    long result = 426;  // io_uring_enter in the i386 table
    asm volatile("int $0x80"
                 : "+a"(result)
                 : "b"(-1), "c"(0), "d"(0), "S"(0), "D"(0)
                 : "memory", "r8", "r9", "r10", "r11");
    _exit(result == -ENOSYS ? 0 : result == -EBADF ? 1 : 2);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
#else
  return -SIGSEGV;
#endif
}

std::string status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "";
}

// The calls a server makes besides io_uring's, which must work as always.
void expect_other_calls_work() {
  EXPECT_EQ(getpid(), static_cast<pid_t>(syscall(SYS_getpid)));
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0) << std::strerror(errno);
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epoll_fd, 0) << std::strerror(errno);
  epoll_event event{};
  event.events = EPOLLIN;
  EXPECT_EQ(epoll_ctl(epoll_fd, EPOLL_CTL_ADD, pipe_fds[0], &event), 0) << std::strerror(errno);
  EXPECT_EQ(write(pipe_fds[1], "x", 1), 1);
  EXPECT_EQ(epoll_wait(epoll_fd, &event, 1, 1000), 1);
  char byte = 0;
  EXPECT_EQ(read(pipe_fds[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  close(epoll_fd);
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  EXPECT_EQ(listen(listener, 1), 0) << std::strerror(errno);
  close(listener);
}

TEST(io_uring_probe, calls_answer_as_the_filter_says) {
  const char* mark = std::getenv(PROBE_MARK);
  if (mark != nullptr && std::string(mark) == "1") {
    EXPECT_EQ(setup_error(), ENOSYS);
    EXPECT_EQ(enter_error(), ENOSYS);
    EXPECT_EQ(register_error(), ENOSYS);
    EXPECT_EQ(status_field("NoNewPrivs"), "1");
    EXPECT_EQ(status_field("Seccomp"), "2");
    const int compat = compat_enter_outcome();
    EXPECT_TRUE(compat == 0 || compat == -SIGSEGV) << "outcome " << compat;
    // A child inherits the filter.
    const pid_t pid = fork();
    if (pid == 0) _exit(setup_error() == ENOSYS ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expect_other_calls_work();
    // For the parent to compare with what the same calls give it.
    std::printf("probe: neighbours %d compat %d\n", neighbour_errors(), compat);
    return;
  }
  if (enter_error() == ENOSYS)
    GTEST_SKIP() << "io_uring is missing here (kernel or a filter around this test)";
  EXPECT_EQ(enter_error(), EBADF);
  // What registering on no ring gives depends on the kernel's version (EBADF, or EINVAL where some
  // registrations need no ring); and setting up is allowed, or refused by the kernel's settings
  // (io_uring_disabled, memory limits). Neither is missing.
  EXPECT_NE(register_error(), ENOSYS);
  EXPECT_NE(setup_error(), ENOSYS);
  expect_other_calls_work();
}

struct outcome {
  int status;          // the exit status, or -signo for a child ended by a signal
  std::string output;  // standard output and standard error together
};

// Runs argv to its end with `extra_env` added to this environment.
outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    execve(args[0], args.data(), env.data());
    _exit(99);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), text};
}

std::string this_program() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Runs the probe through `prefix` (the helper, once or more) and checks that it passed, and that the calls
// next to the three answered it as they answer here.
void expect_probe_passes_under(const std::vector<std::string>& prefix) {
  std::vector<std::string> argv(prefix);
  argv.push_back(this_program());
  argv.push_back(PROBE_FILTER);
  const outcome o = run(argv, {std::string(PROBE_MARK) + "=1"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("[  PASSED  ] 1 test."), std::string::npos) << o.output;
  EXPECT_EQ(o.output.find("SKIPPED"), std::string::npos) << o.output;
  int neighbours = -1, compat = 0;
  const std::size_t at = o.output.find("probe: neighbours ");
  ASSERT_NE(at, std::string::npos) << o.output;
  ASSERT_EQ(std::sscanf(o.output.c_str() + at, "probe: neighbours %d compat %d", &neighbours, &compat), 2);
  EXPECT_EQ(neighbours, neighbour_errors());
  // Where this kernel runs 32-bit calls, the filter refuses the same three there too.
  EXPECT_EQ(compat == -SIGSEGV, compat_enter_outcome() == -SIGSEGV);
}

TEST(with_filter, io_uring_calls_fail_with_enosys_and_others_work) { expect_probe_passes_under({HELPER}); }

TEST(with_filter, holds_when_the_helper_runs_under_itself) { expect_probe_passes_under({HELPER, HELPER}); }

TEST(with_filter, program_gets_its_arguments_and_its_status_comes_back) {
  const outcome o = run({HELPER, "sh", "-c", "printf '%s|' \"$@\"; exit 7", "sh", "a b", "", "c"});
  EXPECT_EQ(o.status, 7);
  EXPECT_EQ(o.output, "a b||c|");
  EXPECT_EQ(run({HELPER, "true"}).status, 0);
}

TEST(with_filter, says_why_a_program_cannot_run) {
  outcome o = run({HELPER});
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(o.output, "usage: without-io-uring PROGRAM [ARGS...]\n");
  o = run({HELPER, "/nonexistent/program"});
  EXPECT_EQ(o.status, 127);
  EXPECT_EQ(o.output, "without-io-uring: /nonexistent/program: No such file or directory\n");
  o = run({HELPER, "/dev/null"});
  EXPECT_EQ(o.status, 126);
  EXPECT_EQ(o.output, "without-io-uring: /dev/null: Permission denied\n");
}

}  // namespace
