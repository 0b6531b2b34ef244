#include "cgi/cgi_environment.h"

#include "base/text.h"
#include "model/request_record.h"
#include "model/settings.h"
#include "platform/file.h"
#include "platform/process.h"

namespace torvid {

namespace {

constexpr const char* kGatewayInterface = "CGI/1.1";
constexpr const char* kCgiServerName = "TORVID";

// The server's own entries up to and including the NUL of the last one; the block's
// closing NUL is left for the CGI variables to follow.
std::string InheritedEntries() {
  std::string block = platform::ProcessEnvironmentBlock();
  const std::size_t end = block.find(std::string("\0\0", 2));
  if (end == std::string::npos) return std::string();  // the server has no environment
  return block.substr(0, end + 1);
}

// PATH_INFO speaks URL: "/" and the remainder with every separator turned into "/".
std::string PathInfoOf(const std::string& pathInfo) {
  if (pathInfo.empty()) return std::string();
  std::string text = "/" + pathInfo;
  for (char& c : text)
    if (c == '\\' || c == platform::kPathSeparator) c = '/';
  return text;
}

// PATH_TRANSLATED names the file: the document root, a separator and the remainder.
std::string PathTranslatedOf(const std::string& pathInfo) {
  if (pathInfo.empty()) return std::string();
  return Settings.DocumentRoot + platform::kPathSeparator + pathInfo;
}

// The intake leaves the body's length in decimal; a record it never filled has none.
std::string ContentLengthOf(const THTTPData& request) {
  return request.RequestEntity.ContentLength.empty() ? std::string("0")
                                                     : request.RequestEntity.ContentLength;
}

void AddRequestVariables(std::string& block, const THTTPData& r) {
  const TRequestHeader& h = r.RequestHeader;
  AddCgiVariable(block, "REQUEST_METHOD", r.Method);
  AddCgiVariable(block, "HTTP_ACCEPT", h.Accept);
  AddCgiVariable(block, "HTTP_ACCEPT_CHARSET", h.AcceptCharset);
  AddCgiVariable(block, "HTTP_ACCEPT_ENCODING", h.AcceptEncoding);
  AddCgiVariable(block, "HTTP_ACCEPT_LANGUAGE", h.AcceptLanguage);
  AddCgiVariable(block, "HTTP_FROM", h.From);
  AddCgiVariable(block, "HTTP_HOST", h.Host);
  AddCgiVariable(block, "HTTP_REFERER", h.Referer);
  AddCgiVariable(block, "HTTP_USER_AGENT", h.UserAgent);
  AddCgiVariable(block, "HTTP_COOKIE", h.Cookie);
  AddCgiVariable(block, "QUERY_STRING", r.Query);
}

void AddServerVariables(std::string& block, const THTTPData& r) {
  AddCgiVariable(block, "SERVER_SOFTWARE", kServerName);
  AddCgiVariable(block, "SERVER_NAME", kCgiServerName);
  AddCgiVariable(block, "SERVER_PROTOCOL", r.Version);
  AddCgiVariable(block, "SERVER_PORT", IntToText(r.Encrypted ? Settings.TlsPort : Settings.ListenPort));
  AddCgiVariable(block, "CONTENT_TYPE", r.RequestEntity.ContentType);
  AddCgiVariable(block, "CONTENT_LENGTH", ContentLengthOf(r));
  AddCgiVariable(block, "USER_NAME", r.UserName);
  AddCgiVariable(block, "USER_PASSWORD", r.UserPassword);
  AddCgiVariable(block, "AUTH_TYPE", r.AuthType);
  AddCgiVariable(block, "AUTHORIZATION", r.RequestHeader.Authorization);
}

// What PHP's CGI and most frameworks read besides the variables above: where the script
// and the site are (absolute, whatever folder the program runs in), the target as the
// client sent it, and the mark of a request that came through the server (without it
// PHP's CGI refuses to run).
void AddScriptVariables(std::string& block, const THTTPData& r, const std::string& scriptFile) {
  AddCgiVariable(block, "SCRIPT_FILENAME", platform::AbsolutePath(scriptFile));
  AddCgiVariable(block, "DOCUMENT_ROOT", platform::AbsolutePath(Settings.DocumentRoot));
  AddCgiVariable(block, "REQUEST_URI", r.Uri);
  AddCgiVariable(block, "REDIRECT_STATUS", "200");
}

// A request that came over TLS says so as other servers' CGI programs expect it; a plain
// request's variables stay as they always were.
void AddSchemeVariables(std::string& block, const THTTPData& r) {
  if (!r.Encrypted) return;
  AddCgiVariable(block, "HTTPS", "on");
  AddCgiVariable(block, "REQUEST_SCHEME", "https");
}

}  // namespace

void AddCgiVariable(std::string& block, const char* name, const std::string& value) {
  block += name;
  block += '=';
  block.append(value, 0, value.find('\0'));
  block += '\0';
}

std::string BuildCgiEnvironment(const std::string& remoteHost, const std::string& remoteAddr,
                                const THTTPData& request, const std::string& pathInfo,
                                const std::string& scriptFile) {
  std::string block = InheritedEntries();
  AddCgiVariable(block, "PATH_INFO", PathInfoOf(pathInfo));
  AddCgiVariable(block, "PATH_TRANSLATED", PathTranslatedOf(pathInfo));
  AddCgiVariable(block, "REMOTE_HOST", remoteHost);
  AddCgiVariable(block, "REMOTE_ADDR", remoteAddr);
  AddCgiVariable(block, "GATEWAY_INTERFACE", kGatewayInterface);
  AddCgiVariable(block, "SCRIPT_NAME", request.Path);
  AddRequestVariables(block, request);
  AddServerVariables(block, request);
  AddScriptVariables(block, request, scriptFile);
  AddSchemeVariables(block, request);
  block += '\0';
  return block;
}

}  // namespace torvid
