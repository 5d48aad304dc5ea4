// Process-wide set-up made once at the start of main(): the open-file and locked-memory limits, and how the
// process ends on SIGTERM and SIGINT when it is a container's only process (PID 1).
#pragma once

namespace process {

// Raises the soft RLIMIT_NOFILE to the hard limit, so the number of open connections is bounded only by the
// system; a failure leaves the limit as it was and is not reported.
void raise_open_file_limit();

// Raises the soft RLIMIT_MEMLOCK to the hard limit. Kernels before 5.12 charge each loop's io_uring
// instance to it for a process without CAP_IPC_LOCK, and where the rings do not fit the server runs on
// epoll; later ones charge the rings to the memory cgroup. A failure leaves the limit as it was and is
// not reported.
void raise_locked_memory_limit();

// When this process is PID 1, makes SIGTERM and SIGINT end it at once with exit status 128 + the signal
// number; elsewhere changes nothing, so both keep their default action. Call before any thread starts.
void end_on_signals_when_pid1();

}  // namespace process
