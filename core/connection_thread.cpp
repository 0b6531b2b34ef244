#include "core/connection_thread.h"

#include "base/text.h"
#include "core/request_reader.h"
#include "core/response_sender.h"
#include "model/request_record.h"
#include "platform/net_linger.h"

namespace torvid {

namespace {

constexpr int kLingerMs = 2000;
constexpr std::size_t kLingerBytes = 1 << 20;
// Parked threads: enough for the connections that come and go at a steady load, and each
// ends after ten seconds without a connection, so that a lull gives their stacks back.
constexpr std::int32_t kParkedThreads = 64;
constexpr std::int32_t kParkedIdleMs = 10000;

// A new record: refused with 400 until reading and routing say otherwise.
void PrepareRecord(THTTPData& request) {
  request.StatusCode = 400;
  request.ErrorReply = true;
  request.ResponseGeneral = std::make_unique<TGeneralHeader>();
  request.ResponseHeader = std::make_unique<TResponseHeader>();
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
  Buffer.Release();
}

// The connection's whole life: one request after another until one says to end.
void THTTPServerThread::Serve() {
  if (!Socket || !Socket->ServeHook()) return;
  RemoteAddr = IPv4ToText(Socket->RemoteAddress);
  RemoteHost = RemoteAddr;
  for (;;) {
    THTTPData request;
    PrepareRecord(request);
    TRequestReader reader(*this, request);
    if (reader.Read() == TRequestReader::Outcome::Silent) return;
    if (SendResponse(*this, request) == TAfterResponse::ReadNext) continue;
    // Closing with input unread (a next request, a stray line end, a body still coming)
    // resets the connection and can destroy the answer in flight: the sending side is
    // shut down first and what still comes is read and dropped.
    platform::DrainBeforeClose(Socket->Handle, kLingerMs, kLingerBytes);
    return;
  }
}

}  // namespace torvid
