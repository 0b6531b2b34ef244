// Ending a connection gracefully, and sorting accept failures, over Windows Sockets.
#include "platform/net_linger.h"

#include <winsock2.h>
#include <windows.h>

namespace platform {

// A failed query counts as input, while a peer that closed with nothing left unread gives false.
bool InputWaiting(SocketHandle s) {
  u_long waiting = 0;
  if (ioctlsocket(static_cast<SOCKET>(s), FIONREAD, &waiting) != 0) return true;
  return waiting > 0;
}

void DrainBeforeClose(SocketHandle s, int timeoutMs, std::size_t maxBytes) {
  if (s == kInvalidSocket) return;
  const SOCKET socket = static_cast<SOCKET>(s);
  // Ends only the sending side: closing with unread input could reset the connection and lose data
  // the peer has not read yet.
  shutdown(socket, SD_SEND);
  // One deadline covers all rounds, so a slow trickle cannot extend it; a timeout of zero or less
  // drains nothing.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs > 0 ? timeoutMs : 0);
  char sink[16384];
  std::size_t drained = 0;
  // Checked before each read, so the last may overshoot: with maxBytes 20000, two full reads drain
  // 32768.
  while (drained < maxBytes) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return;
    const ULONGLONG left = deadline - now;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval limit{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    if (select(0, &readable, nullptr, nullptr, &limit) <= 0) return;
    const int n = recv(socket, sink, sizeof sink, 0);
    if (n <= 0) return;
    drained += static_cast<std::size_t>(n);
  }
}

bool IsPassingAcceptError(int code) {
  switch (code) {
    case WSAEINTR: case WSAECONNABORTED: case WSAECONNRESET: case WSAENETDOWN:
    // WSAEWOULDBLOCK also satisfies IsNoConnectionWaiting, so the two answers overlap.
    case WSAEHOSTUNREACH: case WSAENETUNREACH: case WSAEWOULDBLOCK: case WSAEINPROGRESS:
      return true;
    default:
      return false;
  }
}

bool IsNoConnectionWaiting(int code) { return code == WSAEWOULDBLOCK; }

// Neither code counts as passing above.
bool IsResourceShortage(int code) { return code == WSAEMFILE || code == WSAENOBUFS; }

void RaiseDescriptorLimit() {
  // Windows sets no per-process limit on sockets to raise.
}

}  // namespace platform
