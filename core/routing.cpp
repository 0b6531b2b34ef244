#include "core/routing.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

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

bool LastSegmentHasExtension(const std::string& p) {
  const std::size_t slash = p.rfind(platform::kPathSeparator);
  return p.find('.', slash == std::string::npos ? 0 : slash) != std::string::npos;
}

std::string IndexPage(const THTTPData& r) {
  const std::string root = Settings.DocumentRoot + platform::kPathSeparator;
  if (!r.RequestHeader.UserAgent.empty() && platform::FileExists(root + "pcindex.html"))
    return root + "pcindex.html";
  return root + "index.html";
}

constexpr THttpResponseErrorCode kForbidden{403};
constexpr THttpResponseErrorCode kNotFound{404};

// The document root followed by p, made in one allocation (root + p would copy the root,
// then grow for p).
std::string UnderDocumentRoot(const std::string& p) {
  std::string full;
  full.reserve(Settings.DocumentRoot.size() + p.size());
  full += Settings.DocumentRoot;
  full += p;
  return full;
}

// The path below the document root (in the platform's separators) that a URL path names;
// false when the path may name nothing there.
bool DocumentPathOf(const std::string& path, std::string& p) {
  if (path.find('\\') != std::string::npos) return false;
  p = path;
  constexpr char kSeparator = platform::kPathSeparator;
  if constexpr (kSeparator != '/') std::replace(p.begin(), p.end(), '/', kSeparator);
  constexpr char kTwoSeparators[] = {kSeparator, kSeparator, '\0'};
  if (p.empty() || p[0] != kSeparator) return false;
  return p.find("..") == std::string::npos && p.find(':') == std::string::npos &&
         p.find(kTwoSeparators) == std::string::npos;
}

// A folder's index, the redirect that adds a folder's slash, or a file.
THttpResponse AnswerDocument(TConnection& connection, THTTPData& r, const std::string& path,
                             const std::string& p) {
  if (p.back() == platform::kPathSeparator) return MakeFileResponse(IndexPage(r), connection.RemoteHost, r);
  if (!LastSegmentHasExtension(p)) return RedirectTo(PercentEncodePath(path) + "/", r);
  return MakeFileResponse(UnderDocumentRoot(p), connection.RemoteHost, r);
}

// A CGI program's local redirect to path: answered as a GET of the path would be, but
// never by a program, so that no redirect can start another run (or a loop of them).
std::optional<THttpResponse> AnswerLocalPath(TConnection& connection, THTTPData& r,
                                             std::string path) {
  if (IsPluginPage(path)) return std::nullopt;
  RewritePluginPath(path);
  std::string p;
  if (!DocumentPathOf(path, p)) return kForbidden;
  if (RunsAProgram(path)) return std::nullopt;
  return AnswerDocument(connection, r, path, p);
}

// A path in a CGI folder that names no file: a folder's index or the redirect that adds
// its slash, as for any folder; anything else is missing. No file there is ever opened to
// be sent.
THttpResponse AnswerNoScript(TConnection& connection, THTTPData& r, const std::string& p) {
  if (p.back() == platform::kPathSeparator || !LastSegmentHasExtension(p))
    return AnswerDocument(connection, r, r.Path, p);
  return kNotFound;
}

THttpResponse MapDocumentPath(TConnection& connection, THTTPData& r) {
  std::string p;
  if (!DocumentPathOf(r.Path, p)) return kForbidden;
  if (RunsAProgram(r.Path)) {
    const TLocalPathAnswer answerLocal = [&connection, &r](const std::string& path) {
      return AnswerLocalPath(connection, r, path);
    };
    TNoScriptAnswer noScript;
    if (CgiFoldersSet()) noScript = [&connection, &r, &p] { return AnswerNoScript(connection, r, p); };
    return RunCgiRequest(connection, r, UnderDocumentRoot(p), answerLocal, noScript);
  }
  return AnswerDocument(connection, r, r.Path, p);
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
  std::string p;
  return DocumentPathOf(path, p) && RunsAProgram(path) ? TRoute::Program : TRoute::Document;
}

void RouteRequest(TConnection& connection, THTTPData& request, TRoute route) {
  if (route == TRoute::PluginPage) {
    Unpack(CallPluginPage(connection, request), request);
    return;
  }
  Unpack(MapDocumentPath(connection, request), request);
}

}  // namespace torvid
