// IPv4 and IPv6 TCP sockets over BSD sockets. Error codes are errno values.
#include "platform/net.h"
#include "platform/posix/sigpipe_block.h"
#include "platform/socket_address.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

int NetStartup() { return 0; }
void NetCleanup() {}

int LastNetError() { return errno; }

SocketHandle CreateTcpSocket(bool ipv6) {
  const int s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return s < 0 ? kInvalidSocket : s;
}

bool BindSocket(SocketHandle s, const IpAddress& address, std::uint16_t port) {
  // SO_REUSEADDR lets a restarted server bind over its old connections in TIME_WAIT;
  // SO_REUSEPORT is never set, so a second server on the same port still fails.
  const int on = 1, off = 0;
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Dual stack whatever the system's default (Linux takes it from a sysctl, Windows
  // defaults to IPv6 only): "::" then means every address of both families.
  if (address.IsV6) setsockopt(static_cast<int>(s), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_storage bound;
  const auto length = static_cast<socklen_t>(ToSockaddr(address, port, bound));
  return bind(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&bound), length) == 0;
}

bool ListenSocket(SocketHandle s, int backlog) {
  return listen(static_cast<int>(s), backlog) == 0;
}

namespace {

// The administrator's limit (Linux: net.core.somaxconn); 0 when it cannot be read.
int ConfiguredBacklogLimit() {
  const int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[16] = {};
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 && value <= 0x7FFFFFFF ? static_cast<int>(value) : 0;
}

}  // namespace

int MaxListenBacklog() {
  // A larger request is cut to the limit by the system; the header's constant is the
  // fallback where the limit is not published.
  const int configured = ConfiguredBacklogLimit();
  return configured > 0 ? configured : SOMAXCONN;
}

std::uint16_t BoundPort(SocketHandle s) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return PortOf(address);
}

SocketHandle AcceptSocket(SocketHandle listener, IpAddress& address, std::uint32_t& portNetOrder) {
  sockaddr_storage peer;
  int s;
  do {
    socklen_t length = sizeof peer;
    std::memset(&peer, 0, sizeof peer);
    // Never waiting in the system lets a file go out without waiting (sendfile has no flag
    // for it); the calls below that wait do so themselves, on the socket.
    s = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&peer), &length,
                SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return kInvalidSocket;
  // TCP_NODELAY comes with the connection from the listening socket: no call for it.
  FromSockaddr(peer, address, portNetOrder);
  return s;
}

bool AcceptWithoutWaiting(SocketHandle listener) {
  // The accepted connections do not inherit O_NONBLOCK on Linux: accept4 without
  // SOCK_NONBLOCK gives a blocking socket.
  const int fd = static_cast<int>(listener);
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void WaitForConnection(SocketHandle listener) {
  // Shutting the listening socket down (InterruptListener) ends the wait as well.
  pollfd p{static_cast<int>(listener), POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

namespace {

// Waits until the socket is ready for the call that would have waited (or broken, or shut
// down, which that call then reports); false when the wait itself failed.
bool AwaitSocket(SocketHandle s, short events) {
  const int saved = errno;
  pollfd p{static_cast<int>(s), events, 0};
  int n;
  do {
    n = poll(&p, 1, -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  errno = saved;
  return true;
}

}  // namespace

std::int64_t SendBytes(SocketHandle s, const void* data, std::size_t count, bool more) {
  ssize_t n;
  // MSG_NOSIGNAL: a peer that has gone gives EPIPE instead of a SIGPIPE that would end
  // the server.
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  do {
    n = send(static_cast<int>(s), data, count, flags);
  } while (n < 0 && (errno == EINTR || (IsWouldBlock(errno) && AwaitSocket(s, POLLOUT))));
  return static_cast<std::int64_t>(n);
}

std::int64_t SendBytesNow(SocketHandle s, const void* data, std::size_t count, bool more) {
  ssize_t n;
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  do {
    n = send(static_cast<int>(s), data, count, flags);
  } while (n < 0 && errno == EINTR);
  return static_cast<std::int64_t>(n);
}

namespace {

std::int64_t Receive(SocketHandle s, void* buffer, std::size_t size, int flags) {
  ssize_t n;
  do {
    n = recv(static_cast<int>(s), buffer, size, flags);
  } while (n < 0 && errno == EINTR);
  return static_cast<std::int64_t>(n);
}

}  // namespace

std::int64_t ReceiveBytes(SocketHandle s, void* buffer, std::size_t size) {
  std::int64_t n;
  do {
    n = Receive(s, buffer, size, 0);
  } while (n < 0 && IsWouldBlock(errno) && AwaitSocket(s, POLLIN));
  return n;
}

std::int64_t ReceiveBytesNow(SocketHandle s, void* buffer, std::size_t size) {
  return Receive(s, buffer, size, MSG_DONTWAIT);
}

bool IsWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

void ShutdownSocket(SocketHandle s) {
  shutdown(static_cast<int>(s), SHUT_RDWR);
}

void InterruptListener(SocketHandle s) {
  // On Linux, shutting down a listening socket makes a blocked accept return (EINVAL)
  // while leaving the descriptor valid for the owner to close.
  ShutdownSocket(s);
}

bool CloseSocket(SocketHandle s) {
  // No retry on EINTR: Linux has released the descriptor either way.
  return close(static_cast<int>(s)) == 0;
}

void SetNoDelay(SocketHandle s) {
  const int on = 1;
  setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool AllowSocketWaits(SocketHandle s, bool wait) {
  const int fd = static_cast<int>(s);
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, wait ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool WaitForSocket(SocketHandle s, bool forWrite, int timeoutMs) {
  pollfd p{static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int n;
  do {
    n = poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

namespace {

// One sendfile call, which never raises a SIGPIPE; fails with EAGAIN when the socket has
// no room for any of the bytes.
std::int64_t SendFileOnce(SocketHandle socket, FileHandle f, std::size_t count) {
  const int saved = errno;
  ssize_t n;
  int error;
  {
    posix::SigpipeBlock block;
    // A null offset makes sendfile read from, and advance, the file's own position.
    do {
      n = sendfile(static_cast<int>(socket), static_cast<int>(f), nullptr, count);
    } while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : saved;
  }
  errno = error;  // the signal clean-up must not hide the reason of a failure
  return static_cast<std::int64_t>(n);
}

}  // namespace

std::int64_t SendFileToSocket(SocketHandle socket, FileHandle f, std::size_t count) {
  std::int64_t n;
  do {
    n = SendFileOnce(socket, f, count);
  } while (n < 0 && IsWouldBlock(errno) && AwaitSocket(socket, POLLOUT));
  return n;
}

std::int64_t SendFileToSocketNow(SocketHandle socket, FileHandle f, std::size_t count) {
  return SendFileOnce(socket, f, count);
}

}  // namespace platform
