#include "core/listener.h"

#include <atomic>
#include <memory>

#include "base/files.h"
#include "base/text.h"
#include "core/accept_shortage.h"
#include "core/connection_thread.h"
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

// Connections a thread takes from the queue for others before it serves its own: enough
// that the accepting threads multiply in a burst, few enough that its own first request
// is hardly delayed.
constexpr int kHelpedAccepts = 4;

std::atomic<bool> stopping{false};
std::atomic<platform::SocketHandle> listening{platform::kInvalidSocket};
// The listening socket while connection threads may take connections from it: only when
// its accepts return at once with none waiting, since a connection thread must not block.
std::atomic<platform::SocketHandle> shared{platform::kInvalidSocket};
// Set while the listener's accepts fail for a shortage: connection threads then take no
// connections, so that the descriptor the listener gives back for a moment to shed one
// (MeetAcceptShortage) does not go to one of their accepts instead.
std::atomic<bool> descriptorsShort{false};
// Connection threads inside AcceptWaitingConnections: the listening socket is closed only
// when none is, so that none accepts on a descriptor the system may have given anew.
std::atomic<int> helpers{0};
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

// Connection threads may take waiting connections too (AcceptWaitingConnections), and
// the listener waits for connections before it accepts. Where the system refuses, the
// listener's accepts wait and it accepts alone.
void ShareAccepting(platform::SocketHandle s) {
  if (platform::AcceptWithoutWaiting(s))
    shared = s;
  else
    WriteErrorLog("Accepting on the listener's thread alone: " +
                  SystemErrorText(platform::LastNetError()));
}

// The handed-over socket listens already: the settings name what it is bound to.
platform::SocketHandle UseHandedSocket() {
  if (SocketRegistry == nullptr) CreateSocketRegistry();
  PrepareForShortage();
  platform::SetNoDelay(handed);
  ShareAccepting(handed);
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
  ShareAccepting(s);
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

// Gives an accepted connection its thread: a parked one when there is one, else a new
// one. The connection is counted and registered before any thread can serve it, so the
// watchdog watches it from its first read.
void ServeConnection(std::unique_ptr<TSocket> socket) {
  if (!socket->AcceptHook()) return;
  // Past the registry's capacity the connection is closed at once, uncounted.
  if (!SocketRegistry->CountConnection(*socket)) return;
  // A socket the registry refuses is dropped (closed and uncounted) unserved.
  if (!socket->Register()) return;
  if (ConnectionThreadPark().HandOver(socket)) return;
  auto* thread = new THTTPServerThread;
  if (thread->Handle == nullptr || thread->Buffer.data() == nullptr) {
    WriteErrorLog("Cannot create a thread for the connection from " +
                  AddressText(socket->RemoteAddress) + ": " +
                  SystemErrorText(platform::LastSystemError()));
    delete thread;
    return;
  }
  thread->FreeOnTerminate = true;
  thread->Socket = std::move(socket);
  thread->Resume();
}

// Accepts until an accept fails; false when the failure was the stop.
bool AcceptLoop(platform::SocketHandle s) {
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
        descriptorsShort = true;
        MeetAcceptShortage(s, code);
        continue;
      }
      WriteErrorLog("Main loop broken for INVALID_SOCKET =" + SystemErrorText(code));
      return true;
    }
    descriptorsShort = false;
    ServeConnection(AcceptedSocket(h, address, port));
  }
}

// The listening socket is closed once no connection thread may still accept on it.
void CloseListeningSocket(platform::SocketHandle s) {
  listening = platform::kInvalidSocket;
  shared = platform::kInvalidSocket;
  while (helpers > 0) platform::SleepMilliseconds(1);
  if (s != handed || stopping) platform::CloseSocket(s);
}

// Up to kHelpedAccepts connections from the listening socket's queue, each given its
// thread, for AcceptWaitingConnections.
void TakeWaitingConnections(platform::SocketHandle s) {
  for (int i = 0; i < kHelpedAccepts && !stopping && !descriptorsShort; ++i) {
    platform::IpAddress address;
    std::uint32_t port = 0;
    const platform::SocketHandle h = platform::AcceptSocket(s, address, port);
    // None waiting, or a failure: the listener meets a lasting one and deals with it.
    if (h == platform::kInvalidSocket) return;
    if (stopping) {
      // The connection may be the one that interrupts the listener's wait: it is made again.
      platform::CloseSocket(h);
      platform::InterruptListener(s);
      return;
    }
    ServeConnection(AcceptedSocket(h, address, port));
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

void RunListener() {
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
    const bool restart = !stopping && AcceptLoop(s);
    CloseListeningSocket(s);
    // At the stop the network stays started: on Windows the clean-up would close every
    // socket of the process, the connections still finishing their answers included (a
    // CGI run ended by the stop owes its client a 500). The process ends without it.
    if (!restart) break;
    platform::NetCleanup();
    platform::SleepMilliseconds(kRestartPauseMs);
  }
}

void AcceptWaitingConnections() {
  ++helpers;
  const platform::SocketHandle s = shared;
  if (s != platform::kInvalidSocket) TakeWaitingConnections(s);
  --helpers;
}

void StopListener() {
  stopping = true;
  const platform::SocketHandle s = listening;
  if (s != platform::kInvalidSocket) platform::InterruptListener(s);
}

}  // namespace torvid
