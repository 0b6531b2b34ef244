#include "model/settings.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "http/field_line.h"
#include "platform/console.h"
#include "platform/process.h"

namespace torvid {

TSettings Settings;

const char* const PluginPageNames[4] = {"qel.qel", "i-qel", "i-qel.qel", "qel"};
const char* const GatewayProgramName = "qeldos.exe";

namespace {

constexpr std::int32_t kHighestPort = 65535;

void WarnIgnored(const char* what, const std::string& text, const std::string& kept) {
  platform::WriteConsoleLine(std::string("torvid: warning: ") + what + " argument \"" + text +
                                 "\" is not acceptable; using " + kept,
                             true);
}

// Reads one dotted field: one to three digits followed by ".", value at most 255.
bool TakeAddressField(const std::string& s, std::size_t& at, std::uint32_t& value) {
  std::size_t digits = 0;
  value = 0;
  while (at < s.size() && IsDigit(static_cast<unsigned char>(s[at])) && digits < 4) {
    value = value * 10 + static_cast<std::uint32_t>(s[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0 || digits > 3 || value > 255 || at >= s.size() || s[at] != '.') return false;
  ++at;
  return true;
}

}  // namespace

std::int32_t ParsePort(const std::string& text) {
  if (text.size() > 9) return -1;
  std::int32_t value = 0;
  for (char c : text) {
    if (!IsDigit(static_cast<unsigned char>(c))) return -1;
    value = value * 10 + (c - '0');
  }
  // Ports above 65535 do not exist; binding to their low 16 bits would surprise.
  return value > kHighestPort ? -1 : value;
}

std::int64_t ParseBindAddress(const std::string& text) {
  const std::string s = text + ".";
  std::size_t at = 0;
  std::uint32_t address = 0;
  for (int field = 0; field < 4; ++field) {
    std::uint32_t value = 0;
    if (!TakeAddressField(s, at, value)) return -1;
    address |= value << (8 * field);  // first field in the lowest-addressed byte
  }
  // All ones is the failure mark, so the broadcast address counts as unacceptable.
  if (address == 0xFFFFFFFFu) return -1;
  return address;
}

bool ParseIPv6BindAddress(const std::string& text, platform::IpAddress& address) {
  const bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  return platform::ParseIPv6(bracketed ? text.substr(1, text.size() - 2) : text, address);
}

namespace {

// A text with a colon or a bracket can only be meant as IPv6; any other is read as the
// dotted IPv4 form, of exactly four fields: the field parse stops after the fourth, and
// "1.2.3.4.5" is a mistyped address, not 1.2.3.4.
bool ReadBindAddress(const std::string& text, platform::IpAddress& address) {
  if (text.find_first_of(":[") != std::string::npos) return ParseIPv6BindAddress(text, address);
  if (std::count(text.begin(), text.end(), '.') != 3) return false;
  const std::int64_t v4 = ParseBindAddress(text);
  if (v4 == -1) return false;
  address = platform::IpAddress::V4(static_cast<std::uint32_t>(v4));
  return true;
}

}  // namespace

bool ReadCommandLine(const std::vector<std::string>& args) {
  Settings.DocumentRoot = args.size() > 0 ? args[0] : kDefaultDocumentRoot;
  if (!Settings.DocumentRoot.empty() && IsPathSeparator(Settings.DocumentRoot.back()))
    Settings.DocumentRoot.pop_back();

  Settings.ListenPort = kDefaultPort;
  Settings.BindAddress = platform::IpAddress();
  if (args.size() > 1) {
    const std::int32_t port = ParsePort(args[1]);
    if (port != -1)
      Settings.ListenPort = port;
    else
      WarnIgnored("port", args[1], IntToText(kDefaultPort));
  }
  Settings.LogFolder = args.size() > 3 ? args[3] : kDefaultLogFolder;
  Settings.WorkFolder = args.size() > 4 ? args[4] : "";
  return args.size() <= 2 || ReadBindAddress(args[2], Settings.BindAddress);
}

bool SetHtmlCharset(const std::string& charset) {
  // A charset name has the syntax of a field name: one or more token bytes.
  if (!IsToken(charset)) return false;
  Settings.HtmlContentType = "text/html;charset=" + charset;
  return true;
}

namespace {

bool IsFolderSegment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != "..";
}

// "/name" or "/name/more": no empty, "." or ".." segment, nothing a path check refuses.
bool IsUrlFolder(const std::string& folder) {
  if (folder.size() < 2 || folder[0] != '/') return false;
  if (folder.find_first_of("\\:") != std::string::npos || HoldsControlByte(folder)) return false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = folder.find('/', start);
    if (!IsFolderSegment(std::string_view(folder).substr(start, slash - start))) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool SetCgiFolders(const std::string& text, std::string& why) {
  std::vector<std::string> folders;
  for (std::string folder : platform::SplitCommandLine(text)) {
    const std::string written = folder;
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!IsUrlFolder(folder)) {
      why = "\"" + written + "\" is not a folder of the site (\"/cgi\", \"/cgi-bin\")";
      return false;
    }
    folders.push_back(folder);
  }
  Settings.CgiFolders = std::move(folders);
  return true;
}

bool SetCgiInterpreters(const std::string& text, std::string& why) {
  std::vector<std::pair<std::string, std::string>> interpreters;
  for (const std::string& word : platform::SplitCommandLine(text)) {
    const std::size_t equals = word.find('=');
    const std::string extension = word.substr(0, equals);
    const bool fine = equals != std::string::npos && extension.size() >= 2 && extension[0] == '.' &&
                      extension.find_first_of("./\\", 1) == std::string::npos &&
                      equals + 1 < word.size() && !HoldsControlByte(word);
    if (!fine) {
      why = "\"" + word + "\" is not \".extension=program\" (\".php=/usr/bin/php-cgi\")";
      return false;
    }
    interpreters.emplace_back(extension, word.substr(equals + 1));
  }
  Settings.CgiInterpreters = std::move(interpreters);
  return true;
}

}  // namespace torvid
