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

// A new record: refused with 400 until reading and routing say otherwise.
void PrepareRecord(THTTPData& request) {
  request.StatusCode = 400;
  request.ErrorReply = true;
  request.ResponseGeneral = std::make_unique<TGeneralHeader>();
  request.ResponseHeader = std::make_unique<TResponseHeader>();
}

}  // namespace

// The connection's whole life: one request after another until one says to end.
void THTTPServerThread::Execute() {
  if (!Socket || !Socket->ServeHook()) return;
  RemoteAddr = AddressText(Socket->RemoteAddress);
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
