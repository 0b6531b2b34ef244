#include "core/routing.h"

#include <variant>

#include "base/text.h"
#include "cgi/cgi_request.h"
#include "core/connection_thread.h"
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

THttpResponse MapDocumentPath(THTTPServerThread& thread, THTTPData& r) {
  constexpr THttpResponseErrorCode kForbidden{403};
  if (r.Path.find('\\') != std::string::npos) return kForbidden;
  std::string p = r.Path;
  ReplaceAll("/", std::string(1, platform::kPathSeparator), p);
  const std::string separator(1, platform::kPathSeparator);
  if (p.empty() || p[0] != platform::kPathSeparator) return kForbidden;
  if (p.find("..") != std::string::npos || p.find(':') != std::string::npos ||
      p.find(separator + separator) != std::string::npos)
    return kForbidden;
  const std::string full = Settings.DocumentRoot + p;
  if (EndsWith(r.Path, ".exe")) return RunCgiRequest(thread, r, full);
  if (p.back() == platform::kPathSeparator) return MakeFileResponse(IndexPage(r), thread.RemoteHost, r);
  if (!LastSegmentHasExtension(p)) return RedirectTo(PercentEncodePath(r.Path) + "/", r);
  return MakeFileResponse(full, thread.RemoteHost, r);
}

// Unpacks a handler's answer into the record, which takes its payload over.
void Unpack(THttpResponse answer, THTTPData& r) {
  if (auto* file = std::get_if<THttpResponseDataFileHandle>(&answer)) {
    r.FileHandle = file->Handle;
    r.IsFile = true;
    r.ErrorReply = false;
    r.StatusCode = 200;
  } else if (auto* entity = std::get_if<THttpResponseDataEntity>(&answer)) {
    r.ResponseEntity = std::move(entity->Header);
    r.ErrorReply = false;
    r.StatusCode = 200;
  } else {
    r.StatusCode = std::get<THttpResponseErrorCode>(answer).Code;
  }
}

}  // namespace

void RouteRequest(THTTPServerThread& thread, THTTPData& request) {
  if (IsPluginPage(request.Path)) {
    Unpack(CallPluginPage(thread, request), request);
    return;
  }
  // The module may rewrite every other path first.
  RewritePluginPath(request.Path);
  Unpack(MapDocumentPath(thread, request), request);
}

}  // namespace torvid
