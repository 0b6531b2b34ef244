// Scaffolding shared by the platform and net tests (and the end-to-end IPv6 tests): bounded
// polling, socket pairs, and whether the machine has ::1.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace torvid_test {

// Polls until the condition holds; false once the limit has passed. The limit is
// generous, so only a real fault (not a slow machine) runs into it.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Two connected stream sockets; each end is closed unless handed over with Take.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a_ = fds[0];
      b_ = fds[1];
    }
  }
  ~SocketPair() {
    if (a_ >= 0) close(a_);
    if (b_ >= 0) close(b_);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  bool ok() const { return a_ >= 0 && b_ >= 0; }
  int a() const { return a_; }
  int b() const { return b_; }
  // The caller owns end a from now on.
  int TakeA() {
    const int fd = a_;
    a_ = -1;
    return fd;
  }
  void CloseB() {
    if (b_ >= 0) close(b_);
    b_ = -1;
  }

 private:
  int a_ = -1;
  int b_ = -1;
};

// Whether this machine has an IPv6 loopback address to bind (some containers have none).
inline bool HasIPv6Loopback() {
  const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

}  // namespace torvid_test
