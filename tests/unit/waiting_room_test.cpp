// The waiting room on real loopback connections: a connection waits holding nothing and
// comes back when its client sends; one the watchdog claims is closed without a worker and
// its report never hands it out; the stop closes every waiting connection and every later
// one, and ends every Take; the drain does the same but leaves Take serving the rest.
#include "core/waiting_room.h"

#include <gtest/gtest.h>

#include <memory>

#include "loopback_connection.h"

namespace torvid {
namespace {

using torvid_test::LoopbackConnection;

class WaitingRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::NetStartup(), 0);
    listener_ = platform::CreateTcpSocket();
    ASSERT_TRUE(platform::BindSocket(listener_, platform::IpAddress::V4(0x0100007F), 0));
    ASSERT_TRUE(platform::ListenSocket(listener_, 16));
    port_ = platform::BoundPort(listener_);
    ASSERT_TRUE(room_.Open());
  }
  void TearDown() override {
    room_.Close();
    platform::CloseSocket(listener_);
    platform::NetCleanup();
  }
  // A connection of the room's, its socket taken over from the pair (the client stays).
  std::unique_ptr<TConnection> Admitted(LoopbackConnection& pair) {
    auto socket = std::make_unique<TSocket>();
    socket->Handle = pair.server;
    pair.server = platform::kInvalidSocket;
    auto connection = std::make_unique<TConnection>(std::move(socket));
    EXPECT_TRUE(room_.Admit(*connection));
    return connection;
  }
  // Whether the client sees its connection end: its read gives no bytes (the end of the
  // stream, or a reset when the server closed with a byte unread).
  static bool ClosedForClient(LoopbackConnection& pair) {
    char byte;
    return platform::ReceiveBytes(pair.client, &byte, 1) <= 0;
  }

  // One connection from Take: the room's answer, the connection in taken.
  TWaitingRoom::Taken TakeOne(std::int32_t limitMs, std::unique_ptr<TConnection>& taken) {
    TWaitingRoom::TTaken batch;
    int count = 0;
    const TWaitingRoom::Taken result = room_.Take(limitMs, batch, count);
    if (result == TWaitingRoom::Taken::Connections) {
      EXPECT_EQ(count, 1);
      taken = std::move(batch[0]);
    }
    return result;
  }

  platform::SocketHandle listener_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
  TWaitingRoom room_;
};

TEST_F(WaitingRoomTest, AConnectionComesBackWhenItsClientSends) {
  LoopbackConnection pair(listener_, port_);
  ASSERT_TRUE(pair.ok());
  auto connection = Admitted(pair);
  TConnection* const address = connection.get();
  EXPECT_EQ(room_.Enter(std::move(connection)), nullptr);
  std::unique_ptr<TConnection> taken;
  EXPECT_EQ(TakeOne(50, taken), TWaitingRoom::Taken::TimedOut);
  ASSERT_TRUE(pair.SendByte());
  ASSERT_EQ(TakeOne(5000, taken), TWaitingRoom::Taken::Connections);
  EXPECT_EQ(taken.get(), address);
  // Again, for the next request.
  EXPECT_EQ(room_.Enter(std::move(taken)), nullptr);
  ASSERT_EQ(TakeOne(5000, taken), TWaitingRoom::Taken::Connections);
  EXPECT_EQ(taken.get(), address);
  room_.Dismiss(std::move(taken));
  EXPECT_TRUE(ClosedForClient(pair));
}

TEST_F(WaitingRoomTest, AnIdleConnectionIsClosedByItsClaimerAlone) {
  LoopbackConnection pair(listener_, port_);
  ASSERT_TRUE(pair.ok());
  auto connection = Admitted(pair);
  TSocket& socket = *connection->Socket;
  // Not waiting yet: nothing to claim (a connection in flight is shut down instead).
  EXPECT_FALSE(room_.ClaimIdle(socket));
  EXPECT_EQ(room_.Enter(std::move(connection)), nullptr);
  ASSERT_TRUE(room_.ClaimIdle(socket));
  EXPECT_FALSE(room_.ClaimIdle(socket)) << "claimed twice";
  // The client sends after the claim: the report must not hand the connection out.
  ASSERT_TRUE(pair.SendByte());
  room_.CloseClaimed(socket);
  EXPECT_TRUE(ClosedForClient(pair));
  std::unique_ptr<TConnection> taken;
  EXPECT_EQ(TakeOne(200, taken), TWaitingRoom::Taken::TimedOut);
  EXPECT_EQ(taken, nullptr);
}

TEST_F(WaitingRoomTest, CloseEndsTakesAndClosesWaitingAndLaterConnections) {
  LoopbackConnection waiting(listener_, port_);
  LoopbackConnection later(listener_, port_);
  ASSERT_TRUE(waiting.ok() && later.ok());
  EXPECT_EQ(room_.Enter(Admitted(waiting)), nullptr);
  auto afterwards = Admitted(later);
  room_.Close();
  EXPECT_TRUE(room_.Closed());
  EXPECT_TRUE(ClosedForClient(waiting));
  EXPECT_EQ(room_.Enter(std::move(afterwards)), nullptr);
  EXPECT_TRUE(ClosedForClient(later));
  std::unique_ptr<TConnection> taken;
  EXPECT_EQ(TakeOne(-1, taken), TWaitingRoom::Taken::Closed);
}

// The drain closes what waits and what comes back to wait, while a connection already
// reported is still handed out to be served.
TEST_F(WaitingRoomTest, DismissWaitingClosesWaitingAndReturningConnectionsAndTakeGoesOn) {
  LoopbackConnection waiting(listener_, port_);
  LoopbackConnection served(listener_, port_);
  ASSERT_TRUE(waiting.ok() && served.ok());
  // One connection waits at a time while this thread takes: the select backend's lone
  // waiter watches one group of sockets.
  EXPECT_EQ(room_.Enter(Admitted(served)), nullptr);
  ASSERT_TRUE(served.SendByte());
  std::unique_ptr<TConnection> taken;
  ASSERT_EQ(TakeOne(5000, taken), TWaitingRoom::Taken::Connections);
  EXPECT_EQ(room_.Enter(Admitted(waiting)), nullptr);
  room_.DismissWaiting();
  EXPECT_FALSE(room_.Closed());
  EXPECT_TRUE(ClosedForClient(waiting));
  // The one in flight comes back to wait after its answer: it is closed, not let in.
  EXPECT_EQ(room_.Enter(std::move(taken)), nullptr);
  EXPECT_TRUE(ClosedForClient(served));
  EXPECT_EQ(TakeOne(100, taken), TWaitingRoom::Taken::TimedOut);
}

}  // namespace
}  // namespace torvid
