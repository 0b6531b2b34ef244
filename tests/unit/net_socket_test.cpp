#include "net/socket.h"
#include "net/long_wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "long_wait_test_support.h"
#include "loopback_connection.h"
#include "net/socket_registry.h"
#include "os_test_support.h"

namespace {

using namespace torvid;

// Records every send; the call numbered failAt (1-based) fails, and a send may be short.
class TRecordingSocket : public TSocket {
 public:
  using TSocket::TSocket;
  std::vector<std::size_t> Sends;
  std::size_t FailAt = 0;
  long ShortSend = -1;

  std::int64_t RawSend(const void*, std::size_t count) override {
    Sends.push_back(count);
    if (Sends.size() == FailAt) {
      LastError = EPIPE;
      return 0;
    }
    if (ShortSend >= 0) return ShortSend;
    return static_cast<long>(count);
  }
};

TEST(NetSocket, WriteSendsPiecesOfAtMost16384AndClearsIdleTicks) {
  const std::string data(40000, 'x');
  TRecordingSocket s;
  s.IdleTicks = 3;
  EXPECT_EQ(s.Write(data.data(), 40000), 40000);
  EXPECT_EQ(s.Sends, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_EQ(s.IdleTicks.load(), 0);
  EXPECT_EQ(s.LastError, 0);
}

TEST(NetSocket, WriteStopsAtAFailedOrShortPiece) {
  const std::string data(40000, 'x');
  TRecordingSocket failing;
  failing.FailAt = 2;
  EXPECT_EQ(failing.Write(data.data(), 40000), 16384);
  EXPECT_EQ(failing.Sends.size(), 2u);
  EXPECT_EQ(failing.LastError, EPIPE);

  TRecordingSocket slow;
  slow.ShortSend = 1000;
  EXPECT_EQ(slow.Write(data.data(), 40000), 1000);  // never retried
  EXPECT_EQ(slow.Sends.size(), 1u);
}

TEST(NetSocket, EmptyWriteMakesNoCallAndLeavesIdleTicks) {
  TRecordingSocket s;
  s.IdleTicks = 4;
  EXPECT_EQ(s.Write("x", 0), 0);
  EXPECT_EQ(s.WriteString(""), 0);
  EXPECT_TRUE(s.Sends.empty());
  EXPECT_EQ(s.IdleTicks.load(), 4);
}

TEST(NetSocket, RealConnectionCarriesDataAndPeerCloseReadsZeroWithoutError) {
  torvid_test::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  TSocket s;
  s.Handle = pair.TakeA();
  EXPECT_EQ(s.WriteString("hello"), 5);
  char buffer[16];
  ASSERT_EQ(recv(pair.b(), buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  pair.CloseB();
  s.IdleTicks = 2;
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 0);
  EXPECT_EQ(s.LastError, 0);
  EXPECT_EQ(s.IdleTicks.load(), 0);

  EXPECT_EQ(s.WriteString("gone"), 0);  // no SIGPIPE: the error is remembered
  EXPECT_EQ(s.LastError, EPIPE);
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 0);
  EXPECT_EQ(s.LastError, EPIPE);  // never reset
}

using torvid_test::TWaitCounter;

// A Read with input waiting takes it at once; one that must wait for the client, and a
// Write that must wait for the client to take its bytes, are long waits (the pool of
// workers hears of them), and the Write still sends every byte.
TEST(NetSocket, WaitingForTheClientIsALongWait) {
  torvid_test::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  TSocket s;
  s.Handle = pair.TakeA();
  TWaitCounter waits;
  ObserveLongWaits(&waits);
  char buffer[16];
  ASSERT_EQ(send(pair.b(), "ready", 5, 0), 5);
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 5);
  EXPECT_EQ(waits.begun, 0);

  std::thread late([&pair] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send(pair.b(), "late", 4, 0);
  });
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 4);
  late.join();
  EXPECT_EQ(std::string(buffer, 4), "late");
  EXPECT_EQ(waits.begun, 1);
  EXPECT_EQ(waits.ended, 1);

  // More than the socket buffers hold: the rest goes once the peer reads.
  const std::string big(4 * 1024 * 1024, 'w');
  std::size_t drained = 0;
  std::thread reader([&pair, &drained, &big] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char sink[65536];
    while (drained < big.size()) {
      const ssize_t n = recv(pair.b(), sink, sizeof sink, 0);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  });
  EXPECT_EQ(s.WriteString(big), static_cast<std::int32_t>(big.size()));
  reader.join();
  EXPECT_EQ(drained, big.size());
  EXPECT_GE(waits.begun, 2);
  EXPECT_EQ(waits.ended, waits.begun);
  EXPECT_EQ(s.LastError, 0);
  ObserveLongWaits(nullptr);
}

