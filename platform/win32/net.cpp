// IPv4 and IPv6 TCP sockets over Windows Sockets, started as version 1.1. Error codes are
// WSAGetLastError values. No socket is inheritable: a CGI child receives only its three
// standard handles.
#include "platform/net.h"
#include "platform/socket_address.h"

// winsock2.h before windows.h: windows.h would bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <vector>

namespace platform {

namespace {

SOCKET ToSocket(SocketHandle s) { return static_cast<SOCKET>(s); }

SocketHandle FromSocket(SOCKET s) {
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

// A socket is inheritable when created; the server keeps every socket to itself.
SocketHandle NotInherited(SOCKET s) {
  if (s != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return FromSocket(s);
}

int Clamp(std::size_t count) {
  constexpr std::size_t kLargest = 1u << 30;
  return static_cast<int>(count < kLargest ? count : kLargest);
}

}  // namespace

int NetStartup() {
  // Version 1.1 offers everything the server uses: stream sockets, bind, listen, accept,
  // send, receive, shutdown and close.
  WSADATA data;
  return WSAStartup(MAKEWORD(1, 1), &data);
}

void NetCleanup() { WSACleanup(); }

int LastNetError() { return WSAGetLastError(); }

SocketHandle CreateTcpSocket(bool ipv6) {
  return NotInherited(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

bool BindSocket(SocketHandle s, const IpAddress& address, std::uint16_t port) {
  // No SO_REUSEADDR: Windows binds again over connections left in TIME_WAIT by itself,
  // and a second listener can share the port only by setting it, which no server of ours
  // does (it would let two servers split one port's connections).
  // Dual stack: Windows makes an IPv6 socket IPv6 only unless told otherwise.
  if (address.IsV6) {
    const DWORD off = 0;
    setsockopt(ToSocket(s), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  sockaddr_storage bound;
  const int length = ToSockaddr(address, port, bound);
  return bind(ToSocket(s), reinterpret_cast<const sockaddr*>(&bound), length) == 0;
}

int MaxListenBacklog() {
  // SOMAXCONN asks Windows for the provider's own maximum.
  return SOMAXCONN;
}

bool ListenSocket(SocketHandle s, int backlog) { return listen(ToSocket(s), backlog) == 0; }

std::uint16_t BoundPort(SocketHandle s) {
  sockaddr_storage address;
  int length = sizeof address;
  if (getsockname(ToSocket(s), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return PortOf(address);
}

SocketHandle AcceptSocket(SocketHandle listener, IpAddress& address, std::uint32_t& portNetOrder) {
  sockaddr_storage peer;
  std::memset(&peer, 0, sizeof peer);
  int length = sizeof peer;
  const SOCKET s = accept(ToSocket(listener), reinterpret_cast<sockaddr*>(&peer), &length);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // A connection accepted from a listening socket that does not wait inherits that mode
  // on Windows: the connection's sends and receives wait.
  u_long nonBlocking = 0;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  FromSockaddr(peer, address, portNetOrder);
  // The listening socket's TCP_NODELAY is given to the connection, as POSIX systems do by
  // themselves.
  BOOL noDelay = FALSE;
  int size = sizeof noDelay;
  if (getsockopt(ToSocket(listener), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay),
                 &size) == 0 &&
      noDelay)
    SetNoDelay(static_cast<SocketHandle>(s));
  return NotInherited(s);
}

bool AcceptWithoutWaiting(SocketHandle listener) {
  u_long nonBlocking = 1;
  return ioctlsocket(ToSocket(listener), FIONBIO, &nonBlocking) == 0;
}

void WaitForConnection(SocketHandle listener) {
  // The connection InterruptListener makes to the socket ends the wait as well.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(ToSocket(listener), &readable);
  select(0, &readable, nullptr, nullptr, nullptr);
}

std::int64_t SendBytes(SocketHandle s, const void* data, std::size_t count, bool) {
  // Windows raises no signal when the peer has gone: the send fails with a code. Its
  // sends are not held back for what follows.
  const int n = send(ToSocket(s), static_cast<const char*>(data), Clamp(count), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

std::int64_t ReceiveBytes(SocketHandle s, void* buffer, std::size_t size) {
  const int n = recv(ToSocket(s), static_cast<char*>(buffer), Clamp(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

namespace {

// Whether the socket is readable (input, the peer's end or a failure) or writable now.
bool ReadyNow(SOCKET s, bool forWriting) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(s, &ready);
  timeval none{0, 0};
  return select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, nullptr, &none) > 0;
}

}  // namespace

// Windows Sockets 1.1 has no flag for a call that does not wait: the socket is asked first.
std::int64_t SendBytesNow(SocketHandle s, const void* data, std::size_t count, bool more) {
  if (!ReadyNow(ToSocket(s), true)) {
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  return SendBytes(s, data, count, more);
}

std::int64_t ReceiveBytesNow(SocketHandle s, void* buffer, std::size_t size) {
  if (!ReadyNow(ToSocket(s), false)) {
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  return ReceiveBytes(s, buffer, size);
}

bool IsWouldBlock(int code) { return code == WSAEWOULDBLOCK; }

std::int64_t SendFileToSocket(SocketHandle s, FileHandle f, std::size_t count) {
  // Read and send (TransmitFile belongs to the Winsock 2 extensions). Bytes read but not
  // sent are given back to the file, so its position advances by what was sent.
  constexpr std::size_t kBlock = 65536;
  std::vector<char> buffer(count < kBlock ? count : kBlock);
  const std::int64_t read = ReadFile(f, buffer.data(), buffer.size());
  if (read <= 0) return read;
  std::int64_t sent = 0;
  while (sent < read) {
    const std::int64_t n = SendBytes(s, buffer.data() + sent, static_cast<std::size_t>(read - sent));
    if (n <= 0) break;
    sent += n;
  }
  if (sent < read) {
    const int error = WSAGetLastError();
    LARGE_INTEGER back;
    back.QuadPart = sent - read;
    SetFilePointerEx(reinterpret_cast<HANDLE>(f), back, nullptr, FILE_CURRENT);
    if (sent == 0) {
      WSASetLastError(error);
      return -1;
    }
  }
  return sent;
}

std::int64_t SendFileToSocketNow(SocketHandle s, FileHandle f, std::size_t count) {
  if (!ReadyNow(ToSocket(s), true)) {
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  return SendFileToSocket(s, f, count);
}

void ShutdownSocket(SocketHandle s) { shutdown(ToSocket(s), SD_BOTH); }

void InterruptListener(SocketHandle s) {
  // A shutdown does not wake a blocked accept on Windows, and closing the socket would
  // take the handle from its owner. A connection of our own does wake it: the accept
  // returns it, and the listener, which is stopping, closes it at once.
  sockaddr_storage address;
  int length = sizeof address;
  if (getsockname(ToSocket(s), reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  // Every local address: the loopback one of the socket's family reaches it.
  if (address.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) a.sin6_addr = in6addr_loopback;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    if (a.sin_addr.s_addr == htonl(INADDR_ANY)) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  const SOCKET wake = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (wake == INVALID_SOCKET) return;
  // Without waiting: a full backlog must not hold the stop up.
  u_long nonBlocking = 1;
  ioctlsocket(wake, FIONBIO, &nonBlocking);
  connect(wake, reinterpret_cast<const sockaddr*>(&address), length);
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(wake, &writable);
  timeval limit{1, 0};
  select(0, nullptr, &writable, nullptr, &limit);
  closesocket(wake);
}

bool CloseSocket(SocketHandle s) { return closesocket(ToSocket(s)) == 0; }

void SetNoDelay(SocketHandle s) {
  const BOOL on = TRUE;
  setsockopt(ToSocket(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool AllowSocketWaits(SocketHandle s, bool wait) {
  u_long nonBlocking = wait ? 0 : 1;
  return ioctlsocket(ToSocket(s), FIONBIO, &nonBlocking) == 0;
}

bool WaitForSocket(SocketHandle s, bool forWrite, int timeoutMs) {
  fd_set ready, broken;
  FD_ZERO(&ready);
  FD_ZERO(&broken);
  FD_SET(ToSocket(s), &ready);
  FD_SET(ToSocket(s), &broken);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int n = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &broken,
                       timeoutMs < 0 ? nullptr : &limit);
  return n != 0;
}

}  // namespace platform
