#include "core/startup.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "base/gbk_texts.h"
#include "base/reload_actions.h"
#include "base/text.h"
#include "cgi/cgi_process.h"
#include "cgi/cgi_request.h"
#include "cgi/cgi_stop.h"
#include "core/drain.h"
#include "core/server.h"
#include "core/service_settings.h"
#include "core/tls_setup.h"
#include "model/settings.h"
#include "log/logs.h"
#include "net/socket_registry.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/module.h"
#include "platform/net_linger.h"
#include "platform/service_manager.h"
#include "platform/thread.h"
#include "plugin/plugin_module.h"
#include "static/media_types.h"

namespace torvid {

namespace {

// The module file and the stop requests are named as this platform names them.
std::string Usage() {
  return "Usage: torvid [document-root [port [bind-address [log-folder [work-folder]]]]]\n"
         "  document-root  the folder served (default: " + std::string(kDefaultDocumentRoot) + ")\n"
         "  port           the TCP port; 0 asks the system for a free one (default: " +
         IntToText(kDefaultPort) + ")\n"
         "  bind-address   the address to listen on: dotted IPv4, or IPv6 (\"::1\", \"[::]\")\n"
         "                 (default: every local IPv4 address)\n"
         "  log-folder     the folder of the logs, created when missing (default: " +
         std::string(kDefaultLogFolder) + ")\n"
         "  work-folder    made the current folder first; relative folders are resolved against it\n"
         "The arguments are positional: to give one, give those before it too.\n"
         "CGI programs and scripts run for every file in the folders that TORVID_CGI_FOLDERS\n"
         "names (\"/cgi\"), and nowhere else; without it, for request paths ending in \".exe\".\n"
         "Paths ending in \"qel\" are answered by the plug-in module " + platform::ModuleFileName(kPluginModuleName) +
         " when one is installed beside the binary.\n"
         "Options: --help shows this text, --version the version. " + platform::StopRequestNames() +
         " stops the server.";
}

// Positional arguments; an empty one counts as absent, as a pair of quotes with nothing
// between them does on the command line the server was first made for.
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '\0') args.emplace_back(argv[i]);
  return args;
}

std::atomic<int> stopRequests{0};

// The first SIGTERM drains; SIGINT, or any request after the first, stops at once (a
// drain under way ends its wait).
void OnStopRequest(platform::StopRequest request) {
  if (stopRequests++ == 0) {
    // A service manager learns at once that the stop has begun.
    platform::NotifyServiceManager("STOPPING=1");
    if (request == platform::StopRequest::Drain) BeginDrain();
  } else {
    EndDrainNow();
  }
  StopServing();
}

// Set once the settings are read and the logs open: a reload request before that has
// nothing to reopen, and must not read the settings while they are being written.
std::atomic<bool> reloadReady{false};

// Log rotation and certificate renewal: the logs are taken again by name, the certificate
// and key loaded again (and whatever else registered).
void OnReloadRequest() {
  if (reloadReady.load(std::memory_order_acquire)) RunReloadActions();
}

// A charset name that is not a token is refused with one line, and gb2312 stays.
void ReadHtmlCharsetOverride() {
  const char* text = std::getenv(kHtmlCharsetVariable);
  if (text == nullptr || *text == '\0' || SetHtmlCharset(text)) return;
  platform::WriteConsoleLine(std::string(kServerName) + ": ignoring " + kHtmlCharsetVariable +
                                 "=\"" + EscapeLogField(text) +
                                 "\" (a charset name such as utf-8 is needed); pages stay gb2312",
                             true);
}

[[noreturn]] void StartupFailed(const std::string& text) {
  platform::ShowMessageBoxAndExit(kServerName, text);
}

// The CGI folders decide where programs run: a value that cannot be read ends start-up,
// since running on without it would run programs anywhere.
void ReadCgiFolders() {
  const char* text = std::getenv(kCgiFoldersVariable);
  std::string why;
  if (text == nullptr || SetCgiFolders(text, why)) return;
  StartupFailed(std::string(kCgiFoldersVariable) + "=\"" + EscapeLogField(text) +
                "\" is not acceptable: " + EscapeLogField(why));
}

// Associations that cannot be read are refused with one line, and none is used.
void ReadCgiInterpreters() {
  const char* text = std::getenv(kCgiInterpretersVariable);
  std::string why;
  if (text == nullptr || SetCgiInterpreters(text, why)) return;
  platform::WriteConsoleLine(std::string(kServerName) + ": ignoring " + kCgiInterpretersVariable +
                                 "=\"" + EscapeLogField(text) + "\": " + EscapeLogField(why),
                             true);
}

// A bind address that is no address ends start-up: listening on every address instead
// would expose a server meant for one.
void ReadArguments(const std::vector<std::string>& args) {
  if (ReadCommandLine(args)) return;
  StartupFailed("the bind-address argument \"" + EscapeLogField(args[2]) +
                "\" is neither an IPv4 address (127.0.0.1) nor an IPv6 address (::1)");
}

// The server starts without its document root (it may appear later), but says so once.
void WarnOfMissingDocumentRoot() {
  const std::string folder = Settings.DocumentRoot + platform::kPathSeparator;
  if (platform::FileAttributes(folder) == platform::kAttributeDirectory) return;
  platform::WriteConsoleLine(std::string(kServerName) + ": warning: the document root \"" +
                                 EscapeLogField(Settings.DocumentRoot) +
                                 "\" is not a folder; nothing is served from it until it is one",
                             true);
}

// Every setting in one step: the operator's CGI limits, page charset, CGI folders,
// script interpreters, proxies, drain and TLS listener from the environment, then the
// command line.
void ReadSettings(const std::vector<std::string>& args) {
  ReadCgiLimitOverrides();
  ReadHtmlCharsetOverride();
  ReadCgiFolders();
  ReadCgiInterpreters();
  ReadServiceSettings();
  ReadTlsSettings();
  ReadArguments(args);
  WarnOfMissingDocumentRoot();
}

void EnterWorkFolder(const std::vector<std::string>& args) {
  if (args.size() < 5) return;
  if (!platform::SetCurrentFolder(args[4])) platform::ShowMessageBoxAndExit(args[4], gbk::kWorkDirectoryInvalid);
}

}  // namespace

int RunServer(int argc, char** argv) {
  platform::EnsureStandardHandles();
  platform::AdoptLocale();
  const std::vector<std::string> args = Arguments(argc, argv);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    platform::WriteConsoleLine(Usage());
    return 0;
  }
  if (!args.empty() && args[0] == "--version") {
    platform::WriteConsoleLine(std::string(kServerName) + " (torvid " TORVID_VERSION ")");
    return 0;
  }
  platform::UseFewHeaps();
  platform::KeepHeapBoundsFixed();
  AddReloadAction(ReopenLogs);
  // The certificate and key are loaded again by the same request.
  AddReloadAction([] { ReloadTlsContext(); });
  platform::WatchStopRequests(OnStopRequest, OnReloadRequest);
  platform::RaiseDescriptorLimit();

  LoadPluginModule();
  EnterWorkFolder(args);
  InitTimeZoneBias();
  InitPluginModule(args.size() > 4 ? args[4].c_str() : nullptr);
  CreateExecutableCache();
  ReadSettings(args);
  LoadContentTypes();
  OpenLogs();
  reloadReady.store(true, std::memory_order_release);
  WriteDataLog(gbk::kStartParam, Settings.WorkFolder);
  RunServing();
}

}  // namespace torvid