// A file piece the connection takes at once costs the pool of workers nothing; one that
// must wait for the client to read is a long wait, and the file still arrives whole and
// in order over the accepted socket (which never waits in the system itself).
TEST(NetSocket, FilePiecesWaitForTheClientOnlyInsideALongWait) {
  const platform::SocketHandle listener = platform::CreateTcpSocket();
  ASSERT_TRUE(platform::BindSocket(listener, platform::IpAddress::V4(0x0100007F), 0));
  ASSERT_TRUE(platform::ListenSocket(listener, 4));
  torvid_test::LoopbackConnection pair(listener, platform::BoundPort(listener));
  ASSERT_TRUE(pair.ok());
  TSocket s;
  s.Handle = pair.server;
  pair.server = platform::kInvalidSocket;

  const platform::SocketHandle client = pair.client;
  torvid_test::CheckFilePiecesWaitOnlyInsideALongWait(
      s, ::testing::TempDir() + "/torvid_send_file_piece.bin", [client](char* buffer, std::size_t size) {
        return static_cast<std::int64_t>(recv(static_cast<int>(client), buffer, size, 0));
      });
  platform::CloseSocket(listener);
}

TEST(NetSocket, FailedReadKeepsTheErrorAndCountsAsActivity) {
  TSocket s;  // no connection: every call fails
  s.IdleTicks = 5;
  char buffer[4];
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 0);
  EXPECT_EQ(s.LastError, EBADF);
  EXPECT_EQ(s.IdleTicks.load(), 0);
}

class NetRegistry : public ::testing::Test {
 protected:
  TSocketRegistry registry{60000};
};

TEST_F(NetRegistry, RegisterOnceAndUnregisterHarmlesslyAgain) {
  TSocket never(&registry);
  never.Unregister();  // never registered: nothing happens
  EXPECT_FALSE(never.Registered);

  auto s = std::make_unique<TSocket>(&registry);
  EXPECT_TRUE(s->Register());
  EXPECT_TRUE(s->Register());  // a second entry would outlive the socket
  EXPECT_TRUE(s->Registered);
  EXPECT_EQ(registry.Sockets.Count(), 1);
  s->Unregister();
  s->Unregister();
  EXPECT_FALSE(s->Registered);
  EXPECT_EQ(registry.Sockets.Count(), 0);

  EXPECT_TRUE(s->Register());
  s.reset();  // destruction leaves the registry
  EXPECT_EQ(registry.Sockets.Count(), 0);

  TSocket outside;  // no registry at all
  EXPECT_FALSE(outside.Register());
}

