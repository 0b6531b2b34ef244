// The thread that serves one connection: reads requests one after another, routes each,
// sends its response and keeps the connection while the client asks for it.
#pragma once
#include <string>

#include "model/connection.h"
#include "net/thread.h"

namespace torvid {

class THTTPServerThread : public TThread, public TConnection {
 public:
  THTTPServerThread() { ServingThread = this; }

 protected:
  void Execute() override;

 private:
  friend class TRequestReader;
  // Bytes received after the previous request's end: the start of the next request.
  std::string pending_;
};

}  // namespace torvid
