// systemd's notify protocol (one datagram per notice to $NOTIFY_SOCKET) and its socket
// activation (descriptors from 3 on, named by $LISTEN_PID and $LISTEN_FDS), without
// libsystemd.
#include "platform/service_manager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/socket_address.h"

namespace platform {

namespace {

constexpr int kFirstHandedDescriptor = 3;

// The address $NOTIFY_SOCKET names; false when it names none that fits.
bool NotifyAddress(sockaddr_un& address, socklen_t& length) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return false;
  const std::size_t size = std::strlen(name);
  if ((name[0] != '/' && name[0] != '@') || size < 2 || size >= sizeof address.sun_path) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, size);
  // An abstract name: its first byte is NUL, and its length is exact (no NUL after it).
  if (name[0] == '@') address.sun_path[0] = '\0';
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name[0] == '/' ? 1 : 0));
  return true;
}

// A decimal environment value; -1 when unset or not a number.
long NumberVariable(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  return errno != 0 || *end != '\0' || value < 0 ? -1 : value;
}

bool IsListeningStreamSocket(int fd) {
  int listening = 0, type = 0;
  socklen_t size = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) return false;
  size = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

void Warn(const std::string& what) { WriteConsoleLine("torvid: warning: " + what, true); }

}  // namespace

void NotifyServiceManager(const char* state) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!NotifyAddress(address, length)) return;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A manager that has gone is no fault of the server's: the notice is dropped.
  const ssize_t ignored = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&address), length);
  (void)ignored;
  close(fd);
}

SocketHandle TakeHandedListeningSocket(IpAddress& address, std::uint16_t& port) {
  const long pid = NumberVariable("LISTEN_PID");
  const long count = NumberVariable("LISTEN_FDS");
  if (pid != static_cast<long>(getpid()) || count < 1) return kInvalidSocket;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  const int fd = kFirstHandedDescriptor;
  if (count > 1) Warn("LISTEN_FDS hands over more than one socket; the first (descriptor 3) is used");
  sockaddr_storage bound;
  socklen_t size = sizeof bound;
  if (!IsListeningStreamSocket(fd) || getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
      (bound.ss_family != AF_INET && bound.ss_family != AF_INET6)) {
    Warn("descriptor 3, handed over by LISTEN_FDS, is not a listening TCP socket; binding one instead");
    return kInvalidSocket;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::uint32_t portNetOrder = 0;
  FromSockaddr(bound, address, portNetOrder);
  port = PortOf(bound);
  return fd;
}

}  // namespace platform
