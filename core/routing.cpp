#include "core/routing.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "base/look_order.h"
#include "base/text.h"
#include "cgi/cgi_folders.h"
#include "cgi/cgi_request.h"
#include "model/connection.h"
#include "model/request_record.h"
#include "model/settings.h"
#include "platform/file.h"
#include "plugin/plugin_module.h"
#include "plugin/plugin_page.h"
#include "static/file_response.h"

namespace torvid {

namespace {

bool IsPluginPage(const std::string& path) {
  for (const char* name : PluginPageNames)
    if (EndsWith(path, name)) return true;
  return false;
}

bool IsRedirectSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // ";" is encoded too: the intake splits a target at ";", so a literal one would make
  // the redirected request name another path.
  return std::string_view("-._~/!$&'()*+,=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The path as a Location value: every byte outside the safe set percent-encoded, so no
// decoded byte can end the header line or change what the client requests.
std::string PercentEncodePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsRedirectSafe(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Whether the last segment of a URL path has a ".".
bool LastSegmentHasExtension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return path.find('.', slash == std::string_view::npos ? 0 : slash) != std::string_view::npos;
}

// The document root followed by relative, a URL path, in the platform's separators.
void BuildUnderDocumentRoot(std::string_view relative, std::string& full) {
  full.clear();
  full.reserve(Settings.DocumentRoot.size() + relative.size());
  full += Settings.DocumentRoot;
  full += relative;
  if constexpr (platform::kPathSeparator != '/')
    std::replace(full.begin() + static_cast<std::ptrdiff_t>(Settings.DocumentRoot.size()), full.end(),
                 '/', platform::kPathSeparator);
}

std::string UnderDocumentRoot(std::string_view relative) {
  std::string full;
  BuildUnderDocumentRoot(relative, full);
  return full;
}

// The same in a string the thread keeps, so that answering a file allocates nothing for
// its name. Only AnswerDocument uses it, and no document is answered within another.
const std::string& KeptUnderDocumentRoot(std::string_view relative) {
  thread_local std::string full;
  BuildUnderDocumentRoot(relative, full);
  return full;
}

const std::string& IndexPage(const THTTPData& r) {
  if (!r.RequestHeader.UserAgent.empty()) {
    const std::string& pcIndex = KeptUnderDocumentRoot("/pcindex.html");
    if (platform::FileExists(pcIndex)) return pcIndex;
  }
  return KeptUnderDocumentRoot("/index.html");
}

constexpr THttpResponseErrorCode kForbidden{403};
constexpr THttpResponseErrorCode kNotFound{404};

// Whether a URL path may name something below the document root: it begins with "/" and
// holds no "\", ":", ".." or "//". One pass: every request's path is checked twice.
bool IsDocumentPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\' || c == ':') return false;
    if ((c == '.' || c == '/') && i + 1 < path.size() && path[i + 1] == c) return false;
  }
  return true;
}

// A folder's index, the redirect that adds a folder's slash, or a file.
THttpResponse AnswerDocument(TConnection& connection, THTTPData& r, const std::string& path) {
  if (path.back() == '/') return MakeFileResponse(IndexPage(r), connection.RemoteHost, r);
  if (!LastSegmentHasExtension(path)) return RedirectTo(PercentEncodePath(path) + "/", r);
  return MakeFileResponse(KeptUnderDocumentRoot(path), connection.RemoteHost, r);
}

// A CGI program's local redirect to path: answered as a GET of the path would be, but
// never by a program, so that no redirect can start another run (or a loop of them).
std::optional<THttpResponse> AnswerLocalPath(TConnection& connection, THTTPData& r,
                                             std::string path) {
  if (IsPluginPage(path)) return std::nullopt;
  RewritePluginPath(path);
  if (!IsDocumentPath(path)) return kForbidden;
  if (RunsAProgram(path)) return std::nullopt;
  // The program, or the module's rewriting, may have changed the file: only a look after
  // them answers.
  r.LookTicket = TakeLookTicket();
  return AnswerDocument(connection, r, path);
}

// A path in a CGI folder that names no file: a folder's index or the redirect that adds
// its slash, as for any folder; anything else is missing. No file there is ever opened to
// be sent.
THttpResponse AnswerNoScript(TConnection& connection, THTTPData& r) {
  if (r.Path.back() == '/' || !LastSegmentHasExtension(r.Path)) return AnswerDocument(connection, r, r.Path);
  return kNotFound;
}

THttpResponse MapDocumentPath(TConnection& connection, THTTPData& r) {
  if (!IsDocumentPath(r.Path)) return kForbidden;
  if (RunsAProgram(r.Path)) {
    const TLocalPathAnswer answerLocal = [&connection, &r](const std::string& path) {
      return AnswerLocalPath(connection, r, path);
    };
    TNoScriptAnswer noScript;
    if (CgiFoldersSet()) noScript = [&connection, &r] { return AnswerNoScript(connection, r); };
    return RunCgiRequest(connection, r, UnderDocumentRoot(r.Path), answerLocal, noScript);
  }
  return AnswerDocument(connection, r, r.Path);
}

// Unpacks a handler's answer into the record, which takes its payload over.
void Unpack(THttpResponse answer, THTTPData& r) {
  if (auto* file = std::get_if<THttpResponseDataFileHandle>(&answer)) {
    r.FileHandle = file->Handle;
    r.IsFile = true;
    r.ErrorReply = false;
    r.StatusCode = 200;
  } else if (auto* held = std::get_if<THttpResponseDataFileBytes>(&answer)) {
    r.FileBytes = std::move(held->Bytes);
    r.IsFile = true;
    r.ErrorReply = false;
    r.StatusCode = 200;
  } else if (auto* entity = std::get_if<THttpResponseDataEntity>(&answer)) {
    if (entity->Header)
      r.ResponseEntity = std::move(*entity->Header);
    else
      r.ResponseEntity.reset();
    r.ErrorReply = false;
    r.StatusCode = 200;
  } else {
    r.StatusCode = std::get<THttpResponseErrorCode>(answer).Code;
  }
}

}  // namespace

TRoute ChooseRoute(std::string& path) {
  if (IsPluginPage(path)) return TRoute::PluginPage;
  // The module may rewrite every other path first.
  RewritePluginPath(path);
  return IsDocumentPath(path) && RunsAProgram(path) ? TRoute::Program : TRoute::Document;
}

void RouteRequest(TConnection& connection, THTTPData& request, TRoute route) {
  if (route == TRoute::PluginPage) {
    Unpack(CallPluginPage(connection, request), request);
    return;
  }
  Unpack(MapDocumentPath(connection, request), request);
}

}  // namespace torvid
