// Linux: clone with CLONE_VM | CLONE_VFORK, as the C library's own spawn does, without its
// costs per start (a stack mapped and unmapped, the action of every signal set, the
// descriptor limit read seven times): the child's stack is a block of the caller's, and it
// sets back only the signals that are not at their default action.
#include "platform/posix/child_start.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The C library's clone itself. ThreadSanitizer wraps "clone" with its after-fork code,
// which would run in a child that shares the server's memory and undo the sanitizer's
// record of the server's threads.
extern "C" int __clone(int (*entry)(void*), void* stack, int flags, void* argument, ...);

namespace platform::posix {

namespace {

// The child's one function and the system-call stub need far less.
constexpr std::size_t kChildStackSize = 8 * 1024;

constexpr int kHighestSignal = 64;

// The kernel's form of a signal action; all zero is the default action (SIG_DFL) with no
// flags and an empty mask, whatever the field order of the machine.
struct KernelSignalAction {
  unsigned long Words[4] = {};
};

// The child runs on a stack the sanitizers know nothing of and shares the server's memory:
// its code carries no sanitizer checks, and it calls nothing but the system-call stub.
#define TORVID_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// Tries the programs in order as the C library's path search does: a program that is
// missing (or denied) lets the next one be tried; any other failure ends the search.
TORVID_CHILD_CODE int ExecuteFirst(const ChildStart& start) {
  int failure = ENOENT;
  bool denied = false;
  for (std::size_t i = 0; i < start.ProgramCount; ++i) {
    syscall(SYS_execve, start.Programs[i], start.Arguments, start.Environment);
    failure = errno;
    if (failure == EACCES) denied = true;
    else if (failure != ENOENT && failure != ENOTDIR && failure != ESTALE && failure != ENODEV &&
             failure != ETIMEDOUT)
      return failure;
  }
  return denied ? EACCES : failure;
}

TORVID_CHILD_CODE int RunChild(void* argument) {
  ChildStart& start = *static_cast<ChildStart*>(argument);
  const KernelSignalAction byDefault;
  for (int signal = 1; signal <= kHighestSignal; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP && ((start.ResetSignals >> (signal - 1)) & 1))
      syscall(SYS_rt_sigaction, signal, &byDefault, nullptr, sizeof(std::uint64_t));
  int failure = 0;
  // A group of its own lets a run that is killed take its background processes with it.
  if (syscall(SYS_setpgid, 0, 0) != 0 || syscall(SYS_dup3, start.Input, 0, 0) < 0 ||
      syscall(SYS_dup3, start.Output, 1, 0) < 0 || syscall(SYS_dup3, start.Error, 2, 0) < 0 ||
      (start.Folder != nullptr && syscall(SYS_chdir, start.Folder) != 0)) {
    failure = errno;
  } else {
#ifdef SYS_close_range
    // Belt and braces: even a descriptor opened without close-on-exec stays behind (the
    // call is missing before Linux 5.9, where close-on-exec alone keeps them).
    syscall(SYS_close_range, 3u, ~0u, 0u);
#endif
    const std::uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    failure = ExecuteFirst(start);
  }
  start.Failure = failure;
  syscall(SYS_exit_group, 127);
  return 127;
}

// Reads a hexadecimal field of /proc's status text ("SigIgn:\t0000000000001000").
bool HexField(const char* text, const char* name, std::uint64_t& value) {
  const char* at = std::strstr(text, name);
  if (at == nullptr) return false;
  char* end = nullptr;
  value = std::strtoull(at + std::strlen(name), &end, 16);
  return end != at + std::strlen(name);
}

}  // namespace

std::uint64_t SignalsNotAtDefault() {
  // Opened once; read again for every start, so that an action changed in between counts.
  static const int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (status < 0) return ~std::uint64_t{0};
  char text[4096];
  const ssize_t n = pread(status, text, sizeof text - 1, 0);
  if (n <= 0) return ~std::uint64_t{0};
  text[n] = '\0';
  std::uint64_t ignored = 0, caught = 0;
  if (!HexField(text, "\nSigIgn:", ignored) || !HexField(text, "\nSigCgt:", caught))
    return ~std::uint64_t{0};
  return ignored | caught;
}

pid_t StartChild(ChildStart& start, int& pidfd) {
  alignas(16) char stack[kChildStackSize];
  // While the child shares the server's memory no handler of the server may run in it:
  // every signal waits until the child has set its inherited actions back and become the
  // program (which starts with no signal blocked).
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof all);
  start.Failure = 0;
  pidfd = -1;
  const int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  pid_t pid = __clone(RunChild, stack + sizeof stack, flags | CLONE_PIDFD, &start, &pidfd,
                      nullptr, nullptr);
  if (pid < 0 && errno == EINVAL) {  // before Linux 5.2: no descriptor from clone
    pidfd = -1;
    pid = __clone(RunChild, stack + sizeof stack, flags, &start);
  }
  const int cloneError = errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
  if (pid < 0) {
    errno = cloneError;
    return -1;
  }
  if (start.Failure != 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) close(pidfd);
    pidfd = -1;
    errno = start.Failure;
    return -1;
  }
  // Called through syscall: some C libraries declare pidfd_open without C linkage. -1
  // where the kernel has none; the waits then look in steps.
  if (pidfd < 0) pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return pid;
}

}  // namespace platform::posix
