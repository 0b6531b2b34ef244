// Child processes over pipe2, a clone that shares the server's memory until the program
// runs (child_start.h), and a pidfd. Every descriptor of the server is close-on-exec, and
// the child closes whatever is above the three standard handles as well, so it holds
// nothing of the server but its own three pipe ends.
#include "platform/process.h"
#include "platform/posix/child_start.h"
#include "platform/posix/sigpipe_block.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
  // must see an ordinary blocking standard handle. A new pipe end has no other status
  // flag to keep, so the flags are set without reading them first.
  const int serverEnd = serverWrites ? fds[1] : fds[0];
  if (fcntl(serverEnd, F_SETFL, O_NONBLOCK) != 0) {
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
// bytes stay where they are; the pointers point into it (execve only reads them).
std::vector<char*> EnvironmentEntries(const std::string& block) {
  std::vector<char*> entries;
  std::size_t i = 0;
  while (i < block.size() && block[i] != '\0') {
    entries.push_back(const_cast<char*>(&block[i]));
    const std::size_t end = block.find('\0', i);
    if (end == std::string::npos) break;  // an unended last entry: the string's NUL ends it
    i = end + 1;
  }
  entries.push_back(nullptr);
  return entries;
}

// A standard handle must not already sit on 0, 1 or 2: the redirections would overwrite
// one another, and a copy onto itself would leave it close-on-exec. Such an end is moved
// up first; the copy is closed again after the start.
int AboveStandardHandles(PipeHandle end, std::vector<int>& copies) {
  int fd = static_cast<int>(end);
  if (fd >= 0 && fd <= 2) {
    fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) copies.push_back(fd);
  }
  return fd;
}

// The paths the child tries: a bare name in each folder of the server's search path, as
// the C library's path search goes (an empty folder is the current one); a relative path
// anchored at the server's current folder, since the child's folder is another one by the
// time the program is looked up.
std::vector<std::string> ProgramsToTry(const std::string& first) {
  if (first.find('/') != std::string::npos) return {AbsolutePath(first)};
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> programs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = folders.find(':', start);
    const std::string folder =
        folders.substr(start, colon == std::string::npos ? colon : colon - start);
    programs.push_back(folder.empty() ? first : folder + "/" + first);
    if (colon == std::string::npos) return programs;
    start = colon + 1;
  }
}

}  // namespace

namespace {

// What the child reads, kept by the server until the start is over: the child allocates
// nothing of its own.
struct ChildVectors {
  std::vector<std::string> Arguments, Programs;
  std::vector<char*> Argv, Envp;
  std::vector<const char*> ProgramPaths;
};

// False (ENOENT) for a command line that names no program.
bool PrepareVectors(const SpawnRequest& request, ChildVectors& v) {
  v.Arguments = SplitCommandLine(request.CommandLine);
  if (v.Arguments.empty() || v.Arguments[0].empty()) {
    errno = ENOENT;
    return false;
  }
  for (std::string& a : v.Arguments) v.Argv.push_back(a.data());
  v.Argv.push_back(nullptr);
  v.Envp = EnvironmentEntries(request.Environment);
  v.Programs = ProgramsToTry(v.Arguments[0]);
  for (const std::string& p : v.Programs) v.ProgramPaths.push_back(p.c_str());
  return true;
}

// The caller's record of a started child; without memory for it the child is killed and
// reaped, so that nothing runs that nobody waits for.
ChildProcess* RecordChild(pid_t pid, int pidfd) {
  auto* child = new (std::nothrow) ChildProcess;
  if (child == nullptr) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) close(pidfd);
    errno = ENOMEM;
    return nullptr;
  }
  child->pid = pid;
  child->pidfd = pidfd;
  return child;
}

}  // namespace

ChildProcess* SpawnProcess(const SpawnRequest& request) {
  ChildVectors v;
  if (!PrepareVectors(request, v)) return nullptr;
  posix::ChildStart start;
  start.Programs = v.ProgramPaths.data();
  start.ProgramCount = v.ProgramPaths.size();
  start.Arguments = v.Argv.data();
  start.Environment = v.Envp.data();
  start.Folder = request.Folder.empty() ? nullptr : request.Folder.c_str();
  std::vector<int> copies;
  start.Input = AboveStandardHandles(request.StandardInput, copies);
  start.Output = AboveStandardHandles(request.StandardOutput, copies);
  start.Error = AboveStandardHandles(request.StandardError, copies);
  // The server's blocked stop signals and any action it ignores or handles are no
  // business of the child.
  start.ResetSignals = posix::SignalsNotAtDefault();
  pid_t pid = -1;
  int pidfd = -1;
  if (start.Input >= 0 && start.Output >= 0 && start.Error >= 0)
    pid = posix::StartChild(start, pidfd);
  else
    errno = EBADF;
  const int error = errno;
  for (int fd : copies) close(fd);
  if (pid < 0) {
    errno = error;
    return nullptr;
  }
  return RecordChild(pid, pidfd);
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
  if (watchChild) {
    // A pidfd is readable once the child has ended; anything else it reports is checked.
    const short childEvents = child->pidfd >= 0 ? fds[n - 1].revents : 0;
    if ((childEvents & POLLIN) != 0) child->ended = true;
    else if (childEvents != 0 || child->pidfd < 0) child->ended = HasEnded(child);
  }
  return ready > 0 || (watchChild && child->ended);
}

bool ProcessHasEnded(const ChildProcess* child) { return child == nullptr || child->ended; }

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
