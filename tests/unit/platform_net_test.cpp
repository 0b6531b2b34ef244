// TCP sockets on 127.0.0.1: binding rules, accept, close-on-exec, the listener interrupt,
// and sends to a peer that has gone.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os_test_support.h"
#include "platform/thread.h"

namespace {

using namespace platform;

const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

bool CloseOnExec(std::intptr_t fd) {
  const int flags = fcntl(static_cast<int>(fd), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

int ConnectTo(std::uint16_t port) {
  const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = kLoopback;
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    return -1;
  }
  return c;
}

class PlatformListener : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = CreateTcpSocket();
    ASSERT_NE(listener_, kInvalidSocket);
    ASSERT_TRUE(BindSocket(listener_, kLoopback, 0));
    ASSERT_TRUE(ListenSocket(listener_, 16));
    port_ = BoundPort(listener_);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (listener_ != kInvalidSocket) CloseSocket(listener_);
  }
  SocketHandle listener_ = kInvalidSocket;
  std::uint16_t port_ = 0;
};

TEST_F(PlatformListener, AcceptGivesThePeerInNetworkOrderAndNoInheritance) {
  const int client = ConnectTo(port_);
  ASSERT_GE(client, 0);
  std::uint32_t address = 0, port = 0;
  const SocketHandle s = AcceptSocket(listener_, address, port);
  ASSERT_NE(s, kInvalidSocket);

  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
  EXPECT_EQ(address, local.sin_addr.s_addr);
  EXPECT_EQ(port, static_cast<std::uint32_t>(local.sin_port));
  EXPECT_TRUE(CloseOnExec(listener_));
  EXPECT_TRUE(CloseOnExec(s));

  SetNoDelay(s);
  int on = 0;
  socklen_t size = sizeof on;
  getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, &size);
  EXPECT_NE(on, 0);

  EXPECT_EQ(SendBytes(s, "ping", 4), 4);
  char buffer[8];
  EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 4);
  close(client);
  EXPECT_EQ(ReceiveBytes(s, buffer, sizeof buffer), 0);  // the peer closed
  EXPECT_TRUE(CloseSocket(s));
}

TEST_F(PlatformListener, SecondSocketCannotBindTheListeningPort) {
  const SocketHandle other = CreateTcpSocket();
  ASSERT_NE(other, kInvalidSocket);
  EXPECT_FALSE(BindSocket(other, kLoopback, port_));
  EXPECT_EQ(LastNetError(), EADDRINUSE);
  CloseSocket(other);
}

TEST_F(PlatformListener, PortCanBeBoundAgainOverConnectionsInTimeWait) {
  const int client = ConnectTo(port_);
  ASSERT_GE(client, 0);
  std::uint32_t address = 0, port = 0;
  const SocketHandle s = AcceptSocket(listener_, address, port);
  ASSERT_NE(s, kInvalidSocket);
  CloseSocket(s);  // the server side closes first and keeps the TIME_WAIT
  char byte;
  EXPECT_EQ(recv(client, &byte, 1, 0), 0);
  close(client);
  CloseSocket(listener_);
  listener_ = CreateTcpSocket();
  ASSERT_NE(listener_, kInvalidSocket);
  EXPECT_TRUE(BindSocket(listener_, kLoopback, port_));
}

TEST_F(PlatformListener, InterruptListenerUnblocksAcceptingThread) {
  std::atomic<bool> returned{false};
  std::atomic<SocketHandle> result{0};
  std::thread acceptor([&] {
    std::uint32_t address = 0, port = 0;
    result = AcceptSocket(listener_, address, port);
    returned = true;
  });
  SleepMilliseconds(50);  // let it block in accept (not needed for correctness)
  InterruptListener(listener_);
  if (!torvid_test::WaitUntil([&] { return returned.load(); })) {
    ADD_FAILURE() << "accept stayed blocked";
    acceptor.detach();
    listener_ = kInvalidSocket;  // the blocked thread still uses it
    return;
  }
  acceptor.join();
  EXPECT_EQ(result.load(), kInvalidSocket);
}

TEST(PlatformNet, SendToAPeerThatHasGoneFailsWithoutSignal) {
  torvid_test::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  pair.CloseB();
  EXPECT_EQ(SendBytes(pair.a(), "x", 1), -1);  // SIGPIPE would end the test process
  EXPECT_EQ(LastNetError(), EPIPE);
}

}  // namespace
