#include "platform/net_linger.h"

#include "platform/event_set.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform {

void DrainBeforeClose(SocketHandle s, int timeoutMs, std::size_t maxBytes) {
  if (s < 0) return;
  const int fd = static_cast<int>(s);
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char sink[16384];
  std::size_t drained = 0;
  while (drained < maxBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    drained += static_cast<std::size_t>(n);
  }
}

namespace {

// A look at the socket's next byte without taking it or waiting: 1, 0 at the peer's end,
// -1 with errno (EAGAIN: nothing yet).
ssize_t PeekByte(SocketHandle s) {
  char byte;
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(s), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool NothingYet() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

bool InputWaiting(SocketHandle s) {
  const ssize_t n = PeekByte(s);
  return n > 0 || (n < 0 && !NothingYet());
}

// For the event set: the peer's end, and a failure the reader will see, count as input.
bool InputOrEndWaiting(SocketHandle s) { return PeekByte(s) >= 0 || !NothingYet(); }

bool IsPassingAcceptError(int code) {
  switch (code) {
    case EINTR: case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool IsNoConnectionWaiting(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

bool IsResourceShortage(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

namespace {

// Descriptors the process's table is made ready for at start: as many connections as the
// socket registry holds, with room for the logs and CGI pipes.
constexpr rlim_t kPreparedDescriptors = 32768;

// The system grows a process's table of descriptors as they are opened, and each growth
// waits until every core has passed a quiet point, which under a burst of connections,
// with hundreds of runnable threads, takes a long time while the accepting thread waits.
// Grown once here, before any connection, the table never needs to grow for them.
void PrepareDescriptorTable(rlim_t limit) {
  if (limit < 2) return;
  const rlim_t highest = (limit < kPreparedDescriptors ? limit : kPreparedDescriptors) - 1;
  const int any = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (any < 0) return;
  const int high = fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(highest));
  if (high >= 0) close(high);
  close(any);
}

}  // namespace

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  PrepareDescriptorTable(limit.rlim_cur);
}

}  // namespace platform
