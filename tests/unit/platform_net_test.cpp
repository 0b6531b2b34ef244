// TCP sockets on 127.0.0.1 and ::1: binding rules, accept (also without waiting), calls
// without waiting, close-on-exec, the listener interrupt, sends to a peer that has gone,
// and the IPv6 text forms.
#include "platform/net.h"
#include "platform/net_linger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os_test_support.h"
#include "platform/thread.h"

namespace {

using namespace platform;

const IpAddress kLoopback = IpAddress::V4(htonl(INADDR_LOOPBACK));

bool CloseOnExec(std::intptr_t fd) {
  const int flags = fcntl(static_cast<int>(fd), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

int ConnectTo(std::uint16_t port) {
  const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = kLoopback.V4NetOrder();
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
  // A client connected to the listener and the socket that accepted it, with the peer's
  // address and port as AcceptSocket gave them (server kInvalidSocket, client -1, when
  // either failed).
  struct Accepted {
    int client = -1;
    SocketHandle server = kInvalidSocket;
    IpAddress address;
    std::uint32_t port = 0;
  };
  Accepted ConnectAndAccept() {
    Accepted pair;
    pair.client = ConnectTo(port_);
    if (pair.client >= 0) pair.server = AcceptSocket(listener_, pair.address, pair.port);
    return pair;
  }
  static bool NoDelayOn(SocketHandle s) {
    int on = 0;
    socklen_t size = sizeof on;
    return getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
  }
  // Runs the call that blocks on the listening socket on a thread of its own, interrupts
  // the listener while it blocks and tells whether the call then returned. One that stays
  // blocked is left running, and the listening socket with it.
  bool InterruptEnds(std::function<void()> blocking) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread blocked([returned, blocking] {
      blocking();
      *returned = true;
    });
    SleepMilliseconds(50);  // let it block (not needed for correctness)
    EXPECT_FALSE(returned->load()) << "returned before the interrupt";
    InterruptListener(listener_);
    if (!torvid_test::WaitUntil([&] { return returned->load(); })) {
      blocked.detach();
      listener_ = kInvalidSocket;
      return false;
    }
    blocked.join();
    return true;
  }
  SocketHandle listener_ = kInvalidSocket;
  std::uint16_t port_ = 0;
};

TEST_F(PlatformListener, AcceptGivesThePeerInNetworkOrderAndNoInheritance) {
  const Accepted pair = ConnectAndAccept();
  ASSERT_GE(pair.client, 0);
  ASSERT_NE(pair.server, kInvalidSocket);
  const int client = pair.client;
  const SocketHandle s = pair.server;

  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
  EXPECT_FALSE(pair.address.IsV6);
  EXPECT_EQ(pair.address.V4NetOrder(), local.sin_addr.s_addr);
  EXPECT_EQ(pair.port, static_cast<std::uint32_t>(local.sin_port));
  EXPECT_TRUE(CloseOnExec(listener_));
  EXPECT_TRUE(CloseOnExec(s));

  SetNoDelay(s);
  EXPECT_TRUE(NoDelayOn(s));

  EXPECT_EQ(SendBytes(s, "ping", 4), 4);
  char buffer[8];
  EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 4);
  close(client);
  EXPECT_EQ(ReceiveBytes(s, buffer, sizeof buffer), 0);  // the peer closed
  EXPECT_TRUE(CloseSocket(s));
}

// Set once on the listening socket, TCP_NODELAY comes with every connection it accepts:
// the server makes no call for it per connection.
TEST_F(PlatformListener, ConnectionsTakeNoDelayFromTheListeningSocket) {
  SetNoDelay(listener_);
  const Accepted pair = ConnectAndAccept();
  ASSERT_GE(pair.client, 0);
  ASSERT_NE(pair.server, kInvalidSocket);
  EXPECT_TRUE(NoDelayOn(pair.server));
  close(pair.client);
  CloseSocket(pair.server);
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
  IpAddress address;
  std::uint32_t port = 0;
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
  std::atomic<SocketHandle> result{0};
  ASSERT_TRUE(InterruptEnds([&] {
    IpAddress address;
    std::uint32_t port = 0;
    result = AcceptSocket(listener_, address, port);
  }));
  EXPECT_EQ(result.load(), kInvalidSocket);
}

// A listening socket that accepts without waiting: an accept with none waiting fails at
// once with its own code, a wait for a connection ends when one comes, and the connection
// accepted then still waits for input (a receive that failed at once would end it).
TEST_F(PlatformListener, AcceptWithoutWaitingLeavesTheConnectionWaitingForInput) {
  ASSERT_TRUE(AcceptWithoutWaiting(listener_));
  IpAddress address;
  std::uint32_t port = 0;
  EXPECT_EQ(AcceptSocket(listener_, address, port), kInvalidSocket);
  EXPECT_TRUE(IsNoConnectionWaiting(LastNetError()));

  const int client = ConnectTo(port_);
  ASSERT_GE(client, 0);
  WaitForConnection(listener_);  // returns at once: the connection waits already
  const SocketHandle s = AcceptSocket(listener_, address, port);
  ASSERT_NE(s, kInvalidSocket);
  std::thread late([client] {
    SleepMilliseconds(100);
    send(client, "late", 4, MSG_NOSIGNAL);
  });
  char buffer[8];
  EXPECT_EQ(ReceiveBytes(s, buffer, sizeof buffer), 4);
  late.join();
  close(client);
  CloseSocket(s);
}

TEST_F(PlatformListener, InterruptListenerEndsAWaitForConnection) {
  ASSERT_TRUE(AcceptWithoutWaiting(listener_));
  ASSERT_TRUE(InterruptEnds([&] { WaitForConnection(listener_); }));
  // The accept that follows tells the interrupt from a connection.
  IpAddress address;
  std::uint32_t port = 0;
  EXPECT_EQ(AcceptSocket(listener_, address, port), kInvalidSocket);
  EXPECT_FALSE(IsNoConnectionWaiting(LastNetError()));
}

// The calls that do not wait fail at once, with their own code, when nothing can be done
// now; the connection's plain receive still waits for input, and a send without waiting
// takes what fits.
TEST_F(PlatformListener, CallsWithoutWaitingReturnAtOnce) {
  const Accepted pair = ConnectAndAccept();
  ASSERT_GE(pair.client, 0);
  ASSERT_NE(pair.server, kInvalidSocket);
  const int client = pair.client;
  const SocketHandle s = pair.server;
  char buffer[8];
  EXPECT_EQ(ReceiveBytesNow(s, buffer, sizeof buffer), -1);
  EXPECT_TRUE(IsWouldBlock(LastNetError()));
  std::thread late([client] {
    SleepMilliseconds(100);
    send(client, "late", 4, MSG_NOSIGNAL);
  });
  EXPECT_EQ(ReceiveBytes(s, buffer, sizeof buffer), 4);
  late.join();

  const std::string big(8 * 1024 * 1024, 'b');
  const std::int64_t taken = SendBytesNow(s, big.data(), big.size());
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, static_cast<std::int64_t>(big.size())) << "the buffers took it all";
  EXPECT_EQ(SendBytesNow(s, big.data(), big.size()), -1);
  EXPECT_TRUE(IsWouldBlock(LastNetError()));
  close(client);
  CloseSocket(s);
}

