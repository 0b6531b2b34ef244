// The thread that serves one connection: reads requests one after another, routes each,
// sends its response and keeps the connection while the client asks for it.
#pragma once
#include <array>
#include <memory>
#include <string>

#include "net/socket.h"
#include "net/thread.h"

namespace torvid {

struct THTTPData;

constexpr std::int32_t kBufferSize = 65536;

class THTTPServerThread : public TThread {
 public:
  std::string RemoteHost;  // the client's dotted address (no name look-up)
  std::string RemoteAddr;
  std::array<char, kBufferSize> Buffer;  // every receive, file read and body piece
  std::unique_ptr<TSocket> Socket;

 protected:
  void Execute() override;

 private:
  friend class TRequestReader;
  // Bytes received after the previous request's end: the start of the next request.
  std::string pending_;
};

// Sends the response of one request; true when the connection must end.
bool SendResponse(THTTPServerThread& thread, THTTPData& request);
// Routes a request that passed intake and unpacks its handler's answer into the record.
void RouteRequest(THTTPServerThread& thread, THTTPData& request);

}  // namespace torvid
