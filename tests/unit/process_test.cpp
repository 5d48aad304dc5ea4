// Tests of the process-wide start-up settings: the open-file and locked-memory limits and the PID 1 signal
// handlers.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "process/setup.hpp"

namespace {

// The limits raised at start-up, each with the call that raises it.
struct raised_limit {
  const char* name;
  int resource;
  void (*raise)();
};
constexpr raised_limit raised_limits[] = {
    {"RLIMIT_NOFILE", RLIMIT_NOFILE, process::raise_open_file_limit},
    {"RLIMIT_MEMLOCK", RLIMIT_MEMLOCK, process::raise_locked_memory_limit},
};

rlimit current(int resource) {
  rlimit limit{};
  EXPECT_EQ(getrlimit(resource, &limit), 0);
  return limit;
}

// Runs `body` in a child process and returns its exit code; a child killed by a signal gives -signo.
template <class F>
int in_child(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(raised_limits, soft_limit_rises_to_the_hard_one) {
  struct limits_case {
    rlim_t soft;
    rlim_t hard;
  };
  for (const raised_limit& l : raised_limits) {
    // A lowered hard limit can only be raised again by root, so every case runs in its own child. An
    // unlimited hard limit is the common one for locked memory where root or a unit sets it.
    for (limits_case c : {limits_case{32, 4096}, limits_case{100, 101}, limits_case{64, 64},
                          limits_case{65536, RLIM_INFINITY}}) {
      SCOPED_TRACE(std::string(l.name) + " " + std::to_string(c.soft) + "/" +
                   (c.hard == RLIM_INFINITY ? "unlimited" : std::to_string(c.hard)));
      // Without privilege the hard limit can only go down, so the cases stay below the one in force.
      const rlim_t hard = std::min(c.hard, current(l.resource).rlim_max);
      const rlim_t soft = std::min(c.soft, hard);
      const int code = in_child([l, soft, hard] {
        rlimit lowered{soft, hard};
        if (setrlimit(l.resource, &lowered) != 0) return 10;
        l.raise();
        rlimit after{};
        if (getrlimit(l.resource, &after) != 0) return 11;
        if (after.rlim_max != hard) return 12;
        return after.rlim_cur == hard ? 0 : 13;
      });
      EXPECT_EQ(code, 0);
    }
  }
}

TEST(raised_limits, raised_in_this_process) {
  for (const raised_limit& l : raised_limits) {
    SCOPED_TRACE(l.name);
    const rlimit before = current(l.resource);
    l.raise();
    const rlimit after = current(l.resource);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
  }
}

TEST(signals_outside_pid_1, default_actions_stay) {
  ASSERT_NE(getpid(), 1) << "this test expects to run as an ordinary process";
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    const int code = in_child([signo] {
      process::end_on_signals_when_pid1();
      struct sigaction current {};
      if (sigaction(signo, nullptr, &current) != 0) return 10;
      if (current.sa_handler != SIG_DFL) return 11;
      raise(signo);
      return 12;  // still alive: the default action did not end the process
    });
    EXPECT_EQ(code, -signo);  // killed by the signal itself, not an exit status
  }
}

// Result codes of the PID 1 child, beside the exit status it forwards.
constexpr int no_pid_namespace = 100;
constexpr int not_pid1 = 101;
constexpr int survived = 102;

// In a child: a new PID namespace whose first process (PID 1) optionally installs the handlers and sends
// itself `signo`. Returns the exit code of that PID 1 process, or one of the codes above.
int run_as_pid1(int signo, bool install) {
  return in_child([signo, install] {
    if (unshare(CLONE_NEWPID) != 0) return no_pid_namespace;
    const int code = in_child([signo, install] {
      if (getpid() != 1) return not_pid1;
      if (install) process::end_on_signals_when_pid1();
      kill(getpid(), signo);
      return survived;
    });
    return code < 0 ? 200 + (-code) : code;
  });
}

TEST(signals_as_pid_1, end_the_process_at_once) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    const int code = run_as_pid1(signo, true);
    if (code == no_pid_namespace) GTEST_SKIP() << "cannot make a PID namespace here (needs root)";
    EXPECT_EQ(code, 128 + signo);
  }
}

TEST(signals_as_pid_1, are_ignored_without_the_handlers) {
  // The kernel behaviour the handlers exist for: PID 1 drops a default-action signal and carries on.
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    const int code = run_as_pid1(signo, false);
    if (code == no_pid_namespace) GTEST_SKIP() << "cannot make a PID namespace here (needs root)";
    EXPECT_EQ(code, survived);
  }
}

TEST(signals_as_pid_1, a_blocked_signal_is_unblocked) {
  // A parent that blocked SIGTERM (some supervisors do) must not leave PID 1 deaf to it.
  const int code = in_child([] {
    if (unshare(CLONE_NEWPID) != 0) return no_pid_namespace;
    const int inner = in_child([] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      kill(getpid(), SIGTERM);  // pending while blocked
      process::end_on_signals_when_pid1();
      return survived;
    });
    return inner < 0 ? 200 + (-inner) : inner;
  });
  if (code == no_pid_namespace) GTEST_SKIP() << "cannot make a PID namespace here (needs root)";
  EXPECT_EQ(code, 128 + SIGTERM);
}

}  // namespace
