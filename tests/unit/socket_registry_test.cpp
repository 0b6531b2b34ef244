// The watchdog: idle sockets are shut down after more than five ticks, activity keeps a
// socket, without a connection the watchdog does not tick at all, and sockets that have not
// opened by their deadline are ended at it.
#include "net/socket_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/socket.h>

#include "net/socket.h"
#include "os_test_support.h"

namespace {

using namespace torvid;
using torvid_test::WaitUntil;

// The peer has seen the socket shut down (end of stream) rather than nothing yet.
bool PeerSeesShutdown(int peer) {
  char byte;
  return recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
}

// A registered socket on one end of a pair; the test keeps the other end.
class NetWatchedSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.ok());
    socket_ = std::make_unique<TSocket>(&registry_);
    socket_->Handle = pair_.TakeA();
    ASSERT_TRUE(socket_->Register());
  }
  void TickTimes(int n) {
    for (int i = 0; i < n; ++i) registry_.Tick();
  }
  // Nothing counted: the watchdog sleeps, and only the ticks the test makes happen.
  TSocketRegistry registry_{60000};
  torvid_test::SocketPair pair_;
  std::unique_ptr<TSocket> socket_;
};

TEST_F(NetWatchedSocket, SixthIdleTickShutsTheSocketDownAndLaterTicksSkipIt) {
  TickTimes(5);
  EXPECT_EQ(socket_->IdleTicks.load(), 5);
  EXPECT_FALSE(PeerSeesShutdown(pair_.b()));
  registry_.Tick();
  EXPECT_EQ(socket_->IdleTicks.load(), -1);
  EXPECT_TRUE(PeerSeesShutdown(pair_.b()));
  TickTimes(3);
  EXPECT_EQ(socket_->IdleTicks.load(), -1);
  EXPECT_TRUE(socket_->Registered);  // it stays until its owner destroys it
}

TEST_F(NetWatchedSocket, ActivityBetweenTicksKeepsTheConnection) {
  char buffer[4];
  for (int round = 0; round < 3; ++round) {
    TickTimes(5);
    if (round % 2 == 0) {
      EXPECT_EQ(socket_->WriteString("x"), 1);
      ASSERT_EQ(recv(pair_.b(), buffer, sizeof buffer, 0), 1);
    } else {
      ASSERT_EQ(send(pair_.b(), "y", 1, 0), 1);
      EXPECT_EQ(socket_->Read(buffer, sizeof buffer), 1);
    }
    EXPECT_EQ(socket_->IdleTicks.load(), 0);
  }
  EXPECT_FALSE(PeerSeesShutdown(pair_.b()));
}

TEST_F(NetWatchedSocket, ShutdownAllEndsEveryRegisteredConnection) {
  registry_.ShutdownAll();
  EXPECT_TRUE(PeerSeesShutdown(pair_.b()));
  char buffer[4];
  EXPECT_EQ(socket_->Read(buffer, sizeof buffer), 0);  // the owner's read returns
}

TEST(NetWatchdog, TicksOnlyWhileConnectionsExistAndCutsAnIdleOne) {
  constexpr std::int32_t kTickMs = 20;
  TSocketRegistry registry(kTickMs);
  platform::SleepMilliseconds(10 * kTickMs);
  EXPECT_EQ(registry.Watchdog->Ticks.load(), 0u);  // no connection, no tick

  torvid_test::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  auto socket = std::make_unique<TSocket>(&registry);
  socket->Handle = pair.TakeA();
  ASSERT_TRUE(registry.CountConnection(*socket));
  ASSERT_TRUE(socket->Register());
  ASSERT_TRUE(WaitUntil([&] { return socket->IdleTicks.load() == -1; }));
  EXPECT_GE(registry.Watchdog->Ticks.load(), 5u);
  // The tick marks the socket before it shuts the connection down.
  EXPECT_TRUE(WaitUntil([&] { return PeerSeesShutdown(pair.b()); }));

  socket.reset();  // the last connection: at most the running wait's tick follows
  const std::uint32_t ticks = registry.Watchdog->Ticks.load();
  platform::SleepMilliseconds(15 * kTickMs);
  EXPECT_LE(registry.Watchdog->Ticks.load(), ticks + 1);
}

}  // namespace

