#include "core/response_sender.h"

#include <cstring>

#include "base/fatal.h"
#include "base/text.h"
#include "cgi/cgi_status.h"
#include "core/drain.h"
#include "model/connection.h"
#include "model/request_record.h"
#include "model/settings.h"
#include "http/http_date.h"
#include "http/spooled_body.h"
#include "http/status_table.h"
#include "log/logs.h"
#include "net/socket_registry.h"
#include "platform/file.h"
#include "plugin/plugin_module.h"
#include "static/byte_ranges.h"

namespace torvid {

namespace {

// An answer that sends none of the file after all.
void ReleaseFile(THTTPData& r) {
  CloseAndClear(r.FileHandle);
  r.FileBytes.reset();
  r.IsFile = false;
}

// A file whose Last-Modified equals the client's If-Modified-Since is not sent again.
void SettleNotModified(THTTPData& r) {
  if (r.RequestHeader.IfModifiedSince.empty() || !r.IsFile) return;
  const std::int32_t since = ParseHttpDate(r.RequestHeader.IfModifiedSince);
  if (since == -1 || since != ParseHttpDate(r.ResponseEntity->LastModified)) return;
  ReleaseFile(r);
  r.StatusCode = 304;
  r.ErrorReply = true;
}

// A range of a file goes out from its first byte: the file is positioned there now (or
// its bytes in memory are read from there), and a file that cannot be positioned is sent
// whole.
void AnswerWithRange(THTTPData& r, const TByteRange& range) {
  if (r.FileBytes)
    r.FileOffset = static_cast<std::uint32_t>(range.First);
  else if (!platform::SeekFromStart(r.FileHandle, range.First))
    return;
  TEntityHeader& entity = *r.ResponseEntity;
  entity.ContentRange = ContentRangeText(range, r.FileInfo.Size);
  entity.BodyLength = static_cast<std::int32_t>(range.Length());
  r.StatusCode = 206;
}

// No range asked for lies in the file: the answer names the file's size and nothing of the
// file itself, but keeps the cookies of a program that redirected to the file.
void AnswerRangeNotSatisfiable(THTTPData& r) {
  ReleaseFile(r);
  TEntityHeader refusal;
  refusal.ContentRange = UnsatisfiedRangeText(r.FileInfo.Size);
  refusal.SetCookie = std::move(r.ResponseEntity->SetCookie);
  r.ResponseEntity = std::move(refusal);
  r.StatusCode = 416;
  r.ErrorReply = true;
}

// A GET (or HEAD) of a file with a Range: 206 with the part asked for, 416 when none of it
// lies in the file, the whole file otherwise. Other methods define no ranges.
void SettleByteRange(THTTPData& r) {
  if (!r.IsFile || r.StatusCode != 200 || r.RequestHeader.Range.empty()) return;
  if (r.Method != "GET" && r.Method != "HEAD") return;
  const TRangeChoice choice = ChooseByteRange(r.RequestHeader.Range, r.RequestHeader.IfRange,
                                              r.ResponseEntity->LastModified, r.FileInfo.Size);
  if (choice.Answer == TRangeAnswer::Partial) AnswerWithRange(r, choice.Range);
  if (choice.Answer == TRangeAnswer::Unsatisfiable) AnswerRangeNotSatisfiable(r);
}

// The text after "HTTP/1.1 ": the code and its reason, a CGI program's own when it gave
// one (its Status was checked when the run's answer was made), else the status table's.
void SetStatusLineText(THTTPData& r, std::string& text) {
  std::string_view reason;
  if (!ParseCgiStatus(r.ResponseEntity->Status, r.StatusCode, reason)) {
    const char* phrase = ReasonPhrase(r.StatusCode);
    if (phrase == nullptr) FatalExit("status code missing from the status table");
    if (r.ErrorText.empty()) r.ErrorText = phrase;
    reason = phrase;
  } else {
    if (r.StatusCode != 200) r.ErrorReply = true;
    // A code the table does not name goes out with an empty reason (RFC 9112 section 4).
    const char* phrase = ReasonPhrase(r.StatusCode);
    if (reason.empty() && phrase != nullptr) reason = phrase;
  }
  text.clear();
  AppendNumber(text, r.StatusCode);
  text += ' ';
  text += reason;
}

// Statuses whose answers end with their head (RFC 9112 section 6.3): any bytes after it
// would be read as the next answer, and a Content-Length on them would misstate the
// resource (RFC 9110 section 8.6: a cache updating its stored head from a 304 would
// record the length given there).
bool CarriesNoContent(std::int32_t status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void CompleteHeaders(THTTPData& r) {
  TEntityHeader& entity = *r.ResponseEntity;
  if (r.ErrorReply) {
    r.KeepAlive = false;
    if (entity.ContentType.empty()) entity.ContentType = Settings.HtmlContentType;
    entity.BodyLength = static_cast<std::int32_t>(entity.HeldBodySize());
  }
  if (CarriesNoContent(r.StatusCode)) {
    entity.BodyLength = 0;
    entity.ContentLength.clear();
  } else {
    entity.ContentLength.clear();
    AppendNumber(entity.ContentLength, entity.BodyLength);
  }
  // A draining server finishes this answer and closes the connection after it.
  if (Draining()) r.KeepAlive = false;
  // A client told nothing takes an HTTP/1.1 connection as kept, and would send its next
  // request into a closing socket.
  r.ResponseGeneral->Connection = r.KeepAlive ? "Keep-Alive" : "close";
  // Every answer says when it was made (RFC 9110 section 6.6.1); file answers carry it already.
  if (r.ResponseGeneral->Date.empty()) AssignCurrentHttpDate(r.ResponseGeneral->Date);
  r.ResponseHeader->Server = kServerName;
}

bool IsPagePath(const std::string& path) {
  return EndsWith(path, ".htm") || EndsWith(path, ".qel") || EndsWith(path, ".html");
}

// Room for the head of a file answer without growing.
constexpr std::size_t kTypicalHeadSize = 512;

// A CGI program's own fields come last, after every field of the server's.
void RenderHead(const THTTPData& r, const std::string& statusText, std::string& head) {
  head.clear();
  head.reserve(kTypicalHeadSize);
  head += "HTTP/1.1 ";
  head += statusText;
  head += "\r\n";
  r.ResponseGeneral->RenderInto(head);
  r.ResponseHeader->RenderInto(head);
  r.ResponseEntity->RenderInto(head);
  head += r.ResponseEntity->PassedFields;
  head += "\r\n";
}

// A file answer that cannot go out as its head describes it: the head is made again to say
// that the connection ends, so that a client never sends its next request into a closing
// socket. The rest of the head stays as it was.
void SayConnectionEnds(THTTPData& r, std::string& head, const std::string& statusText) {
  if (!r.KeepAlive) return;
  r.KeepAlive = false;
  r.ResponseGeneral->Connection = "close";
  RenderHead(r, statusText, head);
}

// Bytes held in memory after the head. Together they go out in one send when they fit
// in the buffer; otherwise the head, then the bytes in pieces. False when they did not go
// out whole: a short send leaves the stream out of step, so it ends the connection.
bool SendHeldBytes(TConnection& t, const std::string& head, const char* source,
                   std::int32_t length) {
  TSocket& socket = *t.Socket;
  if (static_cast<std::size_t>(length) + head.size() <= TConnectionBuffer::size()) {
    std::memcpy(t.Buffer, head.data(), head.size());
    if (length > 0)
      std::memcpy(t.Buffer + head.size(), source, static_cast<std::size_t>(length));
    const std::int32_t total = static_cast<std::int32_t>(head.size()) + length;
    return socket.Write(t.Buffer, total) == total;
  }
  if (socket.WriteString(head) != static_cast<std::int32_t>(head.size())) return false;
  for (std::int32_t done = 0; done < length;) {
    const std::int32_t piece = length - done < kBufferSize ? length - done : kBufferSize;
    if (socket.Write(source + done, piece) != piece) return false;
    done += piece;
  }
  return true;
}

// The file's size now, or its size at the open when it cannot be read.
std::uint64_t SizeNow(platform::FileHandle f, std::uint32_t size) {
  std::uint64_t now = 0;
  std::int64_t modified = 0;
  return platform::FileSizeAndTime(f, now, modified) ? now : size;
}

// The most of a file handed to the system in one call. Each call ends by pushing out what
// it queued, a short segment included, so pieces of the buffer's 64 KiB cost a fifth to a
// third more of the server's time per byte than these; and each piece still counts as
// activity for the watchdog often enough for any client that takes a kilobyte a second.
constexpr std::uint32_t kFilePiece = 256 * 1024;

// The head, then size bytes from the file's position straight to the socket in pieces,
// each piece counting as activity for the watchdog; true when they went out whole.
// checkGrowth: a file that has grown past size since it was measured sends no last piece;
// measured is its size taken just before the head, which a body of one piece uses.
bool SendFromFile(TSocket& socket, const std::string& head, platform::FileHandle file,
                  std::uint32_t size, bool checkGrowth, std::uint64_t measured = 0) {
  if (socket.WriteHeadOfFile(head) != static_cast<std::int32_t>(head.size())) return false;
  // A piece that must wait for a slow client waits inside a long wait (SendFile): other
  // workers serve meanwhile. One that goes out at once costs no bookkeeping.
  std::uint32_t sent = 0;
  while (sent < size && socket.LastError == 0) {
    const std::uint32_t piece = size - sent < kFilePiece ? size - sent : kFilePiece;
    // A read of the last piece would bring more than the size promised when the file has
    // grown: the body then stays short, so the client sees that it is not whole.
    const bool last = sent + piece == size;
    if (checkGrowth && last && (sent == 0 ? measured : SizeNow(file, size)) > size) return false;
    const std::int64_t n = socket.SendFile(file, piece);
    socket.IdleTicks = 0;
    if (n <= 0) {
      if (n < 0) socket.LastError = platform::LastNetError();
      break;
    }
    sent += static_cast<std::uint32_t>(n);
  }
  return sent == size;
}

// A body that fits in the buffer with its head, read before the head goes out and then
// sent with it in one send, so no small segment waits behind another. When the file gave
// other than the bytes promised (it has changed since its size was taken at the open),
// the head says first that the connection ends: a file that has grown sends none of its
// body, since what it holds now may be another version, and one that has shrunk what it
// still has. An empty file that has grown keeps its promise of no bytes. True when the
// body went out as promised.
bool SendSmallFileBody(TConnection& t, THTTPData& r, std::string& head,
                       const std::string& statusText, bool whole) {
  const auto size = static_cast<std::uint32_t>(r.ResponseEntity->BodyLength);
  char* const buffer = t.Buffer;
  // One byte more than expected tells a file that has grown since its size was read.
  const std::int64_t n =
      platform::ReadFile(r.FileHandle, buffer + head.size(), whole ? size + 1 : size);
  const std::uint32_t got = n < 0 ? 0 : static_cast<std::uint32_t>(n);
  const std::uint32_t body = got > size ? 0 : got;
  const bool promiseKept = body == size;
  if (!promiseKept) {
    // The new head is never longer: only the Connection field changes, to a shorter value.
    const std::size_t readAt = head.size();
    SayConnectionEnds(r, head, statusText);
    std::memmove(buffer + head.size(), buffer + readAt, body);
  }
  std::memcpy(buffer, head.data(), head.size());
  const std::int32_t total = static_cast<std::int32_t>(head.size() + body);
  return t.Socket->Write(buffer, total) == total && promiseKept;
}

// True when the body went out whole: the file, or the range of it that the file is
// positioned at. Small bodies travel in one send with the head; larger ones go straight
// from the file to the socket in pieces, each piece counting as activity for the watchdog.
bool SendFileBody(TConnection& t, THTTPData& r, std::string& head,
                  const std::string& statusText) {
  // A file held in memory is the version its stamp named when the answer was made: its
  // length is the one announced.
  if (r.FileBytes)
    return SendHeldBytes(t, head, r.FileBytes->data() + r.FileOffset, r.ResponseEntity->BodyLength);
  TSocket& socket = *t.Socket;
  const auto size = static_cast<std::uint32_t>(r.ResponseEntity->BodyLength);
  // Only a whole file can tell that it has changed: a range may end before the end.
  const bool whole = r.StatusCode != 206;
  if (head.size() <= TConnectionBuffer::size() && size < TConnectionBuffer::size() - head.size())
    return SendSmallFileBody(t, r, head, statusText, whole);
  // A file whose size has changed already cannot go out as promised: the head says so.
  const std::uint64_t measured = whole ? SizeNow(r.FileHandle, size) : size;
  if (measured != size) SayConnectionEnds(r, head, statusText);
  return SendFromFile(socket, head, r.FileHandle, size, whole, measured);
}

// An entity held in memory: the plug-in's block, or a body of the server's own; or a body
// too large for memory, from its temporary file.
bool SendEntityBody(TConnection& t, const THTTPData& r, const std::string& head) {
  const TEntityHeader& e = *r.ResponseEntity;
  if (e.BodyFile) {
    // Never longer than the bytes the file holds, as for a body in memory.
    const std::int64_t held = e.BodyFile->Size();
    const std::int64_t length = e.BodyLength <= held ? e.BodyLength : held;
    const platform::FileHandle file = e.BodyFile->Rewound();
    if (file == platform::kInvalidFile) return false;
    return SendFromFile(*t.Socket, head, file, static_cast<std::uint32_t>(length), false);
  }
  const bool fromModule = e.BodyBuffer != nullptr;
  const char* source = fromModule ? e.BodyBuffer : e.Body.data();
  // A body of the server's own never goes out longer than the bytes it holds.
  const auto held = static_cast<std::int32_t>(e.Body.size());
  const std::int32_t length = fromModule || e.BodyLength <= held ? e.BodyLength : held;
  return SendHeldBytes(t, head, source, length);
}

}  // namespace

void AssembleResponse(THTTPData& r, TAnswerHead& head) {
  if (!r.ResponseEntity) r.ResponseEntity.emplace();
  SettleNotModified(r);
  SettleByteRange(r);
  SetStatusLineText(r, head.StatusText);
  CompleteHeaders(r);
  RenderHead(r, head.StatusText, head.Text);
}

void LogAccess(const TConnection& connection, const THTTPData& r) {
  if (!IsPagePath(r.Path)) return;
  const std::int32_t connections = SocketRegistry ? SocketRegistry->ConnectionCount.load(std::memory_order_relaxed) : 0;
  WriteAccessLog({IntToText(connections), connection.RemoteHost},
                 {r.Method, r.Path, r.RequestHeader.UserAgent}, r.StatusCode,
                 r.ErrorReply ? -1 : r.ResponseEntity->BodyLength);
}

TAfterResponse TransmitResponse(TConnection& connection, THTTPData& r, TAnswerHead& answer) {
  std::string& head = answer.Text;
  bool endConnection = false;
  if (r.Method == "HEAD") {
    endConnection = connection.Socket->WriteString(head) != static_cast<std::int32_t>(head.size());
    CloseAndClear(r.FileHandle);
  } else if (r.IsFile) {
    endConnection = !SendFileBody(connection, r, head, answer.StatusText);
    CloseAndClear(r.FileHandle);
  } else {
    endConnection = !SendEntityBody(connection, r, head);
  }
  if (!r.IsFile) ReleasePluginBody(r.ResponseEntity->BodyBuffer);
  if (endConnection || !r.KeepAlive || connection.Socket->LastError != 0) return TAfterResponse::EndConnection;
  return TAfterResponse::ReadNext;
}

}  // namespace torvid
