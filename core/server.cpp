#include "core/server.h"

#include <memory>

#include "base/files.h"
#include "base/text.h"
#include "cgi/cgi_request.h"
#include "cgi/cgi_stop.h"
#include "core/drain.h"
#include "core/listener.h"
#include "core/tls_setup.h"
#include "core/waiting_room.h"
#include "core/worker_pool.h"
#include "log/logs.h"
#include "model/connection.h"
#include "model/settings.h"
#include "net/socket_registry.h"
#include "platform/console.h"
#include "platform/net.h"
#include "platform/thread.h"

namespace torvid {

namespace {

// How long the orderly stop waits for open connections to finish.
constexpr int kStopWaitMs = 10000;
constexpr int kStopPollMs = 10;

// Never destroyed: workers may still be running while the process exits.
TWaitingRoom& Room() {
  static auto* room = new TWaitingRoom;
  return *room;
}

TWorkerPool& Pool() {
  static auto* pool = new TWorkerPool(Room());
  return *pool;
}

[[noreturn]] void SetupFailed(const std::string& text) { platform::ShowMessageBoxAndExit(kServerName, text); }

// Networking stays started for the whole run (the listener's own start-up and clean-up
// nest inside), since the event set holds sockets of its own on some systems.
void SetUpServing() {
  if (const int code = platform::NetStartup(); code != 0)
    SetupFailed("Failed to initialize WinSocket,error #" + IntToText(code));
  if (!Room().Open())
    SetupFailed("Failed to create the set of waiting connections: " +
                SystemErrorText(platform::LastNetError()));
  CreateSocketRegistry();
  SocketRegistry->Waiting = &Room();
  SocketRegistry->DeadlineMissed = LogStalledHandshake;
  if (!Pool().Start())
    SetupFailed("Failed to start the threads that serve connections: " +
                SystemErrorText(platform::LastSystemError()));
}

// Each accepted connection is counted and registered before any worker can serve it, so
// the watchdog watches it from the first.
std::unique_ptr<TConnection> AdmitConnection(std::unique_ptr<TSocket> socket) {
  if (!socket->AcceptHook()) return nullptr;
  // Past the registry's capacity the connection is closed at once, uncounted.
  if (!SocketRegistry->CountConnection(*socket)) return nullptr;
  auto connection = std::make_unique<TConnection>(std::move(socket));
  // The place comes before the registration: the watchdog reads it once registered.
  if (!Room().Admit(*connection) || !connection->Socket->Register()) {
    Room().Dismiss(std::move(connection));  // dropped (closed and uncounted) unserved
    return nullptr;
  }
  return connection;
}

// A connection not served by the thread that accepted it waits for its first bytes in the
// set, like every later request's.
void HandConnection(std::unique_ptr<TConnection> connection) {
  if (auto refused = Room().Enter(std::move(connection))) Pool().ServeOnNewWorker(std::move(refused));
}

bool WatchListener(std::uint32_t index, platform::SocketHandle s) {
  return Room().WatchListener(index, s);
}

void UnwatchListener(std::uint32_t index, platform::SocketHandle s) {
  Room().UnwatchListener(index, s);
}

// Waits, a poll at a time, while the condition holds and the stop wait is not used up.
template <class Condition>
void WaitWhile(Condition holds, int& waited) {
  for (; holds() && waited < kStopWaitMs; waited += kStopPollMs)
    platform::SleepMilliseconds(kStopPollMs);
}

// Accepting has stopped. The set is closed first: no worker takes a connection any more,
// and the connections waiting in it are closed. Then the CGI runs end and their clients
// get their answers, the watchdog stops, the connections still in flight are shut down and
// waited for, and the logs close.
[[noreturn]] void StopInOrder() {
  int waited = 0;
  Room().Close();
  EndCgiRuns();
  WaitWhile([] { return CgiAnswersInProgress() > 0; }, waited);
  SocketRegistry->Watchdog->Stop();
  SocketRegistry->ShutdownAll();
  WaitWhile([] { return SocketRegistry->Count() > 0; }, waited);
  CloseLogs();
  // Workers still finishing a CGI run must not meet the process's static destructors.
  platform::ExitProcess(0);
}

}  // namespace

void RunServing() {
  SetUpServing();
  Room().SetAcceptor(AcceptReported);
  RunListener({AdmitConnection, HandConnection, WatchListener, UnwatchListener});
  // A drain (SIGTERM) waits a bounded time for the connections in flight first.
  DrainConnections(Room(), Settings.DrainMs);
  StopInOrder();
}

void StopServing() { StopListener(); }

}  // namespace torvid
