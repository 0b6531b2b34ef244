// Child processes over pipe2, posix_spawn and waitid. Every descriptor of the server is
// close-on-exec, and the spawn closes whatever is above the three standard handles as
// well, so a child holds nothing of the server but its own three pipe ends.
#include "platform/process.h"
#include "platform/posix/sigpipe_block.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file.h"

extern char** environ;

namespace platform {

namespace {

long long NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int MsLeft(long long deadline) {
  const long long left = deadline - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the descriptor is ready for events or the deadline passes; true when ready
// (an error or hang-up counts as ready: the next call reports it).
bool PollUntil(int fd, short events, long long deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, MsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace

bool CreatePipe(PipeHandle& readEnd, PipeHandle& writeEnd, bool serverWrites) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // Only the server's end is non-blocking: the flag belongs to the open end, and a child
  // must see an ordinary blocking standard handle.
  const int serverEnd = serverWrites ? fds[1] : fds[0];
  const int flags = fcntl(serverEnd, F_GETFL);
  if (flags < 0 || fcntl(serverEnd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int saved = errno;
    close(fds[0]);
    close(fds[1]);
    errno = saved;
    return false;
  }
  readEnd = fds[0];
  writeEnd = fds[1];
  return true;
}

std::int64_t ReadPipe(PipeHandle readEnd, void* buffer, std::size_t size, int timeoutMs) {
  const int fd = static_cast<int>(readEnd);
  const long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    const ssize_t n = read(fd, buffer, size);
    if (n >= 0) return static_cast<std::int64_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!PollUntil(fd, POLLIN, deadline)) return kPipeTimedOut;
  }
}

std::int64_t WritePipe(PipeHandle writeEnd, const void* data, std::size_t count, int timeoutMs) {
  if (count == 0) return 0;
  const int fd = static_cast<int>(writeEnd);
  const long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    ssize_t n;
    int error;
    {
      posix::SigpipeBlock block;
      n = write(fd, data, count);
      error = errno;
    }
    if (n > 0) return static_cast<std::int64_t>(n);
    errno = error;
    if (n < 0 && error == EINTR) continue;
    if (n < 0 && error != EAGAIN && error != EWOULDBLOCK) return -1;
    if (!PollUntil(fd, POLLOUT, deadline)) return kPipeTimedOut;
  }
}

void ClosePipe(PipeHandle end) {
  if (end >= 0) close(static_cast<int>(end));
}

struct ChildProcess {
  pid_t pid = -1;
  int pidfd = -1;       // readable once the child has ended; -1 where the system has none
  bool ended = false;   // ended, not yet reaped: its pid (and group) cannot be reused
  bool reaped = false;
  int status = -1;
};

namespace {

// The environment block as the argument vector of entries that execve takes. The block's
// bytes stay where they are; the pointers point into it.
std::vector<char*> EnvironmentEntries(std::string& block) {
  std::vector<char*> entries;
  std::size_t i = 0;
  while (i < block.size() && block[i] != '\0') {
    entries.push_back(&block[i]);
    const std::size_t end = block.find('\0', i);
    if (end == std::string::npos) break;  // an unended last entry: the string's NUL ends it
    i = end + 1;
  }
  entries.push_back(nullptr);
  return entries;
}

// A standard handle must not already sit on 0, 1 or 2: the redirections would overwrite
// one another, and a dup2 onto itself would leave it close-on-exec. Such an end is moved
// up first; the copy is closed again after the spawn.
int AboveStandardHandles(PipeHandle end, std::vector<int>& copies) {
  int fd = static_cast<int>(end);
  if (fd >= 0 && fd <= 2) {
    fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) copies.push_back(fd);
  }
  return fd;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A group of its own lets a run that is killed take its background processes with it;
  // the server's blocked stop signals and ignored SIGPIPE are no business of the child.
  void PrepareAttributes() {
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
  }

  bool PrepareHandles(int in, int out, int err, const std::string& folder) {
    if (posix_spawn_file_actions_adddup2(&actions, in, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, out, 1) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, err, 2) != 0)
      return false;
    if (!folder.empty() && posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) != 0)
      return false;
    // Belt and braces: even a descriptor opened without close-on-exec stays behind.
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// The program to execute: a bare name is searched on the server's path by posix_spawnp; a
// relative path is anchored at the server's current folder, since the child's folder is
// another one by the time the program is looked up.
std::string ProgramToExecute(const std::string& first) {
  if (first.find('/') == std::string::npos) return first;
  return AbsolutePath(first);
}

}  // namespace