// The system's table of descriptors is grown at start for many connections, so that no
// accept of a burst waits for it to grow (its size is the FDSize of /proc/self/status).
TEST(PlatformNet, DescriptorTableIsReadyForManyConnections) {
  RaiseDescriptorLimit();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  std::ifstream status("/proc/self/status");
  std::string line;
  long tableSize = -1;
  while (std::getline(status, line))
    if (line.rfind("FDSize:", 0) == 0) tableSize = std::stol(line.substr(7));
  const long expected = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 32768));
  EXPECT_GE(tableSize, expected);
}

TEST(PlatformNet, SendToAPeerThatHasGoneFailsWithoutSignal) {
  torvid_test::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  pair.CloseB();
  EXPECT_EQ(SendBytes(pair.a(), "x", 1), -1);  // SIGPIPE would end the test process
  EXPECT_EQ(LastNetError(), EPIPE);
}

struct V6Case {
  const char* text;
  const char* canonical;  // nullptr: refused
};

TEST(PlatformNet, IPv6TextsReadAndWrittenInTheirCanonicalForm) {
  const V6Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},  // the longer zero run is the one cut
      {"fe80::1:2", "fe80::1:2"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"[::1]", nullptr},  // brackets are the caller's business
      {"1::2::3", nullptr},
      {":::", nullptr},
      {"12345::", nullptr},
      {"fe80::1%lo", nullptr},
      {"127.0.0.1", nullptr},
      {"", nullptr},
  };
  for (const V6Case& c : cases) {
    IpAddress a;
    const bool read = ParseIPv6(c.text, a);
    EXPECT_EQ(read, c.canonical != nullptr) << c.text;
    if (!read || c.canonical == nullptr) continue;
    EXPECT_TRUE(a.IsV6) << c.text;
    EXPECT_EQ(IPv6Text(a), c.canonical) << c.text;
  }
  IpAddress loopback;
  ASSERT_TRUE(ParseIPv6("::1", loopback));
  EXPECT_EQ(loopback.Bytes[15], 1);
  EXPECT_EQ(loopback.Bytes[0], 0);
}

