#include "core/connection_thread.h"

#include "base/text.h"
#include "core/drain.h"
#include "core/listener.h"
#include "core/proxy_intake.h"
#include "http/forwarded_for.h"
#include "model/settings.h"
#include "core/request_reader.h"
#include "core/response_sender.h"
#include "model/request_record.h"
#include "platform/net_linger.h"
#include "platform/thread.h"

namespace torvid {

namespace {

constexpr int kLingerMs = 2000;
constexpr std::size_t kLingerBytes = 1 << 20;
// Parked threads: as many as a recent burst of connections left behind, up to a bound, so
// that the next burst finds its threads waiting; each ends after ten seconds without a
// connection, so that a lull gives their stacks back.
constexpr std::int32_t kParkedThreads = 1024;
constexpr std::int32_t kParkedIdleMs = 10000;
// A connection without a request for this long is taken for idle and gives back the
// memory its last request used: far longer than a busy client takes for its next request,
// so a loaded connection never pays for touching those pages again, and even a server so
// loaded that every connection waits this long spends under a percent on it.
constexpr std::int32_t kIdleAfterMs = 1000;

// Starts a thread that parks at once, for the listener's next connection: the thread is
// made by a connection thread instead of the listener, whose one thread must keep
// accepting while a burst of connections arrives. A spare that cannot start is no fault:
// the listener then makes the thread itself.
void StartSpareThread() {
  auto* spare = new THTTPServerThread;
  if (spare->Handle == nullptr) {
    delete spare;
    return;
  }
  spare->FreeOnTerminate = true;
  spare->Resume();
}

// A client that asked for the connection to close sends nothing after its request (RFC
// 9112 section 9.6): when its request was read whole and answered, and nothing of it
// waits unread, the connection closes at once, without waiting for the client's end.
bool EndsCleanly(const THTTPData& request, const std::string& pending, TSocket& socket) {
  return !request.ErrorReply && pending.empty() && socket.LastError == 0 &&
         UpperCaseAscii(request.RequestGeneral.Connection) == "CLOSE" &&
         !platform::InputWaiting(socket.Handle);
}

// A new record: refused with 400 until reading and routing say otherwise.
void PrepareRecord(THTTPData& request) {
  request.StatusCode = 400;
  request.ErrorReply = true;
  request.ResponseGeneral.emplace();
  request.ResponseHeader.emplace();
}

}  // namespace

TThreadPark& ConnectionThreadPark() {
  // Never destroyed: threads may still park while the process exits.
  static auto* park = new TThreadPark(kParkedThreads, kParkedIdleMs);
  return *park;
}

// One connection after another: each served whole, then the thread parks for the next.
void THTTPServerThread::Execute() {
  for (;;) {
    // The connection took the last parked thread (or found none): connections may be
    // coming faster than the listener's one thread hands them out. One thread is made
    // ready for the next, and this one takes a few waiting connections before its own. A
    // spare itself has no connection and parks at once.
    if (Socket && ConnectionThreadPark().Count() == 0) {
      StartSpareThread();
      AcceptWaitingConnections();
    }
    Serve();
    EndConnection();
    Socket = ConnectionThreadPark().Wait(*this);
    if (!Socket) return;
  }
}

void THTTPServerThread::EndConnection() {
  Socket.reset();  // closes it, leaves the registry and lowers the connection count
  pending_.clear();
  pending_.shrink_to_fit();
  RemoteHost.clear();
  RemoteAddr.clear();
  peerAddr_.clear();
  forwardedTrusted_ = false;
  Buffer.Release();
}

// The connection's whole life: one request after another until one says to end.
void THTTPServerThread::Serve() {
  if (!Socket || !Socket->ServeHook()) return;
  RemoteAddr = AddressText(Socket->RemoteAddress);
  if (!TakeClientFromProxyHeader()) return;
  RemoteHost = RemoteAddr;
  for (;;) {
    if (!AwaitRequest()) return;
    if (!ServeRequest()) return;
  }
}

bool THTTPServerThread::TakeClientFromProxyHeader() {
  const bool trusted = InRanges(Settings.TrustedProxies, Socket->RemoteAddress);
  forwardedTrusted_ = trusted;
  if (!trusted && !Settings.ProxyProtocolRequired) return true;
  peerAddr_ = RemoteAddr;
  TProxyHeader header;
  switch (TakeProxyHeader(*Socket, Buffer.data(), kBufferSize, trusted,
                          Settings.ProxyProtocolRequired, pending_, header)) {
    case TProxyIntake::NoHeader:
      return true;
    case TProxyIntake::Header:
      // The header settles the client for the whole connection.
      forwardedTrusted_ = false;
      if (header.HasClient) RemoteAddr = AddressText(header.Client);
      return true;
    case TProxyIntake::Refused:
    case TProxyIntake::Ended:
      break;
  }
  return false;
}

void THTTPServerThread::UseForwardedClient(std::string_view forwardedFor) {
  platform::IpAddress client;
  if (ClientFromForwardedFor(forwardedFor, Settings.TrustedProxies, client))
    RemoteAddr = AddressText(client);
  else
    RemoteAddr = peerAddr_;
  RemoteHost = RemoteAddr;
}

// The wait for a request's first bytes is here, in a shallow frame and before the
// request's record exists, so that an idle connection holds no record and its thread only
// the top of its stack; the reader's first Read then gives the bytes received here. Once
// the connection has been idle for kIdleAfterMs, the pages of the buffer and of the stack
// that its last request (or the thread's earlier connections) wrote go back to the system.
bool THTTPServerThread::AwaitRequest() {
  if (!pending_.empty()) return true;
  TSocket& socket = *Socket;
  // Marked before the drain is looked at, so that a drain beginning now either finds
  // the mark (and shuts the connection down) or is seen here.
  socket.BetweenRequests = true;
  if (Draining()) {
    socket.BetweenRequests = false;
    return false;
  }
  if (!socket.ReceiveAhead(Buffer.data(), kBufferSize, kIdleAfterMs)) {
    Buffer.DiscardContents();
    platform::DiscardStackBelowCaller();
    socket.ReceiveAhead(Buffer.data(), kBufferSize, -1);
  }
  socket.BetweenRequests = false;
  return true;
}

// Not inlined: the record's place on the stack must lie below the wait's frame, never in it.
[[gnu::noinline]] bool THTTPServerThread::ServeRequest() {
  THTTPData request;
  PrepareRecord(request);
  TRequestReader reader(*this, request);
  if (reader.Read() == TRequestReader::Outcome::Silent) return false;
  if (SendResponse(*this, request) == TAfterResponse::ReadNext) return true;
  // Closing with input unread (a next request, a stray line end, a body still coming)
  // resets the connection and can destroy the answer in flight: the sending side is
  // shut down first and what still comes is read and dropped.
  if (!EndsCleanly(request, pending_, *Socket))
    platform::DrainBeforeClose(Socket->Handle, kLingerMs, kLingerBytes);
  return false;
}

}  // namespace torvid