ChildProcess* SpawnProcess(const SpawnRequest& request) {
  std::vector<std::string> arguments = SplitCommandLine(request.CommandLine);
  if (arguments.empty() || arguments[0].empty()) {
    errno = ENOENT;
    return nullptr;
  }
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string environment = request.Environment;
  std::vector<char*> envp = EnvironmentEntries(environment);
  const std::string program = ProgramToExecute(arguments[0]);

  std::vector<int> copies;
  const int in = AboveStandardHandles(request.StandardInput, copies);
  const int out = AboveStandardHandles(request.StandardOutput, copies);
  const int err = AboveStandardHandles(request.StandardError, copies);

  SpawnSetup setup;
  setup.PrepareAttributes();
  int rc = EBADF;
  pid_t pid = -1;
  if (in >= 0 && out >= 0 && err >= 0) {
    rc = setup.PrepareHandles(in, out, err, request.Folder) ? 0 : errno;
    if (rc == 0)
      rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                        envp.data());
  }
  for (int fd : copies) close(fd);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  auto* child = new (std::nothrow) ChildProcess;
  if (child == nullptr) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = ENOMEM;
    return nullptr;
  }
  child->pid = pid;
  // Called through syscall: some C libraries declare pidfd_open without C linkage. -1 where
  // the kernel has none; the waits then look in steps.
  child->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return child;
}

namespace {

// Looks whether the child has ended without reaping it.
bool HasEnded(ChildProcess* child) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // ECHILD: somebody reaped it already (a server that ignores SIGCHLD); it is gone.
    if (errno == ECHILD) child->reaped = true;
    return errno != EINTR;
  }
  return info.si_pid == child->pid;
}

}  // namespace

bool WaitForPipes(PipeWait* waits, std::size_t count, ChildProcess* child, int timeoutMs) {
  constexpr std::size_t kMostEnds = 8;
  pollfd fds[kMostEnds + 1];
  std::size_t n = 0;
  for (std::size_t i = 0; i < count && n < kMostEnds; ++i) {
    waits[i].Ready = false;
    fds[n++] = pollfd{static_cast<int>(waits[i].Pipe),
                      static_cast<short>(waits[i].Write ? POLLOUT : POLLIN), 0};
  }
  const bool watchChild = child != nullptr && !child->ended;
  // Without a descriptor for the child, its end is seen by looking in short steps.
  if (watchChild && child->pidfd >= 0) fds[n++] = pollfd{child->pidfd, POLLIN, 0};
  if (watchChild && child->pidfd < 0 && timeoutMs > 10) timeoutMs = 10;
  int ready;
  do {
    ready = poll(fds, n, timeoutMs > 0 ? timeoutMs : 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    // Every end counts as ready: the calls on them report what failed.
    for (std::size_t i = 0; i < count; ++i) waits[i].Ready = true;
    return true;
  }
  for (std::size_t i = 0; i < count && i < kMostEnds; ++i) waits[i].Ready = fds[i].revents != 0;
  return ready > 0 || (watchChild && child->pidfd < 0 && HasEnded(child));
}

bool WaitForProcess(ChildProcess* child, int timeoutMs) {
  if (child == nullptr || child->ended) return true;
  const long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  if (child->pidfd >= 0) {
    PollUntil(child->pidfd, POLLIN, deadline);
  } else {
    // Without a descriptor to wait on, look in short steps.
    while (!HasEnded(child) && MsLeft(deadline) > 0) {
      const timespec step{0, 2 * 1000 * 1000};
      nanosleep(&step, nullptr);
    }
  }
  child->ended = HasEnded(child);
  return child->ended;
}

void TerminateProcess(ChildProcess* child) {
  if (child == nullptr || child->reaped) return;
  // Not reaped yet, so the pid still names this child and its group.
  kill(-child->pid, SIGKILL);
  kill(child->pid, SIGKILL);
}

int CloseProcess(ChildProcess* child) {
  if (child == nullptr) return -1;
  if (!child->reaped) {
    int wstatus = 0;
    pid_t r;
    do {
      r = waitpid(child->pid, &wstatus, 0);
    } while (r < 0 && errno == EINTR);
    if (r == child->pid) {
      if (WIFEXITED(wstatus)) child->status = WEXITSTATUS(wstatus);
      else if (WIFSIGNALED(wstatus)) child->status = 128 + WTERMSIG(wstatus);
    }
  }
  if (child->pidfd >= 0) close(child->pidfd);
  const int status = child->status;
  delete child;
  return status;
}

std::string ProcessEnvironmentBlock() {
  std::string block;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    block += *entry;
    block += '\0';
  }
  block += '\0';
  return block;
}

}  // namespace platform
