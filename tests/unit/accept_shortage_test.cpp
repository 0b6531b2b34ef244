// Shedding connections while the process has no descriptor left: the reserved one lets
// each waiting connection be taken and closed at once, round after round.
#include "core/accept_shortage.h"

#include <gtest/gtest.h>

#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net_linger.h"

namespace {

using namespace torvid;

int ConnectTo(std::uint16_t port) {
  const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    return -1;
  }
  return c;
}

// Whether the peer has ended the connection (end of stream or reset) within a second.
bool PeerEnded(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Every descriptor the process may still open taken by the null device, and given back
// on destruction.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~AllDescriptorsTaken() { GiveBack(taken_.size()); }
  AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
  AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;
  void GiveBack(std::size_t count) {
    for (; count > 0 && !taken_.empty(); --count) {
      close(taken_.back());
      taken_.pop_back();
    }
  }

 private:
  std::vector<int> taken_;
};

TEST(AcceptShortage, EachWaitingConnectionIsClosedAtOnceWithTheReserve) {
  // A low limit, so that taking every descriptor is quick; the old one comes back after.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  const platform::SocketHandle listener = platform::CreateTcpSocket();
  ASSERT_NE(listener, platform::kInvalidSocket);
  ASSERT_TRUE(platform::BindSocket(listener, platform::IpAddress::V4(htonl(INADDR_LOOPBACK)), 0));
  ASSERT_TRUE(platform::ListenSocket(listener, 16));
  ASSERT_TRUE(platform::AcceptWithoutWaiting(listener));
  const std::uint16_t port = platform::BoundPort(listener);
  PrepareForShortage();
  // What each round saw, checked once descriptors are back: with none left even the
  // checks' own messages could fail (a sanitizer's type check needs a pipe).
  struct Round {
    bool shortAtTheAccept = false;
    TShedResult shed = TShedResult::Failed;
    bool clientSawTheEnd = false;
    bool reserveHeldAgain = false;
  };
  TShedResult withNoneWaiting = TShedResult::Failed;
  Round rounds[3];
  bool connected = true;
  {
    AllDescriptorsTaken all;
    withNoneWaiting = ShedWaitingConnection(listener);
    // One descriptor for the client's own end in each round, then none is left for the
    // accept.
    all.GiveBack(1);
    for (Round& round : rounds) {
      const int client = ConnectTo(port);
      if (client < 0) {
        connected = false;
        break;
      }
      platform::IpAddress address;
      std::uint32_t peerPort = 0;
      round.shortAtTheAccept =
          platform::AcceptSocket(listener, address, peerPort) == platform::kInvalidSocket &&
          platform::IsResourceShortage(platform::LastNetError());
      round.shed = ShedWaitingConnection(listener);
      round.clientSawTheEnd = PeerEnded(client);
      // Held again, the reserve leaves the process out of descriptors.
      const int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
      round.reserveHeldAgain = extra < 0;
      if (extra >= 0) close(extra);
      close(client);
    }
  }
  EXPECT_EQ(withNoneWaiting, TShedResult::NoneWaiting);
  EXPECT_TRUE(connected);
  for (const Round& round : rounds) {
    EXPECT_TRUE(round.shortAtTheAccept);
    EXPECT_EQ(round.shed, TShedResult::Shed);
    EXPECT_TRUE(round.clientSawTheEnd);
    EXPECT_TRUE(round.reserveHeldAgain);
  }
  platform::CloseSocket(listener);
  setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