TEST_F(NetRegistry, CountingWakesTheWatchdogAndTheLastSocketPutsItToSleep) {
  auto first = std::make_unique<TSocket>(&registry);
  auto second = std::make_unique<TSocket>(&registry);
  TSocket uncounted(&registry);
  EXPECT_EQ(registry.Watchdog->Timeout.load(), -1);
  ASSERT_TRUE(registry.CountConnection(*first));
  EXPECT_TRUE(first->Counted);
  EXPECT_EQ(registry.Watchdog->Timeout.load(), 60000);
  ASSERT_TRUE(registry.CountConnection(*second));
  EXPECT_EQ(registry.Count(), 2);

  first.reset();
  EXPECT_EQ(registry.Count(), 1);
  EXPECT_EQ(registry.Watchdog->Timeout.load(), 60000);
  second.reset();
  EXPECT_EQ(registry.Count(), 0);
  EXPECT_EQ(registry.Watchdog->Timeout.load(), -1);
  EXPECT_FALSE(uncounted.Counted);
}

TEST_F(NetRegistry, FullRegistryRefusesToCountOrRegister) {
  EXPECT_EQ(kRegistryCapacity, 262144);
  std::vector<std::unique_ptr<TSocket>> held;
  for (std::int32_t i = 0; i < kRegistryCapacity; ++i) {
    held.push_back(std::make_unique<TSocket>(&registry));
    ASSERT_TRUE(held.back()->Register());
  }
  TSocket late(&registry);
  EXPECT_FALSE(registry.CountConnection(late));
  EXPECT_FALSE(late.Counted);
  EXPECT_EQ(registry.Count(), 0);
  EXPECT_EQ(registry.Watchdog->Timeout.load(), -1);
  EXPECT_FALSE(late.Register());
  EXPECT_FALSE(late.Registered);
  // One socket leaving makes room for exactly one more.
  held[100].reset();
  EXPECT_TRUE(late.Register());
  EXPECT_EQ(registry.Sockets.Count(), kRegistryCapacity);
}

// The sockets the registry walks (watchdog, orderly stop), in the order it walks them.
std::vector<TSocket*> Walk(TSocketRegistry& registry) {
  std::vector<TSocket*> seen;
  registry.Sockets.ForEach([&](TSocket* s) { seen.push_back(s); });
  return seen;
}

TEST_F(NetRegistry, LeavingAnyPlaceKeepsTheOthersInRegistrationOrder) {
  // Which of four sockets leave, and the walk expected afterwards (indices).
  const struct {
    std::vector<int> leave;
    std::vector<int> rest;
  } cases[] = {
      {{0}, {1, 2, 3}},    {{3}, {0, 1, 2}},    {{1}, {0, 2, 3}},
      {{1, 2}, {0, 3}},    {{0, 3}, {1, 2}},    {{3, 0, 2, 1}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<TSocket>> sockets;
    for (int i = 0; i < 4; ++i) {
      sockets.push_back(std::make_unique<TSocket>(&registry));
      ASSERT_TRUE(sockets.back()->Register());
    }
    for (int i : c.leave) sockets[static_cast<size_t>(i)]->Unregister();
    std::vector<TSocket*> expected;
    for (int i : c.rest) expected.push_back(sockets[static_cast<size_t>(i)].get());
    EXPECT_EQ(Walk(registry), expected) << "leaving " << ::testing::PrintToString(c.leave);
    EXPECT_EQ(registry.Sockets.Count(), static_cast<std::int32_t>(c.rest.size()));
    // A socket that comes back is the newest registration; then all leave by destruction.
    sockets[static_cast<size_t>(c.leave[0])]->Register();
    expected.push_back(sockets[static_cast<size_t>(c.leave[0])].get());
    EXPECT_EQ(Walk(registry), expected);
    sockets.clear();
    EXPECT_TRUE(Walk(registry).empty());
    EXPECT_EQ(registry.Sockets.Count(), 0);
  }
}

TEST(NetSocketRegistry, ProcessRegistryIsCreatedOnce) {
  CreateSocketRegistry();
  TSocketRegistry* first = SocketRegistry;
  ASSERT_NE(first, nullptr);
  CreateSocketRegistry();
  EXPECT_EQ(SocketRegistry, first);
  EXPECT_EQ(SocketRegistry->Watchdog->TickMs(), kWatchdogTickMs);
}

}  // namespace
