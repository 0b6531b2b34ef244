// The event set on real loopback connections: a report per arming to exactly one waiter,
// input already waiting and a peer's end reported at once, removal, the time-out, and the
// close that ends every wait.
#include "platform/event_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "loopback_connection.h"

namespace {

using namespace platform;
using torvid_test::LoopbackConnection;

class EventSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NetStartup(), 0);
    listener_ = CreateTcpSocket();
    ASSERT_NE(listener_, kInvalidSocket);
    ASSERT_TRUE(BindSocket(listener_, IpAddress::V4(0x0100007F), 0));  // 127.0.0.1
    ASSERT_TRUE(ListenSocket(listener_, 64));
    port_ = BoundPort(listener_);
    set_ = CreateEventSet();
    ASSERT_NE(set_, nullptr);
  }
  void TearDown() override {
    connections_.clear();
    if (set_ != nullptr) DestroyEventSet(set_);
    if (listener_ != kInvalidSocket) CloseSocket(listener_);
    NetCleanup();
  }
  LoopbackConnection& Connect() {
    connections_.push_back(std::make_unique<LoopbackConnection>(listener_, port_));
    return *connections_.back();
  }
  // The key of the next report within the limit; ~0 when none came.
  std::uint64_t NextKey(std::int32_t limitMs = 5000) {
    std::uint64_t key = 0;
    return Wait(key, limitMs) == EventWait::Ready ? key : ~std::uint64_t{0};
  }
  // One report at a time.
  EventWait Wait(std::uint64_t& key, std::int32_t limitMs) {
    int count = 0;
    const EventWait result = WaitForEvents(set_, &key, 1, count, limitMs);
    EXPECT_TRUE(result != EventWait::Ready || count == 1);
    return result;
  }

  SocketHandle listener_ = kInvalidSocket;
  std::uint16_t port_ = 0;
  EventSet* set_ = nullptr;
  std::vector<std::unique_ptr<LoopbackConnection>> connections_;
};

TEST_F(EventSetTest, AnArmedSocketIsReportedOncePerArming) {
  LoopbackConnection& c = Connect();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(ArmSocket(set_, c.server, 7, false));
  std::uint64_t key = 0;
  EXPECT_EQ(Wait(key, 50), EventWait::TimedOut) << "nothing came yet";
  ASSERT_TRUE(c.SendByte());
  EXPECT_EQ(NextKey(), 7u);
  // Still unread, but disarmed: no second report until it is armed again, then at once.
  EXPECT_EQ(Wait(key, 100), EventWait::TimedOut);
  ASSERT_TRUE(ArmSocket(set_, c.server, 8, true));
  EXPECT_EQ(NextKey(), 8u);
  // A wrong hint costs a call, never the arming.
  ASSERT_TRUE(ArmSocket(set_, c.server, 9, false));
  EXPECT_EQ(NextKey(), 9u);
  LoopbackConnection& other = Connect();
  ASSERT_TRUE(other.ok() && other.SendByte());
  ASSERT_TRUE(ArmSocket(set_, other.server, 10, true));
  EXPECT_EQ(NextKey(), 10u);
}

TEST_F(EventSetTest, ThePeersEndIsReportedAndARemovedSocketIsNot) {
  LoopbackConnection& ended = Connect();
  LoopbackConnection& removed = Connect();
  ASSERT_TRUE(ended.ok() && removed.ok());
  ASSERT_TRUE(ArmSocket(set_, ended.server, 1, false));
  ASSERT_TRUE(ArmSocket(set_, removed.server, 2, false));
  RemoveSocket(set_, removed.server);
  ASSERT_TRUE(removed.SendByte());
  ShutdownSocket(ended.client);
  EXPECT_EQ(NextKey(), 1u);
  std::uint64_t key = 0;
  EXPECT_EQ(Wait(key, 200), EventWait::TimedOut);
}

// More sockets than one select can watch, and a single waiter: a socket far down the set
// is still reported, as soon as it is ready and again after it is armed anew (a waiter
// must not select over the first sockets alone while others wait unwatched).
TEST_F(EventSetTest, OneWaiterWatchesEverySocketOfALargeSet) {
  constexpr int kConnections = 1100;
  for (int i = 0; i < kConnections; ++i) {
    LoopbackConnection& c = Connect();
    ASSERT_TRUE(c.ok()) << i;
    ASSERT_TRUE(ArmSocket(set_, c.server, static_cast<std::uint64_t>(i), false)) << i;
  }
  for (int i : {kConnections - 1, 0, kConnections - 50}) {
    LoopbackConnection& c = *connections_[static_cast<std::size_t>(i)];
    ASSERT_TRUE(c.SendByte());
    EXPECT_EQ(NextKey(), static_cast<std::uint64_t>(i));
  }
}

// Many threads wait on one set, taking a few reports at a time; every connection that
// becomes ready reaches exactly one of them.
TEST_F(EventSetTest, EachReportReachesExactlyOneOfManyWaiters) {
  constexpr int kConnections = 40;
  constexpr int kWaiters = 6;
  for (int i = 0; i < kConnections; ++i) {
    LoopbackConnection& c = Connect();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(ArmSocket(set_, c.server, static_cast<std::uint64_t>(i), false));
  }
  std::vector<std::atomic<int>> seen(kConnections);
  std::atomic<int> reports{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w)
    waiters.emplace_back([&] {
      // A few at a time: a batch holds each key once too.
      for (;;) {
        std::uint64_t keys[4];
        int count = 0;
        if (WaitForEvents(set_, keys, 4, count, 10000) != EventWait::Ready) return;
        for (int i = 0; i < count; ++i) {
          ++seen[static_cast<std::size_t>(keys[i])];
          ++reports;
        }
      }
    });
  for (auto& c : connections_) ASSERT_TRUE(c->SendByte());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reports < kConnections && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Time for a wrong second report to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CloseEventSet(set_);
  for (auto& t : waiters) t.join();
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1) << i;
}

TEST_F(EventSetTest, CloseEndsRunningAndLaterWaits) {
  LoopbackConnection& c = Connect();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(ArmSocket(set_, c.server, 3, false));
  std::vector<std::thread> waiters;
  std::atomic<int> closed{0};
  for (int w = 0; w < 3; ++w)
    waiters.emplace_back([&] {
      std::uint64_t key = 0;
      if (Wait(key, -1) == EventWait::Closed) ++closed;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CloseEventSet(set_);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closed, 3);
  ASSERT_TRUE(c.SendByte());
  std::uint64_t key = 0;
  EXPECT_EQ(Wait(key, 1000), EventWait::Closed);
}

}  // namespace
