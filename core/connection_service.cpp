#include "core/connection_service.h"

#include "base/text.h"
#include "core/proxy_intake.h"
#include "core/request_reader.h"
#include "core/response_sender.h"
#include "core/routing.h"
#include "core/tls_setup.h"
#include "log/logs.h"
#include "model/request_record.h"
#include "net/long_wait.h"
#include "net/tls_socket.h"
#include "platform/net_linger.h"

namespace torvid {

namespace {

constexpr int kLingerMs = 2000;
constexpr std::size_t kLingerBytes = 1 << 20;
// Bytes of pipelined requests a waiting connection may keep room for: more goes back, so
// that a connection between requests holds next to nothing.
constexpr std::size_t kKeptPendingRoom = 64;
// The most of an answer's head a thread keeps room for: heads of files and pages fit.
constexpr std::size_t kKeptHeadRoom = 4096;

// A client that asked for the connection to close sends nothing after its request (RFC
// 9112 section 9.6): when its request was read whole and answered, and nothing of it
// waits unread, the connection closes at once, without waiting for the client's end.
bool EndsCleanly(const THTTPData& request, const TConnection& c) {
  return !request.ErrorReply && c.Pending.empty() && c.Socket->LastError == 0 &&
         SameIgnoringCase(request.RequestGeneral.Connection, "close") &&
         !c.Socket->InputWaiting();
}

// A new record: refused with 400 until reading and routing say otherwise.
void PrepareRecord(THTTPData& request) {
  request.StatusCode = 400;
  request.ErrorReply = true;
  request.ResponseGeneral.emplace();
  request.ResponseHeader.emplace();
}

// What the connection's first services come to.
enum class TBeginning { Ready, Waits, Refused };

// The connection's first services: the socket's opening (a TLS handshake) goes as far as
// the client's bytes go each time, the connection waiting in the set between them, and may
// fail (logged at most once a minute); once it is open, the client's address is kept, or
// taken from the PROXY header a trusted proxy begins with.
TBeginning Begin(TConnection& c) {
  c.Begun = true;
  switch (c.Socket->ServeHook()) {
    case TSocket::TOpening::Waiting:
      return TBeginning::Waits;
    case TSocket::TOpening::Refused:
      if (const auto* tls = dynamic_cast<const TTlsSocket*>(c.Socket.get()))
        LogHandshakeFailure(tls->RemoteAddress, tls->FailureText());
      return TBeginning::Refused;
    case TSocket::TOpening::Open:
      break;
  }
  c.Opened = true;
  c.RemoteAddr = AddressText(c.Socket->RemoteAddress);
  c.RemoteHost = c.RemoteAddr;
  return TakeClientFromProxyHeader(c) ? TBeginning::Ready : TBeginning::Refused;
}

// The road of one request, up to its record: read it, route it, make its answer's head,
// add its access record to records. Unless a request is in flight then, the connection
// ended before a request, or nothing came (it goes back to wait).
TOpening TakeRequest(TConnection& c, TRequestInFlight& flight, std::string& records) {
  THTTPData& request = flight.Request;
  PrepareRecord(request);
  request.Encrypted = c.Socket->Encrypted();
  TRequestReader reader(c, request);
  const TRequestReader::Outcome read = reader.Read();
  if (read == TRequestReader::Outcome::Silent) return TOpening::Close;
  if (read == TRequestReader::Outcome::Nothing) return TOpening::AwaitNext;
  if (read == TRequestReader::Outcome::Route) RouteRequest(c, request, reader.Route());
  AssembleResponse(request, flight.Head);
  RecordAccess(c, request, records);
  return TOpening::Request;
}

// The rest of the road, once its record is in the file: send the answer; false when the
// connection is to end.
bool AnswerRequest(TConnection& c, TRequestInFlight& flight) {
  THTTPData& request = flight.Request;
  if (TransmitResponse(c, request, flight.Head) == TAfterResponse::ReadNext) return true;
  // Closing with input unread (a next request, a stray line end, a body still coming)
  // resets the connection and can destroy the answer in flight: the sending side is
  // shut down first and what still comes is read and dropped.
  const bool clean = EndsCleanly(request, c);
  // A TLS stream says that it ends before the socket's sending side closes.
  c.Socket->EndStream();
  if (!clean) {
    TLongWait lingering;
    platform::DrainBeforeClose(c.Socket->Handle, kLingerMs, kLingerBytes);
  }
  return false;
}

// Pipelined requests are served on: a connection with bytes of its next request never
// waits for them, nor one whose stream holds them already (a TLS record decrypted and
// not read whole), which the event set would never report. Each record is written before
// its answer, and records is left empty for whoever gathers in it next; the connection's
// record (flight) is used again for each.
TAfterService ServeOn(TConnection& c, TRequestInFlight& flight, std::string& records) {
  while (!c.Pending.empty() || c.Socket->HoldsInput()) {
    const TOpening opening = TakeRequest(c, flight, records);
    WriteAccessRecords(records);
    records.clear();
    const bool next = opening == TOpening::Request && AnswerRequest(c, flight);
    flight.Reset();
    if (opening == TOpening::AwaitNext) break;
    if (!next) return TAfterService::Close;
  }
  if (c.Pending.capacity() > kKeptPendingRoom) std::string().swap(c.Pending);
  return TAfterService::AwaitNext;
}

}  // namespace

void TRequestInFlight::Reset() {
  Request.Reset();
  ClearKeepingRoom(Head.Text, kKeptHeadRoom);
}

TOpening OpenRequest(TConnection& c, TRequestInFlight& flight, std::string& records) {
  if (!c.Opened) {
    const TBeginning beginning = Begin(c);
    if (beginning != TBeginning::Ready)
      return beginning == TBeginning::Waits ? TOpening::AwaitNext : TOpening::Close;
    // Nothing of the first request came with the opening (a PROXY header alone, a TLS
    // handshake's last flight): it is waited for in the set, as every later one is.
    const bool opening = !c.PeerAddr.empty() || c.Socket->Encrypted();
    if (opening && c.Pending.empty() && !c.Socket->InputWaiting()) return TOpening::AwaitNext;
  }
  const TOpening opening = TakeRequest(c, flight, records);
  if (opening != TOpening::Request) flight.Reset();
  return opening;
}

TAfterService FinishService(TConnection& c, TRequestInFlight& flight, std::string& records) {
  const bool next = AnswerRequest(c, flight);
  flight.Reset();
  if (!next) return TAfterService::Close;
  return ServeOn(c, flight, records);
}

TAfterService ServeConnection(TConnection& c, TRequestInFlight& flight, std::string& records) {
  switch (OpenRequest(c, flight, records)) {
    case TOpening::AwaitNext:
      return TAfterService::AwaitNext;
    case TOpening::Close:
      return TAfterService::Close;
    case TOpening::Request:
      break;
  }
  WriteAccessRecords(records);
  records.clear();
  return FinishService(c, flight, records);
}

}  // namespace torvid
