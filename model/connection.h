// What the handlers of a request may use of the connection it came on: the client's
// address, the socket, the connection's buffer and the thread that serves it. The
// connection thread of the server core is one; handlers never see more of it than this.
#pragma once
#include <memory>
#include <string>

#include "model/connection_buffer.h"
#include "net/socket.h"
#include "net/thread.h"

namespace torvid {

struct TConnection {
  std::string RemoteHost;  // the client's dotted address (no name look-up)
  std::string RemoteAddr;
  TConnectionBuffer Buffer;
  std::unique_ptr<TSocket> Socket;
  // The thread serving the connection, whose priority a CGI run lowers; null when the
  // connection is served by no thread of its own (tests).
  TThread* ServingThread = nullptr;
};

}  // namespace torvid
