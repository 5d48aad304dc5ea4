// The PID 1 signal handlers and the limit raises; all run before any other thread exists.
#include "process/setup.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <initializer_list>

namespace process {

namespace {

// The end is immediate, as the default action would be elsewhere: no reply to open connections, no flushing,
// no destructors. _exit is async-signal-safe and ends every thread of the process. Re-raising the signal with
// SIG_DFL restored would not work here: the kernel drops a default-action signal sent to PID 1 from inside
// its own PID namespace, and raise() is such a signal. The status 128 + signo is what a shell reports for a
// process killed by that signal, and what container runtimes expect from a stopped server.
void end_at_once(int signo) { _exit(128 + signo); }

void install_ending_handler(int signo) {
  struct sigaction action {};
  action.sa_handler = end_at_once;
  sigfillset(&action.sa_mask);
  (void)sigaction(signo, &action, nullptr);
}

// A signal blocked in the mask inherited from the parent would stay pending for ever. Threads started later
// inherit this mask, so every one of them may take the signal.
void unblock(int signo) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Raising a soft limit as far as the hard one never needs privilege.
void raise_soft_limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(resource, &limit);
}

}  // namespace

// The kernel keeps the hard limit at or below fs.nr_open, so the raised soft limit is one the kernel
// accepts; the back-off on "too many open files" still covers the system-wide limit.
void raise_open_file_limit() { raise_soft_limit(RLIMIT_NOFILE); }

// The limit counts per user, across all of that user's processes, so a raised limit may still be used up
// by other processes of the same user, and rings that do not fit leave the server on epoll as before.
void raise_locked_memory_limit() { raise_soft_limit(RLIMIT_MEMLOCK); }

void end_on_signals_when_pid1() {
  // For PID 1 the kernel drops every signal whose action is the default, from inside the namespace or from
  // outside it; only SIGKILL and SIGSTOP sent from an ancestor namespace get through. Without a handler a
  // container's stop request or Ctrl-C would do nothing until the SIGKILL that usually follows.
  if (getpid() != 1) return;
  for (int signo : {SIGTERM, SIGINT}) {
    install_ending_handler(signo);
    unblock(signo);
  }
}

}  // namespace process
