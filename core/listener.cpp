#include "core/listener.h"

#include <atomic>
#include <memory>

#include "base/files.h"
#include "base/text.h"
#include "core/accept_shortage.h"
#include "core/proxy_intake.h"
#include "core/tls_setup.h"
#include "model/settings.h"
#include "log/logs.h"
#include "net/socket_registry.h"
#include "net/tls_socket.h"
#include "platform/console.h"
#include "platform/net.h"
#include "platform/net_linger.h"
#include "platform/service_manager.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace torvid {

namespace {

// A broken listening socket is set up again after a pause, so a persistent failure cannot
// spin; a shortage of descriptors or memory leaves it as it is (MeetAcceptShortage).
constexpr std::uint32_t kRestartPauseMs = 100;

std::atomic<bool> stopping{false};

// How long the listener's thread sleeps between looks at the workers still accepting on a
// socket it is about to close.
constexpr std::uint32_t kAcceptorsPollMs = 1;

// One listening socket: the plain HTTP port, or the TLS port, whose connections speak TLS.
struct TListenPoint {
  TListenPoint(bool tls, std::uint32_t index) : Tls(tls), Index(index) {}
  bool Tls;
  std::uint32_t Index;
  std::atomic<platform::SocketHandle> Listening{platform::kInvalidSocket};
  // The set watches the socket: workers accept on its reports, the listener's thread waits.
  std::atomic<bool> Watched{false};
  // Workers accepting on the socket now: it is closed only once none is.
  std::atomic<int> Accepting{0};
  // Signalled when a worker hands the accepting back, and at the stop.
  platform::AutoResetEvent HandedBack;
  // The port setting, which a port 0 gets replaced with the one bound.
  std::int32_t& Port() const { return Tls ? Settings.TlsPort : Settings.ListenPort; }
};
TListenPoint plainPoint{false, 0};
TListenPoint tlsPoint{true, 1};
TListenerHooks hooks{};
// The listening socket the service manager handed over (socket activation), used instead
// of binding one for the plain port; kept over a restart of the accept loop, since it
// cannot be made again.
platform::SocketHandle handed = platform::kInvalidSocket;

[[noreturn]] void SetupFailed(const std::string& text) { platform::ShowMessageBoxAndExit(kServerName, text); }

void PrintBanner(platform::SocketHandle s, platform::SocketHandle tls) {
  // An IPv6 address goes in brackets, so that the port after it stays apart.
  const std::string text = AddressText(Settings.BindAddress);
  const std::string address = Settings.BindAddress.IsV6 ? "[" + text + "]" : text;
  const std::string tlsText = tls == platform::kInvalidSocket
                                  ? std::string()
                                  : ", TLS on " + address + ":" + IntToText(platform::BoundPort(tls));
  platform::WriteConsoleLine(std::string(kServerName) + " listening on " + address + ":" +
                             IntToText(platform::BoundPort(s)) + tlsText + ", document root " +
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

platform::SocketHandle SetUpListeningSocket(TListenPoint& point) {
  if (const int code = platform::NetStartup(); code != 0)
    SetupFailed("Failed to initialize WinSocket,error #" + IntToText(code));
  if (!point.Tls && handed != platform::kInvalidSocket) return UseHandedSocket();
  const platform::SocketHandle s = platform::CreateTcpSocket(Settings.BindAddress.IsV6);
  if (s == platform::kInvalidSocket)
    SetupFailed("Failed to create a socket, Error #" + IntToText(platform::LastNetError()));
  std::int32_t& setting = point.Port();
  const auto port = static_cast<std::uint16_t>(setting & 0xFFFF);
  if (!platform::BindSocket(s, Settings.BindAddress, port))
    SetupFailed("Failed to bind the socket, error #" + IntToText(platform::LastNetError()) +
                ". Probable reason is that another daemon is already running on the same port (" +
                IntToText(setting) + ").");
  // Port 0 asked the system for a free port: from now on the setting names the one bound,
  // as CGI programs read it to build their own URLs.
  if (setting == 0) setting = platform::BoundPort(s);
  if (SocketRegistry == nullptr) CreateSocketRegistry();
  PrepareForShortage();
  // Answers go out at once, in every connection the socket accepts.
  platform::SetNoDelay(s);
  // The system's longest queue: a burst of connections must wait in it, not be dropped.
  platform::ListenSocket(s, platform::MaxListenBacklog());
  PrepareAccepts(s);
  return s;
}

// A connection of the TLS port gets the certificate and key in use at its accept.
std::unique_ptr<TSocket> AcceptedSocket(const TListenPoint& point, platform::SocketHandle h,
                                        const platform::IpAddress& address, std::uint32_t port) {
  auto socket = point.Tls ? std::make_unique<TTlsSocket>(SocketRegistry, CurrentTlsContext())
                          : std::make_unique<TSocket>(SocketRegistry);
  socket->Handle = h;
  socket->RemoteAddress = address;
  socket->RemotePort = port;
  return socket;
}

// The listener's thread waits while the workers accept on the set's reports, until one
// hands the accepting back or the stop; where the set cannot watch the socket, it waits on
// the socket itself. Either way the accept that follows tells what came.
void AwaitConnection(TListenPoint& point, platform::SocketHandle s) {
  point.Watched = true;
  if (!hooks.Watch(point.Index, s)) {
    point.Watched = false;
    platform::WaitForConnection(s);
    return;
  }
  while (point.Watched && !stopping) point.HandedBack.Wait(-1);
}

// The workers stop accepting on the socket before it is closed: a report taken from now on
// finds it given up, and those accepting now are waited for; only then does it leave the
// set, since one of them may have armed it again.
void GiveUpWatch(TListenPoint& point, platform::SocketHandle s) {
  point.Watched = false;
  while (point.Accepting.load() > 0) platform::SleepMilliseconds(kAcceptorsPollMs);
  hooks.Unwatch(point.Index, s);
}

void HandBack(TListenPoint& point) {
  point.Watched = false;
  point.HandedBack.Signal();
}

// A plain connection is served by the worker that accepted it; one whose opening must
// come first (a TLS handshake, a PROXY header), which would be read waiting, waits in the
// set as before.
bool ServedByAcceptor(const TListenPoint& point, const TSocket& socket) {
  return !point.Tls && !MayBeginWithProxyHeader(socket);
}

// Admits one connection a worker accepted: into taken when it serves it itself (while
// taken has room).
int TakeAccepted(const TListenPoint& point, std::unique_ptr<TSocket> socket,
                 std::unique_ptr<TConnection>* taken, int count, int room) {
  const bool served = count < room && ServedByAcceptor(point, *socket);
  std::unique_ptr<TConnection> connection = hooks.Admit(std::move(socket));
  if (!connection) return count;
  if (!served) {
    hooks.Hand(std::move(connection));
    return count;
  }
  // Its bytes may not have come yet: the first read does not wait for them.
  connection->ReportMayBeSpent = true;
  taken[count] = std::move(connection);
  return count + 1;
}

// Holds the count of workers accepting on a socket for the length of a scope.
class TAccepting {
 public:
  explicit TAccepting(TListenPoint& point) : point_(point) { ++point_.Accepting; }
  ~TAccepting() { --point_.Accepting; }
  TAccepting(const TAccepting&) = delete;
  TAccepting& operator=(const TAccepting&) = delete;

 private:
  TListenPoint& point_;
};

// Accepts until an accept fails; false when the failure was the stop.
bool AcceptLoop(TListenPoint& point, platform::SocketHandle s) {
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
        AwaitConnection(point, s);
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
    if (auto connection = hooks.Admit(AcceptedSocket(point, h, address, port)))
      hooks.Hand(std::move(connection));
  }
}

// Accepts on the point's socket until the stop, setting the socket up again (after a
// pause) when it breaks.
void ListenOn(TListenPoint& point, platform::SocketHandle s) {
  for (;;) {
    point.Listening = s;
    // A stop that came while the socket was being set up must still be seen.
    const bool restart = !stopping && AcceptLoop(point, s);
    point.Listening = platform::kInvalidSocket;
    GiveUpWatch(point, s);
    // The handed-over socket is kept over a restart: it cannot be made again.
    if (s != handed || !restart) platform::CloseSocket(s);
    // At the stop the network stays started: on Windows the clean-up would close every
    // socket of the process, the connections still finishing their answers included (a
    // CGI run ended by the stop owes its client a 500). The process ends without it.
    if (!restart) return;
    platform::NetCleanup();
    platform::SleepMilliseconds(kRestartPauseMs);
    if (stopping) return;
    s = SetUpListeningSocket(point);
  }
}

// A socket handed over by the service manager replaces the plain port's bound one, and
// the settings name its address and port (CGI programs read the port); the TLS port, when
// set, is bound on that address.
void TakeHandedSocket() {
  platform::IpAddress address;
  std::uint16_t port = 0;
  handed = platform::TakeHandedListeningSocket(address, port);
  if (handed == platform::kInvalidSocket) return;
  Settings.BindAddress = address;
  Settings.ListenPort = port;
}

platform::SocketHandle tlsSocket = platform::kInvalidSocket;

// The TLS port's accept loop, on a thread of its own beside the listener's.
void ListenForTls(void*) { ListenOn(tlsPoint, tlsSocket); }

}  // namespace

// Both sockets are bound before the banner names them; the TLS port's accepts run on a
// thread of their own, the plain port's on this one.
void RunListener(const TListenerHooks& listenerHooks) {
  hooks = listenerHooks;
  TakeHandedSocket();
  const platform::SocketHandle s = SetUpListeningSocket(plainPoint);
  if (Settings.TlsPort >= 0) tlsSocket = SetUpListeningSocket(tlsPoint);
  PrintBanner(s, tlsSocket);
  // The sockets listen: a service manager waiting for readiness may go on.
  platform::NotifyServiceManager("READY=1");
  platform::SystemThread* tlsThread = nullptr;
  if (tlsSocket != platform::kInvalidSocket) {
    tlsPoint.Listening = tlsSocket;
    tlsThread = platform::StartThread(ListenForTls, nullptr, false);
    if (tlsThread == nullptr) SetupFailed("Failed to start the TLS listener's thread");
  }
  ListenOn(plainPoint, s);
  if (tlsThread != nullptr) {
    platform::WaitThread(tlsThread);
    platform::CloseThread(tlsThread);
  }
}

void StopListener() {
  stopping = true;
  for (TListenPoint* point : {&plainPoint, &tlsPoint}) {
    const platform::SocketHandle s = point->Listening;
    if (s != platform::kInvalidSocket) platform::InterruptListener(s);
    point->HandedBack.Signal();
  }
}

int AcceptReported(std::uint32_t index, std::unique_ptr<TConnection>* taken, int room,
                   bool crowded) {
  TListenPoint& point = index == tlsPoint.Index ? tlsPoint : plainPoint;
  const TAccepting accepting(point);
  // A report of a socket given up since (GiveUpWatch waits for no one who sees this).
  if (!point.Watched) return 0;
  const platform::SocketHandle s = point.Listening;
  int count = 0;
  // A connection left in the queue is the next report's. Where that would come only after
  // many ready connections' reports, the queue is emptied at once, as a thread of its own
  // would: those beyond the worker's room wait in the set, where every worker may take them.
  while (crowded || count < room) {
    platform::IpAddress address;
    std::uint32_t port = 0;
    const platform::SocketHandle h = platform::AcceptSocket(s, address, port);
    if (stopping) {
      if (h != platform::kInvalidSocket) platform::CloseSocket(h);
      HandBack(point);
      return count;
    }
    if (h != platform::kInvalidSocket) {
      count = TakeAccepted(point, AcceptedSocket(point, h, address, port), taken, count, room);
      continue;
    }
    // An empty queue first: Windows counts its code among the passing errors as well.
    const int code = platform::LastNetError();
    if (platform::IsNoConnectionWaiting(code)) break;
    if (platform::IsPassingAcceptError(code)) continue;
    // Anything else is the listener's thread's to meet.
    HandBack(point);
    return count;
  }
  // Armed again before the connections taken are served: another worker accepts meanwhile.
  if (!hooks.Watch(point.Index, s)) HandBack(point);
  return count;
}

}  // namespace torvid
