// A TCP connection over 127.0.0.1 for tests that run on both systems: the accepted end is
// the platform's own socket, the client end is made with the system's calls directly, since
// the server itself never connects anywhere.
#pragma once
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/net.h"

namespace torvid_test {

// Starts the network and opens a socket listening on 127.0.0.1 at a free port, for
// LoopbackConnection; false on failure.
inline bool OpenLoopbackListener(platform::SocketHandle& listener, std::uint16_t& port) {
  if (platform::NetStartup() != 0) return false;
  listener = platform::CreateTcpSocket();
  if (!platform::BindSocket(listener, platform::IpAddress::V4(0x0100007F), 0) ||
      !platform::ListenSocket(listener, 16))
    return false;
  port = platform::BoundPort(listener);
  return true;
}
// Closes the listener, then ends the network.
inline void CloseLoopbackListener(platform::SocketHandle listener) {
  platform::CloseSocket(listener);
  platform::NetCleanup();
}

class LoopbackConnection {
 public:
  // Connects through the listener (bound to 127.0.0.1 and listening) and accepts.
  LoopbackConnection(platform::SocketHandle listener, std::uint16_t port) {
    client = Connect(port);
    if (client == platform::kInvalidSocket) return;
    platform::IpAddress address;
    std::uint32_t peerPort = 0;
    server = platform::AcceptSocket(listener, address, peerPort);
  }
  ~LoopbackConnection() {
    if (server != platform::kInvalidSocket) platform::CloseSocket(server);
    if (client != platform::kInvalidSocket) CloseClientSocket(client);
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  bool ok() const { return client != platform::kInvalidSocket && server != platform::kInvalidSocket; }
  // The client sends one byte.
  bool SendByte() { return platform::SendBytes(client, "x", 1) == 1; }
  // The client ends its connection.
  void CloseClient() {
    CloseClientSocket(client);
    client = platform::kInvalidSocket;
  }
  // The client ends its connection with a reset: the server's next read fails.
  void ResetClient() {
    linger abort{};
    abort.l_onoff = 1;
    abort.l_linger = 0;
    ::setsockopt(static_cast<decltype(::socket(0, 0, 0))>(client), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char*>(&abort), sizeof abort);
    CloseClient();
  }

  platform::SocketHandle client = platform::kInvalidSocket;
  platform::SocketHandle server = platform::kInvalidSocket;

  // A client connection to 127.0.0.1:port, left in the listen queue unaccepted;
  // kInvalidSocket when the connect fails.
  static platform::SocketHandle Connect(std::uint16_t port) {
    const auto c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      return static_cast<platform::SocketHandle>(c);
    CloseClientSocket(static_cast<platform::SocketHandle>(c));
    return platform::kInvalidSocket;
  }
  static void CloseClientSocket(platform::SocketHandle s) {
#ifdef _WIN32
    closesocket(static_cast<SOCKET>(s));
#else
    close(static_cast<int>(s));
#endif
  }
};

}  // namespace torvid_test
