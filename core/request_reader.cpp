#include "core/request_reader.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "base/url.h"
#include "core/proxy_intake.h"
#include "http/field_line.h"
#include "http/headers.h"
#include "http/request_target.h"
#include "http/request_limits.h"
#include "model/connection.h"
#include "log/logs.h"
#include "model/request_record.h"
#include "plugin/plugin_module.h"

namespace torvid {

namespace {

// The text before the first blank of rest, all of it when it has none; rest keeps what
// follows that blank.
std::string_view TakeWord(std::string_view& rest) {
  const std::size_t blank = rest.find(' ');
  const std::string_view word = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  return word;
}

bool BeforeHttp11(const THTTPData& r) {
  return r.VersionMajor < 1 || (r.VersionMajor == 1 && r.VersionMinor < 1);
}

// Whether the client keeps the connection after this request (RFC 9112 section 9.3): an
// HTTP/1.1 connection unless the request names "close" among its Connection options, an
// HTTP/1.0 one only when the request asks for it with exactly "keep-alive".
bool KeepsConnection(const THTTPData& r) {
  const std::string& options = r.RequestGeneral.Connection;
  if (BeforeHttp11(r)) return SameIgnoringCase(options, "keep-alive");
  std::string_view rest = options;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (SameIgnoringCase(WithoutBlanksAround(rest.substr(0, comma)), "close")) return false;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return true;
}

// The methods the server answers, written so (methods are case-sensitive, RFC 9110
// section 9.1); any other is refused with 403.
bool IsServedMethod(const std::string& m) { return m == "GET" || m == "POST" || m == "HEAD"; }

}  // namespace

TRequestReader::TRequestReader(TConnection& connection, THTTPData& request)
    : connection_(connection), request_(request) {}

// A refused request names no path: nothing routes or logs it by one.
TRequestReader::Outcome TRequestReader::GiveUp(std::int32_t status) {
  if (status != 0) request_.StatusCode = status;
  request_.Path.clear();
  request_.Query.clear();
  request_.IndexQuery.clear();
  return Outcome::Respond;
}

// Bytes kept from the previous request come first, then those the worker read ahead, then
// the socket. Each block gives the request a ticket taken after the receive that delivered
// it (kept bytes one taken now), so that only a look at a file begun after it answers.
TRequestReader::Received TRequestReader::ReceiveBlock(std::int32_t& count) {
  std::string& pending = connection_.Pending;
  const bool mayBeSpent = connection_.ReportMayBeSpent;
  connection_.ReportMayBeSpent = false;
  if (!pending.empty()) {
    count = static_cast<std::int32_t>(std::min<std::size_t>(pending.size(), kBufferSize));
    std::memcpy(connection_.Buffer, pending.data(), static_cast<std::size_t>(count));
    pending.erase(0, static_cast<std::size_t>(count));
    request_.LookTicket = TakeLookTicket();
    return Received::Bytes;
  }
  TSocket& socket = *connection_.Socket;
  TStagedReceive& staged = connection_.Staged;
  if (staged.Count >= 0) {
    count = staged.Count;
    if (count > 0) std::memcpy(connection_.Buffer, staged.Bytes, static_cast<std::size_t>(count));
    request_.LookTicket = staged.Ticket;
    staged = TStagedReceive{};
  } else {
    count = mayBeSpent ? socket.ReadNow(connection_.Buffer, kBufferSize)
                       : socket.Read(connection_.Buffer, kBufferSize);
    if (count < 0) return Received::Nothing;
    if (count > 0) request_.LookTicket = TakeLookTicket();
  }
  return count > 0 && socket.LastError == 0 ? Received::Bytes : Received::Ended;
}

// Whether the client has begun a request: empty lines before a request line are skipped
// (RFC 9112 section 2.2), so a client that ends a body with an extra CR LF and then closes
// gets no answer to a request it never made.
bool TRequestReader::RequestBegun() const {
  const TCollector& c = *request_.Collector;
  return c.HeadComplete || c.LineCount() > 0 || !c.PartialLine().empty();
}

TRequestReader::Outcome TRequestReader::Read() {
  TCollector& collector = *request_.Collector;
  collector.SkipLeadingEmptyLines = true;
  collector.LoneLfRefused = true;
  for (;;) {
    std::int32_t count = 0;
    const Received received = ReceiveBlock(count);
    // Only the service's first read can find nothing: before any byte of a request.
    if (received == Received::Nothing) return Outcome::Nothing;
    if (received == Received::Ended) {
      if (!RequestBegun()) return Outcome::Silent;
      return GiveUp();
    }
    // A limit passed before the line that refused the head answers first, as it would
    // have had the bytes come one at a time.
    const bool fed = collector.Feed(connection_.Buffer, count);
    if (!HeadWithinLimits()) return GiveUp();
    if (!fed) return GiveUp(400);
    if (!collector.HeadComplete) continue;
    if (!collector.HeadTaken) {
      if (!TakeHead() || !SettleBodyLength()) return GiveUp();
      AnswerContinue();
      ChooseBodyPlace();
    }
    bool failed = false;
    if (BodyComplete(failed)) break;
    if (failed) return GiveUp();
  }
  KeepPipelinedBytes();
  HandOverBody();
  request_.DropCollector();

  request_.KeepAlive = KeepsConnection(request_);
  if (connection_.ForwardedTrusted) UseForwardedClient(connection_, forwardedFor_);
  if (!methodServed_) return GiveUp(403);
  if (!targetSplit_) return GiveUp(400);
  return Outcome::Route;
}

// Refuses a head that grows past its limits as soon as it does, without reading on.
bool TRequestReader::HeadWithinLimits() {
  const TCollector& c = *request_.Collector;
  // An unfinished request line may already hold the CR of its line end; a line refused
  // for its lone LF holds that LF, which is no byte of it.
  const auto partial = static_cast<std::int64_t>(c.PartialLine().size()) - (c.LoneLf ? 1 : 0);
  const bool lineTooLong = c.LineCount() > 0 ? c.FirstLineLength() > kMaxRequestLine
                                             : !c.HeadComplete && partial > kMaxRequestLine + 1;
  if (lineTooLong) {
    request_.StatusCode = 414;
    return false;
  }
  if (c.HeadSize > kMaxHeadSize || c.LineCount() > kMaxHeaderLines + 1) {
    request_.StatusCode = 400;
    return false;
  }
  return true;
}

bool TRequestReader::TakeHead() {
  TCollector& c = *request_.Collector;
  c.HeadTaken = true;
  if (!c.HasLine()) return false;
  if (!TakeRequestLine(c.TakeLine())) return false;
  while (c.HasLine())
    if (!TakeHeaderLine(c.TakeLine())) return false;
  return true;
}

bool TRequestReader::TakeRequestLine(std::string_view line) {
  // A reader that ends lines at a lone LF, or stops at a CR or NUL, would see another
  // request in this line (and perhaps header lines after it).
  if (HoldsControlByte(line)) return false;
  // Only a line with a quoted stretch goes through a copy: with no control byte in it, a
  // line without a quote is one the escaping keeps as it is.
  std::string escaped;
  if (line.find('"') != std::string_view::npos) {
    escaped.assign(line);
    if (!EscapeQuoted(escaped)) return false;
    line = escaped;
  }
  request_.Method.assign(TakeWord(line));
  methodServed_ = IsServedMethod(request_.Method);
  if (line.empty()) return false;
  request_.Uri.assign(TakeWord(line));
  if (line.empty()) return false;
  request_.Version.assign(TakeWord(line));
  if (!line.empty()) return false;

  // "HTTP/", digits, ".", digits; the numbers are stored only when both are digits.
  std::string_view version = request_.Version;
  const std::size_t slash = version.find('/');
  if (slash == std::string_view::npos || version.substr(0, slash) != "HTTP") return false;
  version.remove_prefix(slash + 1);
  const std::size_t dot = version.find('.');
  const std::string_view major = version.substr(0, dot);
  const std::string_view minor = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  if (!AllDigits(major) || !AllDigits(minor)) return false;
  return ParseDecimal(major, request_.VersionMajor) && ParseDecimal(minor, request_.VersionMinor);
}

bool TRequestReader::TakeHeaderLine(std::string_view line) {
  // A proxy that cuts a line at a control byte, ends it at a lone CR or LF, unfolds it or
  // trims a blank before its colon would read another field than this one: a length
  // hidden that way would frame the body differently there.
  if (!IsFieldLine(line)) return false;
  // The line is a field line (a blank before its colon refused it already), read as RFC
  // 9112 section 5 reads one: a proxy in front must never read a length differently.
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  const std::string_view value = WithoutBlanksAround(line.substr(colon + 1));
  const bool host = SameIgnoringCase(field, "host");
  // A proxy may route on one Host while a program here sees the other (RFC 9112 section 3.2).
  if (host && hostSeen_) return false;
  hostSeen_ = hostSeen_ || host;
  // A Host that names no host would be routed by some proxy as it guesses (RFC 9112
  // section 3.2: answered 400).
  if (host && !IsHostAndPort(value)) return false;
  if (SameIgnoringCase(field, "content-length")) {
    if (contentLengthSeen_ && value != contentLength_) return false;
    contentLengthSeen_ = true;
    contentLength_.assign(value);
  } else if (SameIgnoringCase(field, "transfer-encoding")) {
    ++transferEncodings_;
    chunked_ = SameIgnoringCase(value, "chunked");
    otherCoding_ = otherCoding_ || !chunked_;
  }
  if (connection_.ForwardedTrusted && SameIgnoringCase(field, "x-forwarded-for")) {
    if (!forwardedFor_.empty()) forwardedFor_ += ',';
    forwardedFor_ += value;
  }
  if (SameIgnoringCase(field, "expect")) expectContinue_ = SameIgnoringCase(value, "100-continue");

  StoreRequestField(field, value, request_.RequestGeneral, request_.RequestHeader, request_.RequestEntity);
  return true;
}

bool TRequestReader::SettleBodyLength() {
  TCollector& c = *request_.Collector;
  if (transferEncodings_ > 0) {
    // An HTTP/1.0 message cannot be chunked: its framing is faulty (RFC 9112 section 6.1).
    if (BeforeHttp11(request_) || contentLengthSeen_ || transferEncodings_ > 1) return false;
    if (otherCoding_) {
      request_.StatusCode = 501;
      return false;
    }
    return true;  // chunked: the decoder finds the end
  }
  std::int32_t length = 0;
  if (contentLengthSeen_ && (!AllDigits(contentLength_) || !ParseDecimal(contentLength_, length)))
    return false;
  if (length > kMaxBodySize) {
    request_.StatusCode = 413;
    return false;
  }
  c.SetBodyLength(length);
  bodyEnd_ = static_cast<std::size_t>(length);
  return true;
}

// Where the body goes is settled before its first byte is kept, from the head alone: in
// memory for a plug-in page (its interface takes the body as one block), in memory and
// beyond a bound in a temporary file for a program, nowhere for anything else (a file, a
// redirect or a refusal reads no body: it is read and dropped). The target is split and
// the route chosen here, for a method that is served; a request refused for its method or
// target still has its body read first, as any other.
void TRequestReader::ChooseBodyPlace() {
  if (!methodServed_) return;
  targetSplit_ = SplitTarget();
  if (!targetSplit_) return;
  route_ = ChooseRoute(request_.Path);
  // The module's rewriting may have changed files: only a look after it answers.
  if (PluginRewritesPaths()) request_.LookTicket = TakeLookTicket();
  if (route_ == TRoute::PluginPage) body_.emplace(static_cast<std::size_t>(kMaxBodySize));
  if (route_ == TRoute::Program) body_.emplace();
}

// Bytes of the body go to their place as they arrive; false (with the request refused)
// when they cannot be kept there.
bool TRequestReader::KeepBodyBytes(const char* data, std::size_t count) {
  if (!body_ || body_->Append(data, count)) return true;
  request_.StatusCode = 500;
  WriteErrorLog("the body of " + request_.Method + " " + request_.Path + " from " +
                connection_.RemoteHost + " could not be kept: " + body_->Failure());
  return false;
}

void TRequestReader::HandOverBody() {
  TEntityHeader& entity = request_.RequestEntity;
  entity.BodyLength = static_cast<std::int32_t>(chunked_ ? chunks_.Decoded() : bodyEnd_);
  entity.ContentLength = IntToText(entity.BodyLength);
  if (!body_) return;
  if (body_->InFile())
    entity.BodyFile = std::make_shared<TSpooledBody>(std::move(*body_));
  else
    entity.Body = std::move(body_->Held());
}

// An HTTP/1.1 client that waits for leave to send its body gets it at once.
void TRequestReader::AnswerContinue() {
  const TCollector& c = *request_.Collector;
  const bool bodyOutstanding = chunked_ ? c.Body.empty() : !c.Complete;
  // A method that will be refused gets no invitation to send a body for nothing.
  if (!methodServed_) return;
  if (expectContinue_ && bodyOutstanding && request_.VersionMajor == 1 && request_.VersionMinor >= 1)
    connection_.Socket->WriteString("HTTP/1.1 100 Continue\r\n\r\n");
}

// Takes the body bytes the collector holds to their place; what follows the body stays in
// the collector, for the next request.
bool TRequestReader::BodyComplete(bool& failed) {
  TCollector& c = *request_.Collector;
  if (!chunked_) {
    const std::size_t take = std::min(c.Body.size(), bodyEnd_ - received_);
    if (!KeepBodyBytes(c.Body.data(), take)) {
      failed = true;
      return false;
    }
    received_ += take;
    c.Body.erase(0, take);
    return received_ == bodyEnd_;
  }
  const TChunkedDecoder::Result result = chunks_.Decode(c.Body);
  // Only decoded bytes are kept: chunk framing cannot make the request grow without bound.
  c.Body.erase(0, chunks_.Consumed());
  chunks_.Rebase();
  const bool kept = KeepBodyBytes(chunks_.Body.data(), chunks_.Body.size());
  chunks_.Body.clear();
  if (!kept) {
    failed = true;
    return false;
  }
  switch (result) {
    case TChunkedDecoder::Result::NeedMore:
      return false;
    case TChunkedDecoder::Result::Malformed:
      failed = true;
      request_.StatusCode = 400;
      return false;
    case TChunkedDecoder::Result::TooLarge:
      failed = true;
      request_.StatusCode = 413;
      return false;
    case TChunkedDecoder::Result::Complete:
      break;
  }
  return true;
}

// Bytes after this request's body begin the next request of the connection.
void TRequestReader::KeepPipelinedBytes() {
  const std::string& rest = request_.Collector->Body;
  if (!rest.empty()) connection_.Pending.insert(0, rest);
}

// The target's parts go straight into the record's path and query (GiveUp empties them
// again for a request that is refused after all).
bool TRequestReader::SplitTarget() {
  std::string originForm;
  std::string_view authority;
  switch (SplitAbsoluteTarget(request_.Uri, authority, originForm)) {
    case TTargetForm::Refused:
      return false;
    case TTargetForm::Absolute:
      // The target's authority stands for the Host (RFC 9112 section 3.2.2), and the
      // request is served as its path and query would be, REQUEST_URI included.
      request_.RequestHeader.Host.assign(authority);
      request_.Uri = originForm;
      break;
    case TTargetForm::Origin:
      break;
  }
  std::string& path = request_.Path;
  path.assign(request_.Uri);
  for (char mark : {'?', ';'}) {
    const std::size_t at = path.find(mark);
    if (at == std::string::npos) continue;
    request_.Query.assign(path, at + 1);
    path.erase(at);
    if (request_.Query.find('=') == std::string::npos) {
      std::string& index = request_.IndexQuery;
      index.assign(request_.Query);
      if (!DecodeUrlPath(index)) return false;
      // The system would cut a name short at a NUL.
      if (index.find('\0') != std::string::npos) return false;
    }
  }
  if (!DecodeUrlPath(path)) return false;
  // A control byte would cut names short or split the head of a redirect.
  return !HoldsControlByte(path);
}

}  // namespace torvid
