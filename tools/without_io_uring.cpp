// without-io-uring: runs a program with io_uring out of its reach, as on a kernel built without it.
//
//   without-io-uring PROGRAM [ARGS...]
//
// It installs a seccomp filter under which io_uring_setup, io_uring_enter and io_uring_register fail with
// ENOSYS and every other system call passes untouched, then execs PROGRAM (looked up in PATH like a shell
// does) with ARGS. The filter holds for the program and everything it starts, and cannot be lifted, so a
// server run this way takes the path it takes where io_uring is missing. The tests and bench/load use it to
// run hellod on epoll on a kernel that offers io_uring.
//
// Exit status: PROGRAM's own once it runs; 125 for a usage error or when the filter cannot be installed,
// 126 when PROGRAM cannot be executed, 127 when it is not found.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The architectures whose system calls the filter looks at: the build's own, and the 32-bit one the same
// kernel also runs (a 32-bit program started from here). The three calls have the same numbers, 425 to 427,
// in all these tables.
#if defined(__x86_64__)
constexpr unsigned int ARCHES[] = {AUDIT_ARCH_X86_64, AUDIT_ARCH_I386};
// x32 programs use the x86_64 tables with this bit set in the number.
constexpr unsigned int NUMBER_MASK = ~0x40000000u;
#elif defined(__aarch64__)
constexpr unsigned int ARCHES[] = {AUDIT_ARCH_AARCH64, AUDIT_ARCH_ARM};
constexpr unsigned int NUMBER_MASK = ~0u;
#else
#error "without-io-uring knows the system call tables of x86_64 and aarch64 only"
#endif

constexpr unsigned int FIRST = __NR_io_uring_setup;
constexpr unsigned int LAST = __NR_io_uring_register;
static_assert(__NR_io_uring_enter == FIRST + 1 && LAST == FIRST + 2, "the three calls are numbered in a row");

constexpr int STATUS_OWN_FAILURE = 125;
constexpr int STATUS_CANNOT_EXECUTE = 126;
constexpr int STATUS_NOT_FOUND = 127;

sock_filter statement(unsigned short code, unsigned int k) { return sock_filter{code, 0, 0, k}; }

sock_filter jump(unsigned short code, unsigned int k, unsigned char if_true, unsigned char if_false) {
  return sock_filter{code, if_true, if_false, k};
}

// The filter: a call of an architecture not listed ends the process (its numbers could mean anything);
// a call numbered FIRST to LAST gets ENOSYS; everything else is allowed.
std::vector<sock_filter> io_uring_filter() {
  std::vector<sock_filter> f;
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  constexpr std::size_t arch_count = sizeof ARCHES / sizeof ARCHES[0];
  for (std::size_t i = 0; i < arch_count; ++i) {
    // A match skips the remaining comparisons and the kill below them.
    auto skip = static_cast<unsigned char>(arch_count - i);
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, ARCHES[i], skip, 0));
  }
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  f.push_back(statement(BPF_ALU | BPF_AND | BPF_K, NUMBER_MASK));
  f.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, FIRST, 0, 2));  // below FIRST: allow
  f.push_back(jump(BPF_JMP | BPF_JGT | BPF_K, LAST, 1, 0));   // above LAST: allow
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

int fail(const char* what) {
  std::fprintf(stderr, "without-io-uring: %s: %s\n", what, std::strerror(errno));
  return STATUS_OWN_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: without-io-uring PROGRAM [ARGS...]\n");
    return STATUS_OWN_FAILURE;
  }
  // Without this, only a process holding CAP_SYS_ADMIN may install a filter; with it, any may, and nothing
  // it execs can gain privileges (set-user-ID bits and file capabilities have no effect).
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return fail("prctl(PR_SET_NO_NEW_PRIVS)");
  }
  std::vector<sock_filter> filter = io_uring_filter();
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    return fail("seccomp(SECCOMP_SET_MODE_FILTER)");
  }
  execvp(argv[1], argv + 1);
  int error = errno;
  std::fprintf(stderr, "without-io-uring: %s: %s\n", argv[1], std::strerror(error));
  return error == ENOENT ? STATUS_NOT_FOUND : STATUS_CANNOT_EXECUTE;
}
