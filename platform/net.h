// TCP sockets over IPv4 and IPv6, as the server uses them. Error codes are the system's
// own (errno values on POSIX, Winsock codes on Windows); 0 means no error.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/file.h"

namespace platform {

using SocketHandle = std::intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

// An IPv4 or IPv6 address, its bytes in network order. No system address structure shows
// through, so every backend fills it alike.
struct IpAddress {
  bool IsV6 = false;
  std::array<std::uint8_t, 16> Bytes{};  // IPv4: the first four

  static IpAddress V4(std::uint32_t addressNetOrder) {
    IpAddress a;
    std::memcpy(a.Bytes.data(), &addressNetOrder, 4);
    return a;
  }
  // The IPv4 address in network byte order (the first four bytes as they lie in memory).
  std::uint32_t V4NetOrder() const {
    std::uint32_t n = 0;
    std::memcpy(&n, Bytes.data(), 4);
    return n;
  }
};

// The address an IPv6 text names ("::", "::1", "2001:db8::7", "::ffff:192.0.2.1"); false
// for anything else, brackets and zone suffixes included.
bool ParseIPv6(const std::string& text, IpAddress& address);
// The text form of an IPv6 address, as RFC 5952 writes it ("::1", "2001:db8::7").
std::string IPv6Text(const IpAddress& address);

// Networking start-up and clean-up (no-ops where the system needs none). 0 on success.
int NetStartup();
void NetCleanup();

// The system error code of the calling thread's last failed socket call.
int LastNetError();

// A new TCP socket, IPv6 or IPv4, not inherited by child processes; kInvalidSocket on
// failure.
SocketHandle CreateTcpSocket(bool ipv6 = false);

// Binds to the address (all zero = every local address of its family) and port (host
// order). The socket may bind again over connections left in TIME_WAIT, but never shares a
// port with another listening socket. An IPv6 socket takes IPv4 connections as well (their
// peers appear as IPv4-mapped addresses), on every system alike.
bool BindSocket(SocketHandle s, const IpAddress& address, std::uint16_t port);
bool ListenSocket(SocketHandle s, int backlog);
// The longest queue of not yet accepted connections the system allows a listening socket
// (its configured maximum where it has one): a shorter queue drops connections in a burst,
// and a client whose connection was dropped waits a second or more to try again.
int MaxListenBacklog();
// The port the socket is bound to, in host order (0 on failure).
std::uint16_t BoundPort(SocketHandle s);

// Accepts one connection (not inherited by child processes). address receives the peer's
// address; portNetOrder its port in network byte order, widened to 32 bits.
// kInvalidSocket on failure. The connection sends small segments at once when the
// listening socket was set so (SetNoDelay). SendBytes, ReceiveBytes and SendFileToSocket
// on it wait, and the calls named Now do not, also when the listening socket was set to
// accept without waiting, on every system alike.
SocketHandle AcceptSocket(SocketHandle listener, IpAddress& address, std::uint32_t& portNetOrder);
// Makes accepts on the listening socket return at once when no connection waits (failing
// with an error IsNoConnectionWaiting names); false when the system refuses.
bool AcceptWithoutWaiting(SocketHandle listener);
// Waits until a connection waits on the listening socket, or the socket is interrupted
// (InterruptListener) or broken: the accept that follows tells which.
void WaitForConnection(SocketHandle listener);

// One send call; never raises a signal when the peer has gone. -1 on failure. more: more
// bytes follow at once (a file after its head), so the system may hold these back to send
// them in the same packets.
std::int64_t SendBytes(SocketHandle s, const void* data, std::size_t count, bool more = false);
// One receive call; 0 when the peer closed, -1 on failure.
std::int64_t ReceiveBytes(SocketHandle s, void* buffer, std::size_t size);
// The same calls without waiting: a receive when no input waits, and a send when the
// system has no room for any of the bytes, fail with an error IsWouldBlock names; a send
// may take part of the bytes. (Where the system cannot send without waiting, a send is
// made only once the socket is writable, and then it may wait for room for the rest.)
std::int64_t SendBytesNow(SocketHandle s, const void* data, std::size_t count, bool more = false);
std::int64_t ReceiveBytesNow(SocketHandle s, void* buffer, std::size_t size);
bool IsWouldBlock(int code);
// Sends count bytes of the file, from its current position, straight to the socket (zero
// copy where the system offers it). Bytes sent, -1 on failure; the file position advances.
std::int64_t SendFileToSocket(SocketHandle s, FileHandle f, std::size_t count);
// The same without waiting, as SendBytesNow: when the system has no room for any of the
// bytes it fails with an error IsWouldBlock names, and it may send part of them.
std::int64_t SendFileToSocketNow(SocketHandle s, FileHandle f, std::size_t count);

// Shuts down both directions; the result is ignored by every caller.
void ShutdownSocket(SocketHandle s);
// Shuts down the receiving side of a listening socket so that a blocked accept returns.
void InterruptListener(SocketHandle s);
bool CloseSocket(SocketHandle s);
// Sends small segments at once (no delayed coalescing); on a listening socket, so does
// every connection it accepts.
void SetNoDelay(SocketHandle s);
// Makes the socket's sends and receives wait (true, the default of an accepted socket) or
// fail at once when they would wait (false), as a TLS handshake step needs. False when
// the system refuses.
bool AllowSocketWaits(SocketHandle s, bool wait);
// Waits up to timeoutMs until the socket is readable (or writable when forWrite), broken
// or closed; false when the time passed first.
bool WaitForSocket(SocketHandle s, bool forWrite, int timeoutMs);

}  // namespace platform
