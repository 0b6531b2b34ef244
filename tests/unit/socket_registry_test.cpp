// The watchdog: idle sockets are shut down after more than five ticks, activity keeps a
// socket, and without a connection the watchdog does not tick at all.
#include "net/socket_registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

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
