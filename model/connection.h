// What the handlers of a request may use of the connection it came on: the client's
// address, the socket, the connection's buffer and the thread that serves it. The
// connection thread of the server core is one; handlers never see more of it than this.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "net/socket.h"
#include "net/thread.h"

namespace torvid {

// The connection's one buffer: every receive, file read and body piece goes through it.
constexpr std::int32_t kBufferSize = 65536;

struct TConnection {
  std::string RemoteHost;  // the client's dotted address (no name look-up)
  std::string RemoteAddr;
  std::array<char, kBufferSize> Buffer;
  std::unique_ptr<TSocket> Socket;
  // The thread serving the connection, whose priority a CGI run lowers; null when the
  // connection is served by no thread of its own (tests).
  TThread* ServingThread = nullptr;
};

}  // namespace torvid