// A socket that must open by a moment the test sets.
struct TDeadlineSocket : TSocket {
  TDeadlineSocket(TSocketRegistry* registry, std::int64_t atMs) : TSocket(registry) { deadline.AtMs = atMs; }
  ~TDeadlineSocket() override { Registry()->DropDeadline(deadline); }
  TSocketDeadline* Deadline() override { return &deadline; }
  TSocketDeadline deadline{*this};
};

// The sockets that wait for their clients, as the waiting room would claim and close them;
// what the watchdog's thread did, read by the test's under the lock.
struct TFakeWaiting : TWaitingSockets {
  std::vector<TSocket*> waiting;
  bool ClaimIdle(TSocket& socket) override {
    return std::find(waiting.begin(), waiting.end(), &socket) != waiting.end();
  }
  void CloseClaimed(TSocket& socket) override { Note(closed, &socket); }
  static void Note(std::vector<const TSocket*>& list, const TSocket* socket) {
    std::lock_guard<std::mutex> hold(lock);
    list.push_back(socket);
  }
  static std::vector<const TSocket*> Seen(const std::vector<const TSocket*>& list) {
    std::lock_guard<std::mutex> hold(lock);
    return list;
  }
  static inline std::mutex lock;
  static inline std::vector<const TSocket*> closed, missed;
};

void NoteMissed(const TSocket& socket) { TFakeWaiting::Note(TFakeWaiting::missed, &socket); }

// At each socket's deadline (not before it) the watchdog, waking for it between its ticks,
// ends the socket: a waiting one is told of and closed, one a thread holds is shut down
// for its thread to see; a deadline met (dropped) ends nothing, and deadlines listed out
// of order end in order.
TEST(NetWatchdog, EndsSocketsThatHaveNotOpenedByTheirDeadline) {
  TFakeWaiting waiting;  // outlives the watchdog, which reads it
  TSocketRegistry registry(60000);
  registry.Waiting = &waiting;
  registry.DeadlineMissed = NoteMissed;
  torvid_test::SocketPair held, waits, met;
  ASSERT_TRUE(held.ok() && waits.ok() && met.ok());
  const std::int64_t start = SteadyMs();
  TDeadlineSocket late(&registry, start + 700), early(&registry, start + 150), kept(&registry, start + 400);
  late.Handle = held.TakeA();
  early.Handle = waits.TakeA();
  kept.Handle = met.TakeA();
  waiting.waiting.push_back(&early);
  for (TDeadlineSocket* s : {&late, &early, &kept}) ASSERT_TRUE(s->Register());
  registry.DropDeadline(kept.deadline);

  using Sockets = std::vector<const TSocket*>;
  ASSERT_TRUE(WaitUntil([&] { return !TFakeWaiting::Seen(TFakeWaiting::closed).empty(); }));
  EXPECT_GE(SteadyMs(), start + 150);
  EXPECT_EQ(TFakeWaiting::Seen(TFakeWaiting::closed), Sockets{&early});
  EXPECT_EQ(TFakeWaiting::Seen(TFakeWaiting::missed), Sockets{&early});
  EXPECT_EQ(early.IdleTicks.load(), -1);
  EXPECT_FALSE(PeerSeesShutdown(held.b()));
  ASSERT_TRUE(WaitUntil([&] { return PeerSeesShutdown(held.b()); }));
  EXPECT_GE(SteadyMs(), start + 700);
  EXPECT_EQ(late.IdleTicks.load(), -1);
  EXPECT_EQ(TFakeWaiting::Seen(TFakeWaiting::closed).size(), 1u);  // held by a thread: that thread closes it
  EXPECT_EQ(kept.IdleTicks.load(), 0);
  EXPECT_FALSE(PeerSeesShutdown(met.b()));
  EXPECT_EQ(registry.Watchdog->Ticks.load(), 0u);  // no connection counted: no tick
}
