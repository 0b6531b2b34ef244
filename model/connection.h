// One client's connection, apart from any thread: the socket, the client's address, the
// bytes already received of its next request, and, only while a request is in flight, the
// buffer and the thread of the worker serving it. Between requests it holds neither. The
// handlers of a request see the connection through this and nothing more.
#pragma once
#include <memory>
#include <string>

#include "base/look_order.h"
#include "model/connection_buffer.h"
#include "net/socket.h"
#include "net/thread.h"

namespace torvid {

// What a read of the socket found when the serving worker read the sockets of all the
// connections it took in one wait before it routed any of their requests, so that one look
// at a file may answer all of them. The bytes are in the worker's memory, lent like its
// buffer, until the connection's reader takes them.
struct TStagedReceive {
  const char* Bytes = nullptr;
  // -1: nothing is staged; 0: the stream ended (or failed: the socket's LastError says);
  // otherwise the count of bytes.
  std::int32_t Count = -1;
  TLookTicket Ticket = kNoLookTicket;  // taken after the read
};

struct TConnection {
  explicit TConnection(std::unique_ptr<TSocket> socket) : Socket(std::move(socket)) {}

  std::string RemoteHost;  // the client's address in its text form (no name look-up)
  std::string RemoteAddr;
  // Every byte to and from the client goes through the socket, so that another kind of
  // stream can stand in for a plain one.
  std::unique_ptr<TSocket> Socket;
  // Bytes received after the previous request's end: the start of the next request.
  std::string Pending;
  // Read ahead by the serving worker; taken after Pending and before the socket.
  TStagedReceive Staged;
  // Its last request began a long wait (a CGI run, a plug-in call) while it was read or
  // routed: its next one likely will too, and one read ahead would then have to go to a
  // new worker with the others, so it is read as it comes instead.
  bool WaitedLong = false;
  // The serving worker's buffer (kBufferSize bytes) and thread, lent while a request is
  // in flight; null between requests (and in tests that serve without a worker). A CGI
  // run lowers the thread's priority.
  char* Buffer = nullptr;
  TThread* ServingThread = nullptr;
  // The connection has been offered to its socket's ServeHook (it has waited in the set).
  bool Begun = false;
  // Taken by a report of a set that keeps its socket: the report may be of bytes a worker
  // has read already, so the first read of the service waits for nothing, and the
  // connection goes back to wait when nothing has come.
  bool ReportMayBeSpent = false;
  // Its socket's opening (a TLS handshake, over as many services as it takes) is done and
  // it has its client's address: it reads requests.
  bool Opened = false;
  // Set when the peer is a trusted proxy that sent no PROXY header: each request's
  // X-Forwarded-For then names its client. PeerAddr keeps the peer's own address, in text,
  // for a request that names none; it is set (and only then) when the connection's first
  // bytes were read to look for a PROXY header.
  bool ForwardedTrusted = false;
  std::string PeerAddr;
};

}  // namespace torvid
