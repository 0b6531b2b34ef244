// The waiting room on real loopback connections: a connection waits holding nothing and
// comes back when its client sends; one the watchdog claims is closed without a worker and
// its report never hands it out; the stop closes every waiting connection and every later
// one, and ends every Take; the drain does the same but leaves Take serving the rest; and
// no byte of a client is lost to a wait, whatever comes while its connection is served.
#include "core/waiting_room.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "loopback_connection.h"

namespace torvid {
namespace {

using torvid_test::LoopbackConnection;

class WaitingRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(torvid_test::OpenLoopbackListener(listener_, port_));
    ASSERT_TRUE(room_.Open());
  }
  void TearDown() override {
    room_.Close();
    torvid_test::CloseLoopbackListener(listener_);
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

// A worker's read of what a report told (the reader's first read waits for nothing).
std::int32_t ReadWhatCame(TConnection& c, char* buffer, std::int32_t size) {
  c.ReportMayBeSpent = false;
  return c.Socket->ReadNow(buffer, size);
}

// Waits, bounded, until the client's bytes have reached the server's end.
bool Arrived(platform::SocketHandle s) {
  for (int i = 0; i < 5000; ++i) {
    if (platform::InputOrEndWaiting(s)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Bytes that come while the connection is served are never lost: a set that keeps sockets
// reports them at once, to nobody, and the connection must come back at its Enter; a set
// that arms per wait reports them once it is armed.
TEST_F(WaitingRoomTest, BytesThatComeWhileServedAreServedAfterTheWait) {
  LoopbackConnection pair(listener_, port_);
  ASSERT_TRUE(pair.ok());
  auto connection = Admitted(pair);
  TConnection* const address = connection.get();
  ASSERT_EQ(room_.Enter(std::move(connection)), nullptr);
  ASSERT_TRUE(pair.SendByte());
  std::unique_ptr<TConnection> taken;
  ASSERT_EQ(TakeOne(5000, taken), TWaitingRoom::Taken::Connections);
  char buffer[16];
  ASSERT_EQ(ReadWhatCame(*taken, buffer, sizeof buffer), 1);
  // The next request comes while this one is served: its report is no one's to take.
  ASSERT_TRUE(pair.SendByte());
  ASSERT_TRUE(Arrived(taken->Socket->Handle));
  std::unique_ptr<TConnection> other;
  EXPECT_EQ(TakeOne(200, other), TWaitingRoom::Taken::TimedOut);
  std::unique_ptr<TConnection> back = room_.Enter(std::move(taken));
  if (!back) {
    ASSERT_EQ(TakeOne(5000, back), TWaitingRoom::Taken::Connections);
  }
  EXPECT_EQ(back.get(), address);
  EXPECT_EQ(ReadWhatCame(*back, buffer, sizeof buffer), 1);
  // Nothing more came: it waits, and the next byte brings it back.
  EXPECT_EQ(room_.Enter(std::move(back)), nullptr);
  EXPECT_EQ(TakeOne(100, back), TWaitingRoom::Taken::TimedOut);
  ASSERT_TRUE(pair.SendByte());
  ASSERT_EQ(TakeOne(5000, back), TWaitingRoom::Taken::Connections);
  EXPECT_EQ(back.get(), address);
  room_.Dismiss(std::move(back));
}

// The client's end, come with its last bytes and read with them, brings the connection
// back after its wait, so that it is closed rather than left to the watchdog.
TEST_F(WaitingRoomTest, AnEndThatCameWithTheLastBytesIsNotLost) {
  LoopbackConnection pair(listener_, port_);
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(room_.Enter(Admitted(pair)), nullptr);
  ASSERT_TRUE(pair.SendByte());
  pair.CloseClient();
  std::unique_ptr<TConnection> taken;
  ASSERT_EQ(TakeOne(5000, taken), TWaitingRoom::Taken::Connections);
  char buffer[16];
  ASSERT_EQ(ReadWhatCame(*taken, buffer, sizeof buffer), 1);
  std::unique_ptr<TConnection> back = room_.Enter(std::move(taken));
  if (!back) {
    ASSERT_EQ(TakeOne(5000, back), TWaitingRoom::Taken::Connections);
  }
  EXPECT_EQ(ReadWhatCame(*back, buffer, sizeof buffer), 0);
  room_.Dismiss(std::move(back));
}

// Workers take, serve and put back connections whose clients send all the while: every
// byte is echoed (no readiness is lost), and no connection is ever served by two workers
// at once.
TEST_F(WaitingRoomTest, ManyWorkersServeEachConnectionAloneAndLoseNoByte) {
  constexpr int kClients = 12, kWorkers = 4, kRounds = 150;
  std::vector<std::unique_ptr<LoopbackConnection>> pairs;
  for (int i = 0; i < kClients; ++i) {
    pairs.push_back(std::make_unique<LoopbackConnection>(listener_, port_));
    ASSERT_TRUE(pairs.back()->ok());
  }
  // Each connection's index, fixed before any worker runs, and whether it is being served.
  std::vector<std::unique_ptr<TConnection>> admitted;
  std::unordered_map<const TConnection*, int> index;
  for (auto& pair : pairs) {
    admitted.push_back(Admitted(*pair));
    index[admitted.back().get()] = static_cast<int>(admitted.size()) - 1;
  }
  std::vector<std::atomic<bool>> busy(kClients);
  std::atomic<int> twice{0};
  auto serve = [&](std::unique_ptr<TConnection> c) {
    while (c) {
      std::atomic<bool>& serving = busy[static_cast<std::size_t>(index.at(c.get()))];
      if (serving.exchange(true)) ++twice;
      char buffer[64];
      const std::int32_t n = ReadWhatCame(*c, buffer, sizeof buffer);
      if (n > 0) platform::SendBytes(c->Socket->Handle, buffer, static_cast<std::size_t>(n));
      serving.store(false);
      if (n == 0) return room_.Dismiss(std::move(c));
      c = room_.Enter(std::move(c));
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&] {
      for (;;) {
        TWaitingRoom::TTaken batch;
        int count = 0;
        const TWaitingRoom::Taken result = room_.Take(50, batch, count);
        if (result == TWaitingRoom::Taken::Closed) return;
        if (result != TWaitingRoom::Taken::Connections) continue;
        for (int i = 0; i < count; ++i) serve(std::move(batch[i]));
      }
    });
  for (auto& connection : admitted) EXPECT_EQ(room_.Enter(std::move(connection)), nullptr);
  std::atomic<int> lost{0};
  std::vector<std::thread> clients;
  for (auto& pair : pairs)
    clients.emplace_back([&, client = pair->client] {
      for (int round = 0; round < kRounds; ++round) {
        if (platform::SendBytes(client, "x", 1) != 1 || !Arrived(client)) {
          ++lost;
          return;
        }
        char byte;
        if (platform::ReceiveBytes(client, &byte, 1) != 1) {
          ++lost;
          return;
        }
      }
    });
  for (auto& t : clients) t.join();
  room_.Close();
  for (auto& t : workers) t.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(twice.load(), 0);
}

// What the room's acceptor saw, for the test below: the listening socket it accepts on,
// and the index and room of its last call.
struct TAcceptorCalls {
  platform::SocketHandle Listener = platform::kInvalidSocket;
  TWaitingRoom* Owner = nullptr;
  int Calls = 0;
  std::uint32_t Index = 0;
  int Space = 0;
  bool Crowded = false;
} acceptorCalls;

int AcceptOne(std::uint32_t index, std::unique_ptr<TConnection>* taken, int room, bool crowded) {
  acceptorCalls.Crowded = crowded;
  ++acceptorCalls.Calls;
  acceptorCalls.Index = index;
  acceptorCalls.Space = room;
  platform::IpAddress address;
  std::uint32_t port = 0;
  auto socket = std::make_unique<TSocket>();
  socket->Handle = platform::AcceptSocket(acceptorCalls.Listener, address, port);
  if (socket->Handle == platform::kInvalidSocket) return 0;
  taken[0] = std::make_unique<TConnection>(std::move(socket));
  EXPECT_TRUE(acceptorCalls.Owner->Admit(*taken[0]));
  return 1;
}

// A watched listening socket is reported once, to the acceptor with its index and room for
// a whole batch; the connection it accepts comes out of Take. It is reported again only once
// it is watched again, and never once it has left the set.
TEST_F(WaitingRoomTest, AWatchedListenerIsReportedOnceToTheAcceptor) {
  acceptorCalls = {listener_, &room_};
  room_.SetAcceptor(AcceptOne);
  std::vector<platform::SocketHandle> clients;
  std::unique_ptr<TConnection> taken;
  ASSERT_TRUE(room_.WatchListener(1, listener_));
  clients.push_back(LoopbackConnection::Connect(port_));
  ASSERT_EQ(TakeOne(5000, taken), TWaitingRoom::Taken::Connections);
  EXPECT_NE(taken->Socket->Handle, platform::kInvalidSocket);
  EXPECT_EQ(acceptorCalls.Calls, 1);
  EXPECT_EQ(acceptorCalls.Index, 1u);
  EXPECT_EQ(acceptorCalls.Space, TWaitingRoom::kTakenAtOnce);
  EXPECT_FALSE(acceptorCalls.Crowded);
  room_.Dismiss(std::move(taken));
  // Disarmed by its report: the next connection waits in the queue.
  clients.push_back(LoopbackConnection::Connect(port_));
  EXPECT_EQ(TakeOne(100, taken), TWaitingRoom::Taken::TimedOut);
  ASSERT_TRUE(room_.WatchListener(1, listener_));
  ASSERT_EQ(TakeOne(5000, taken), TWaitingRoom::Taken::Connections);
  EXPECT_EQ(acceptorCalls.Calls, 2);
  room_.Dismiss(std::move(taken));
  // Out of the set, even armed before.
  ASSERT_TRUE(room_.WatchListener(1, listener_));
  room_.UnwatchListener(1, listener_);
  clients.push_back(LoopbackConnection::Connect(port_));
  EXPECT_EQ(TakeOne(100, taken), TWaitingRoom::Taken::TimedOut);
  EXPECT_EQ(acceptorCalls.Calls, 2);
  for (const platform::SocketHandle c : clients) platform::CloseSocket(c);
}

// Reported in a full batch, beside ready connections: the acceptor is told the set is
// crowded, and given room only for what the batch leaves, wherever its report came.
TEST_F(WaitingRoomTest, AListenerReportedInAFullBatchIsCrowdedAndGetsTheRoomLeft) {
  acceptorCalls = {listener_, &room_};
  room_.SetAcceptor(AcceptOne);
  constexpr int kReady = TWaitingRoom::kTakenAtOnce - 1;
  std::vector<std::unique_ptr<LoopbackConnection>> pairs;
  for (int i = 0; i < kReady; ++i) {
    pairs.push_back(std::make_unique<LoopbackConnection>(listener_, port_));
    ASSERT_TRUE(pairs.back()->ok());
    EXPECT_EQ(room_.Enter(Admitted(*pairs.back())), nullptr);
    ASSERT_TRUE(pairs.back()->SendByte());
  }
  const platform::SocketHandle client = LoopbackConnection::Connect(port_);
  ASSERT_TRUE(room_.WatchListener(0, listener_));
  // Every socket was ready as it was armed: one wait takes all their reports.
  TWaitingRoom::TTaken batch;
  int count = 0;
  ASSERT_EQ(room_.Take(5000, batch, count), TWaitingRoom::Taken::Connections);
  EXPECT_EQ(count, TWaitingRoom::kTakenAtOnce);
  EXPECT_EQ(acceptorCalls.Calls, 1);
  EXPECT_TRUE(acceptorCalls.Crowded);
  EXPECT_EQ(acceptorCalls.Space, 1);
  for (int i = 0; i < count; ++i) room_.Dismiss(std::move(batch[i]));
  platform::CloseSocket(client);
}

}  // namespace
}  // namespace torvid
