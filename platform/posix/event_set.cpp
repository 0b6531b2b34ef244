// The event set over epoll. A socket is armed one-shot (the kernel disarms it as it reports
// it) or kept edge-triggered (each arrival queues one report); either way one report
// reaches exactly one of the threads waiting in epoll_wait.
// An eventfd, level-triggered, ends the waits of a closed set: it stays readable, so every
// waiter (and every later one) sees it.
#include "platform/event_set.h"

#include <cerrno>
#include <cstdint>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {

// The closing eventfd's key: no socket's key may take it.
constexpr std::uint64_t kClosedKey = ~std::uint64_t{0};
// Readable, the peer's end of its sending, or a hang-up or failure (always reported).
constexpr std::uint32_t kArmedEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr std::uint32_t kKeptEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr std::uint32_t kEndEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// Set in the data of a kept socket, whose reports tell the peer's end in their keys.
constexpr std::uint64_t kKeptMark = std::uint64_t{1} << 30;

// A report's key as its socket was given it, with the peer's end told for a kept one (the
// taker of an armed socket looks at the socket itself).
std::uint64_t KeyOf(const epoll_event& event) {
  const std::uint64_t data = event.data.u64;
  if ((data & kKeptMark) == 0) return data;
  const std::uint64_t key = data & ~kKeptMark;
  return (event.events & kEndEvents) != 0 ? key | kPeerEndedKeyBit : key;
}

}  // namespace

struct EventSet {
  int epoll = -1;
  int closer = -1;
};

EventSet* CreateEventSet() {
  auto* set = new EventSet;
  set->epoll = epoll_create1(EPOLL_CLOEXEC);
  set->closer = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event closing{};
  closing.events = EPOLLIN;
  closing.data.u64 = kClosedKey;
  if (set->epoll < 0 || set->closer < 0 ||
      epoll_ctl(set->epoll, EPOLL_CTL_ADD, set->closer, &closing) != 0) {
    const int error = errno;
    DestroyEventSet(set);
    errno = error;
    return nullptr;
  }
  return set;
}

void CloseEventSet(EventSet* set) {
  const std::uint64_t one = 1;
  while (write(set->closer, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DestroyEventSet(EventSet* set) {
  if (set->closer >= 0) close(set->closer);
  if (set->epoll >= 0) close(set->epoll);
  delete set;
}

bool ArmSocket(EventSet* set, SocketHandle s, std::uint64_t key, bool known) {
  epoll_event armed{};
  armed.events = kArmedEvents;
  armed.data.u64 = key;
  const int fd = static_cast<int>(s);
  const int first = known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(set->epoll, first, fd, &armed) == 0) return true;
  // The hint was wrong: the other call.
  if (errno != (known ? ENOENT : EEXIST)) return false;
  return epoll_ctl(set->epoll, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &armed) == 0;
}

bool SocketsCanBeKept() { return true; }

// Adding and changing both look at the socket at once: input that waits is reported then.
bool KeepSocket(EventSet* set, SocketHandle s, std::uint64_t key, bool known) {
  epoll_event kept{};
  kept.events = kKeptEvents;
  kept.data.u64 = key | kKeptMark;
  const int fd = static_cast<int>(s);
  const int first = known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(set->epoll, first, fd, &kept) == 0) return true;
  // The hint was wrong (a socket armed for its first waits, a TLS handshake's, is kept
  // from then on): the other call.
  if (errno != (known ? ENOENT : EEXIST)) return false;
  return epoll_ctl(set->epoll, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &kept) == 0;
}

void RemoveSocket(EventSet* set, SocketHandle s) {
  epoll_event none{};
  epoll_ctl(set->epoll, EPOLL_CTL_DEL, static_cast<int>(s), &none);
}

EventWait WaitForEvents(EventSet* set, std::uint64_t* keys, int capacity, int& count,
                        std::int32_t timeoutMs) {
  constexpr int kMost = 64;
  epoll_event events[kMost];
  const int most = capacity < kMost ? capacity : kMost;
  for (;;) {
    const int n = epoll_wait(set->epoll, events, most, timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EventWait::TimedOut;
    count = 0;
    for (int i = 0; i < n; ++i) {
      // The closing wins over what else came: its sockets stay armed for nobody.
      if (events[i].data.u64 == kClosedKey) return EventWait::Closed;
      keys[count++] = KeyOf(events[i]);
    }
    return EventWait::Ready;
  }
}

}  // namespace platform