int ConnectFrom(int family, std::uint16_t port) {
  const int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof a;
  }
  if (connect(c, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    close(c);
    return -1;
  }
  return c;
}

// Accepts one connection from the given family and gives the peer's address.
IpAddress AcceptFrom(SocketHandle listener, int family, std::uint16_t port) {
  IpAddress peer;
  const int client = ConnectFrom(family, port);
  EXPECT_GE(client, 0);
  std::uint32_t peerPort = 0;
  const SocketHandle s = AcceptSocket(listener, peer, peerPort);
  EXPECT_NE(s, kInvalidSocket);
  EXPECT_NE(peerPort, 0u);
  if (s != kInvalidSocket) CloseSocket(s);
  if (client >= 0) close(client);
  return peer;
}

TEST(PlatformNetV6, LoopbackListenerGivesIPv6Peers) {
  if (!torvid_test::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
  IpAddress loopback;
  ASSERT_TRUE(ParseIPv6("::1", loopback));
  const SocketHandle listener = CreateTcpSocket(true);
  ASSERT_NE(listener, kInvalidSocket);
  ASSERT_TRUE(BindSocket(listener, loopback, 0));
  ASSERT_TRUE(ListenSocket(listener, 4));
  const std::uint16_t port = BoundPort(listener);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(CloseOnExec(listener));
  const IpAddress peer = AcceptFrom(listener, AF_INET6, port);
  EXPECT_TRUE(peer.IsV6);
  EXPECT_EQ(IPv6Text(peer), "::1");
  // A second socket cannot take the port, as with IPv4.
  const SocketHandle other = CreateTcpSocket(true);
  EXPECT_FALSE(BindSocket(other, loopback, port));
  CloseSocket(other);
  CloseSocket(listener);
}

// "::" takes both families: an IPv4 client arrives as an IPv4-mapped address.
TEST(PlatformNetV6, EveryAddressListenerTakesIPv4ClientsToo) {
  if (!torvid_test::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
  IpAddress any;
  ASSERT_TRUE(ParseIPv6("::", any));
  const SocketHandle listener = CreateTcpSocket(true);
  ASSERT_TRUE(BindSocket(listener, any, 0));
  ASSERT_TRUE(ListenSocket(listener, 4));
  const std::uint16_t port = BoundPort(listener);
  const IpAddress v4 = AcceptFrom(listener, AF_INET, port);
  EXPECT_TRUE(v4.IsV6);
  EXPECT_EQ(IPv6Text(v4), "::ffff:127.0.0.1");
  EXPECT_EQ(IPv6Text(AcceptFrom(listener, AF_INET6, port)), "::1");
  CloseSocket(listener);
}

}  // namespace
