#include "core/listener.h"

#include <atomic>
#include <memory>

#include "base/files.h"
#include "base/text.h"
#include "core/accept_shortage.h"
#include "model/settings.h"
#include "log/logs.h"
#include "net/socket_registry.h"
#include "platform/console.h"
#include "platform/net.h"
#include "platform/net_linger.h"
#include "platform/service_manager.h"
#include "platform/thread.h"

namespace torvid {

namespace {

// A broken listening socket is set up again after a pause, so a persistent failure cannot
// spin; a shortage of descriptors or memory leaves it as it is (MeetAcceptShortage).
constexpr std::uint32_t kRestartPauseMs = 100;

std::atomic<bool> stopping{false};
std::atomic<platform::SocketHandle> listening{platform::kInvalidSocket};
// The listening socket the service manager handed over (socket activation), used instead
// of binding one; kept over a restart of the accept loop, since it cannot be made again.
platform::SocketHandle handed = platform::kInvalidSocket;

[[noreturn]] void SetupFailed(const std::string& text) { platform::ShowMessageBoxAndExit(kServerName, text); }

void PrintBanner(platform::SocketHandle s) {
  // An IPv6 address goes in brackets, so that the port after it stays apart.
  const std::string text = AddressText(Settings.BindAddress);
  const std::string address = Settings.BindAddress.IsV6 ? "[" + text + "]" : text;
  platform::WriteConsoleLine(std::string(kServerName) + " listening on " + address + ":" +
                             IntToText(platform::BoundPort(s)) + ", document root " +
                             Settings.DocumentRoot + ", log folder " + Settings.LogFolder);
}

// The listener waits for connections before it accepts, so that shedding a connection
// in a shortage never waits for one. Where the system refuses, the accepts wait.
void PrepareAccepts(platform::SocketHandle s) {
  if (!platform::AcceptWithoutWaiting(s))
    WriteErrorLog("Accepting with waiting: " + SystemErrorText(platform::LastNetError()));
}

// The handed-over socket listens already: the settings name what it is bound to.
platform::SocketHandle UseHandedSocket() {
  if (SocketRegistry == nullptr) CreateSocketRegistry();
  PrepareForShortage();
  platform::SetNoDelay(handed);
  PrepareAccepts(handed);
  return handed;
}

platform::SocketHandle SetUpListeningSocket() {
  if (const int code = platform::NetStartup(); code != 0)
    SetupFailed("Failed to initialize WinSocket,error #" + IntToText(code));
  if (handed != platform::kInvalidSocket) return UseHandedSocket();
  const platform::SocketHandle s = platform::CreateTcpSocket(Settings.BindAddress.IsV6);
  if (s == platform::kInvalidSocket)
    SetupFailed("Failed to create a socket, Error #" + IntToText(platform::LastNetError()));
  const auto port = static_cast<std::uint16_t>(Settings.ListenPort & 0xFFFF);
  if (!platform::BindSocket(s, Settings.BindAddress, port))
    SetupFailed("Failed to bind the socket, error #" + IntToText(platform::LastNetError()) +
                ". Probable reason is that another daemon is already running on the same port (" +
                IntToText(Settings.ListenPort) + ").");
  // Port 0 asked the system for a free port: from now on the setting names the one bound,
  // as CGI programs read it to build their own URLs.
  if (Settings.ListenPort == 0) Settings.ListenPort = platform::BoundPort(s);
  if (SocketRegistry == nullptr) CreateSocketRegistry();
  PrepareForShortage();
  // Answers go out at once, in every connection the socket accepts.
  platform::SetNoDelay(s);
  // The system's longest queue: a burst of connections must wait in it, not be dropped.
  platform::ListenSocket(s, platform::MaxListenBacklog());
  PrepareAccepts(s);
  return s;
}

std::unique_ptr<TSocket> AcceptedSocket(platform::SocketHandle h,
                                        const platform::IpAddress& address, std::uint32_t port) {
  auto socket = std::make_unique<TSocket>(SocketRegistry);
  socket->Handle = h;
  socket->RemoteAddress = address;
  socket->RemotePort = port;
  return socket;
}

// Accepts until an accept fails; false when the failure was the stop.
bool AcceptLoop(platform::SocketHandle s, TAdmitConnection admit) {
  for (;;) {
    platform::IpAddress address;
    std::uint32_t port = 0;
    const platform::SocketHandle h = platform::AcceptSocket(s, address, port);
    if (stopping) {
      if (h != platform::kInvalidSocket) platform::CloseSocket(h);
      return false;
    }
    if (h == platform::kInvalidSocket) {
      const int code = platform::LastNetError();
      if (platform::IsNoConnectionWaiting(code)) {
        platform::WaitForConnection(s);
        continue;
      }
      if (platform::IsPassingAcceptError(code)) continue;
      if (platform::IsResourceShortage(code)) {
        MeetAcceptShortage(s, code);
        continue;
      }
      WriteErrorLog("Main loop broken for INVALID_SOCKET =" + SystemErrorText(code));
      return true;
    }
    admit(AcceptedSocket(h, address, port));
  }
}

// A socket handed over by the service manager replaces the bound one, and the settings
// name its address and port (CGI programs read the port).
void TakeHandedSocket() {
  platform::IpAddress address;
  std::uint16_t port = 0;
  handed = platform::TakeHandedListeningSocket(address, port);
  if (handed == platform::kInvalidSocket) return;
  Settings.BindAddress = address;
  Settings.ListenPort = port;
}

}  // namespace

void RunListener(TAdmitConnection admit) {
  TakeHandedSocket();
  bool announced = false;
  while (!stopping) {
    const platform::SocketHandle s = SetUpListeningSocket();
    listening = s;
    if (!announced) {
      PrintBanner(s);
      // The socket listens: a service manager waiting for readiness may go on.
      platform::NotifyServiceManager("READY=1");
    }
    announced = true;
    // A stop that came while the socket was being set up must still be seen.
    const bool restart = !stopping && AcceptLoop(s, admit);
    listening = platform::kInvalidSocket;
    // The handed-over socket is kept over a restart: it cannot be made again.
    if (s != handed || !restart) platform::CloseSocket(s);
    // At the stop the network stays started: on Windows the clean-up would close every
    // socket of the process, the connections still finishing their answers included (a
    // CGI run ended by the stop owes its client a 500). The process ends without it.
    if (!restart) break;
    platform::NetCleanup();
    platform::SleepMilliseconds(kRestartPauseMs);
  }
}

void StopListener() {
  stopping = true;
  const platform::SocketHandle s = listening;
  if (s != platform::kInvalidSocket) platform::InterruptListener(s);
}

}  // namespace torvid
