#include "plugin/plugin_page.h"

#include <cstring>
#include <memory>

#include "base/text.h"
#include "model/connection.h"
#include "model/request_record.h"
#include "net/long_wait.h"
#include "plugin/plugin_module.h"

namespace torvid {

namespace {

constexpr std::size_t kBufferBytes = kPluginBufferSize;
constexpr std::int32_t kBadRequest = 400;
constexpr std::int32_t kNotFound = 404;

// The four buffers of one call, on the heap: the module runs on the connection thread's
// small stack and may need it for itself. Zero-filled, so every buffer starts as an empty
// text and a module that writes no NUL leaves no stale bytes behind its text.
struct TPluginBuffers {
  std::unique_ptr<char[]> Block = std::make_unique<char[]>(4 * kBufferBytes);
  char* ContentType() { return Block.get(); }
  char* AttachmentName() { return Block.get() + kBufferBytes; }
  char* Extra() { return Block.get() + 2 * kBufferBytes; }
  char* HeaderText() { return Block.get() + 3 * kBufferBytes; }
};

// Texts go to the module NUL-terminated, and as null when empty.
const char* TextOrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// A buffer's text: up to its first NUL, or all of it when it holds none.
std::string BufferText(const char* buffer) {
  return std::string(buffer, CStrLength(buffer, kBufferBytes));
}

// Copies a request value with its NUL into a buffer; the caller has checked that it fits.
void CopyIn(char* buffer, const std::string& value) {
  std::memcpy(buffer, value.data(), value.size());
  buffer[value.size()] = '\0';
}

bool FitsBuffer(const std::string& value) { return value.size() < kBufferBytes; }

// The body length DllExe receives: the declared length, never more than the bytes held.
int RequestBodyLength(const TEntityHeader& entity) {
  const std::int64_t held = static_cast<std::int64_t>(entity.Body.size());
  const std::int64_t declared = entity.BodyLength;
  const std::int64_t length = declared < 0 ? 0 : (declared < held ? declared : held);
  return static_cast<int>(length);
}

struct TPluginOut {
  char* Body = nullptr;
  int BodyLength = 0;
};

void CallDllExe(const THTTPData& request, const std::string& remoteHost,
                TPluginBuffers& buffers, TPluginOut& out) {
  const TEntityHeader& entity = request.RequestEntity;
  const TRequestHeader& header = request.RequestHeader;
  // The module's result means nothing to the server. A C++ exception from the module is
  // caught: the answer is then built from whatever the buffers and out-values hold.
  try {
    Plugin.DllExe(kPluginServerName, TextOrNull(request.Method), TextOrNull(request.Query),
                  TextOrNull(entity.Body), RequestBodyLength(entity), buffers.ContentType(),
                  TextOrNull(header.Referer), TextOrNull(remoteHost),
                  TextOrNull(header.UserAgent), TextOrNull(request.UserName),
                  buffers.AttachmentName(), TextOrNull(header.Authorization), buffers.Extra(),
                  kPluginBufferSize, buffers.HeaderText(), kPluginBufferSize, &out.Body,
                  &out.BodyLength);
  } catch (...) {
  }
}

// The header-text buffer's text as head lines. The buffer brought the request's Cookie in:
// a module that left it so has no lines to add (the cookie must not come back as a bare
// line of the head), and a last line without its line end would swallow the head's end.
std::string HeaderLines(const std::string& text, const std::string& requestCookie) {
  if (text.empty() || text == requestCookie) return "";
  return EndsWith(text, "\r\n") ? text : text + "\r\n";
}

std::unique_ptr<TEntityHeader> MakeEntity(TPluginBuffers& buffers, const TPluginOut& out,
                                          const std::string& requestCookie) {
  // A negative length, or a length without a body, would make the sender read memory
  // that is not there: both count as an empty body.
  const std::int32_t length = out.Body == nullptr || out.BodyLength < 0 ? 0 : out.BodyLength;
  auto entity = std::make_unique<TEntityHeader>();
  entity->ContentLength = IntToText(length);
  entity->BodyLength = length;
  const std::string attachment = BufferText(buffers.AttachmentName());
  if (!attachment.empty()) entity->ContentDisposition = "attachment; filename=" + attachment;
  // Even when empty: the module decides, and an empty type sends no Content-Type line.
  entity->ContentType = BufferText(buffers.ContentType());
  entity->SetCookie = HeaderLines(BufferText(buffers.HeaderText()), requestCookie);
  // The block stays the module's; the sender gives it back through FreeVcMem.
  entity->BodyBuffer = out.Body;
  return entity;
}

}  // namespace

THttpResponse CallPluginPageFrom(const THTTPData& request, const std::string& remoteHost) {
  // Without the module there is no such page. Nothing of the request goes into the
  // answer (the request's Cookie would otherwise become a bare line of the head).
  if (Plugin.DllExe == nullptr) return THttpResponseErrorCode{kNotFound};
  const std::string& contentType = request.RequestEntity.ContentType;
  const std::string& cookie = request.RequestHeader.Cookie;
  // A value that does not fit its buffer with its NUL is refused, not cut short: the
  // module would act on a different value than the client sent.
  if (!FitsBuffer(contentType) || !FitsBuffer(cookie)) return THttpResponseErrorCode{kBadRequest};

  TPluginBuffers buffers;
  CopyIn(buffers.ContentType(), contentType);
  CopyIn(buffers.HeaderText(), cookie);
  TPluginOut out;
  {
    // The module may take long over a page: other workers serve meanwhile.
    TLongWait away;
    CallDllExe(request, remoteHost, buffers, out);
  }
  return THttpResponseDataEntity{MakeEntity(buffers, out, cookie)};
}

THttpResponse CallPluginPage(TConnection& connection, THTTPData& request) {
  return CallPluginPageFrom(request, connection.RemoteHost);
}

}  // namespace torvid
