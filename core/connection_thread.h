// The thread that serves one connection: reads requests one after another, routes each,
// sends its response and keeps the connection while the client asks for it. When the
// connection has ended, the thread parks and may be handed the next accepted connection,
// which it then serves the same way from its start.
#pragma once
#include <string>
#include <string_view>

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
  // Waits for the next request's first bytes; see the definition. False when a drain
  // closes the connection instead.
  bool AwaitRequest();
  // Forgets everything of the connection that ended, before the thread parks: nothing of
  // one client may reach the next, and a parked thread holds no buffer.
  void EndConnection();
  // The client's address from a PROXY header when the peer is a trusted proxy that sent
  // one; false when the connection is to end unserved.
  bool TakeClientFromProxyHeader();
  // The request's client: the one its X-Forwarded-For names when the peer is trusted for
  // it, else the peer.
  void UseForwardedClient(std::string_view forwardedFor);
  // Bytes received after the previous request's end: the start of the next request.
  std::string pending_;
  // The connection's peer, in text; whether X-Forwarded-For is read (a trusted peer that
  // sent no PROXY header).
  std::string peerAddr_;
  bool forwardedTrusted_ = false;
};

// Where finished connection threads wait for the listener's next connection.
TThreadPark& ConnectionThreadPark();

}  // namespace torvid
