// The thread that serves one connection: reads requests one after another, routes each,
// sends its response and keeps the connection while the client asks for it. When the
// connection has ended, the thread parks and may be handed the next accepted connection,
// which it then serves the same way from its start.
#pragma once
#include <string>

#include "model/connection.h"
#include "net/thread.h"
#include "net/thread_park.h"

namespace torvid {

class THTTPServerThread : public TThread, public TConnection, public TParkingSpot {
 public:
  THTTPServerThread() { ServingThread = this; }

 protected:
  void Execute() override;
  // A parked thread gave its buffer back; it takes one again before it is handed a socket.
  bool PrepareForConnection() override { return Buffer.Acquire(); }

 private:
  friend class TRequestReader;
  void Serve();
  // One request read, routed and answered; false when the connection is to end.
  bool ServeRequest();
  // Waits for the next request's first bytes; see the definition.
  void AwaitRequest();
  // Forgets everything of the connection that ended, before the thread parks: nothing of
  // one client may reach the next, and a parked thread holds no buffer.
  void EndConnection();
  // Bytes received after the previous request's end: the start of the next request.
  std::string pending_;
};

// Where finished connection threads wait for the listener's next connection.
TThreadPark& ConnectionThreadPark();

}  // namespace torvid
