// The server's settings, written during start-up only and read without locks afterwards.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/gbk_texts.h"
#include "base/ip_ranges.h"
#include "platform/net.h"

namespace torvid {

// What the settings hold when the command line leaves them out.
inline constexpr const char* kDefaultDocumentRoot = "models";
inline constexpr std::int32_t kDefaultPort = 8080;
inline constexpr const char* kDefaultLogFolder = "log";

struct TSettings {
  std::string DocumentRoot = kDefaultDocumentRoot;
  std::int32_t ListenPort = kDefaultPort;
  // IPv4 or IPv6; all zero = every local address of its family (IPv4 by default).
  platform::IpAddress BindAddress;
  std::string LogFolder = kDefaultLogFolder;
  std::string WorkFolder;
  // The TLS listener's port (-1: none; 0 asks the system for a free one, which then
  // replaces it). Its certificate and key are core/tls_setup's.
  std::int32_t TlsPort = -1;
  // The Content-Type of pages and of the server's own (error) answers.
  std::string HtmlContentType = gbk::kDefaultContentType;
  // The URL folders ("/cgi") where programs run: there every file runs and none is sent as
  // it is; elsewhere none runs. Empty: a path ending in ".exe" runs a program anywhere.
  std::vector<std::string> CgiFolders;
  // Script extensions (".php") and the programs that run scripts of them.
  std::vector<std::pair<std::string, std::string>> CgiInterpreters;
  // Peers (load balancers, proxies) whose word on the client's address is taken: a PROXY
  // header, else X-Forwarded-For. Nobody else's is.
  std::vector<TIpRange> TrustedProxies;
  // A trusted peer must begin each connection with a PROXY header, and nobody else may.
  bool ProxyProtocolRequired = false;
  // How long a drain (SIGTERM) lets the requests in flight finish before the stop.
  std::int32_t DrainMs = 10000;
};
extern TSettings Settings;

// The plug-in page names (every path ending in one of them is a plug-in page) and the
// gateway program name.
extern const char* const PluginPageNames[4];
extern const char* const GatewayProgramName;

constexpr const char* kServerName = "Torvid/2.0";

std::int32_t ParsePort(const std::string& text);
std::int64_t ParseBindAddress(const std::string& text);  // -1 when not acceptable
// An IPv6 literal, bare or in brackets ("::1", "[::1]", "::"); false when not acceptable.
bool ParseIPv6BindAddress(const std::string& text, platform::IpAddress& address);
// Fills the settings from the positional arguments (program name excluded). An ignored
// port argument is named in one warning line on standard error. False, with nothing said,
// when the bind address is neither an IPv4 nor an IPv6 address: a server meant for one
// address must not listen on every one.
bool ReadCommandLine(const std::vector<std::string>& args);

// The environment variable that names the charset text/html answers are labelled with.
inline constexpr const char* kHtmlCharsetVariable = "TORVID_HTML_CHARSET";
// Labels text/html answers with the charset; false, and nothing changed, when the name is
// not a token (it would not survive in a header field).
bool SetHtmlCharset(const std::string& charset);

// The environment variables of the CGI folders ("/cgi /cgi-bin") and of the script
// interpreters (".php=/usr/bin/php-cgi .py=/usr/bin/python3"); words separated by blanks,
// a double-quoted stretch keeping its blanks.
inline constexpr const char* kCgiFoldersVariable = "TORVID_CGI_FOLDERS";
inline constexpr const char* kCgiInterpretersVariable = "TORVID_CGI_INTERPRETERS";
// Takes the CGI folders; false, with why and nothing changed, when a word is not a URL
// folder below the root ("/" and a name, no "." or ".." segment, no backslash or control
// byte). A trailing "/" is dropped.
bool SetCgiFolders(const std::string& text, std::string& why);
// Takes the associations; false, with why and nothing changed, when a word is not
// ".extension=program".
bool SetCgiInterpreters(const std::string& text, std::string& why);

}  // namespace torvid
