#include "core/waiting_room.h"

#include <thread>

#include "platform/memory.h"

namespace torvid {

namespace {

constexpr std::uint64_t kStateBits = 7;
constexpr int kStateShift = 3;
constexpr std::uint32_t kPlaces = static_cast<std::uint32_t>(kRegistryCapacity);

std::uint64_t WordOf(std::uint32_t generation, std::uint64_t state) {
  return static_cast<std::uint64_t>(generation) << kStateShift | state;
}
std::uint32_t GenerationOf(std::uint64_t word) {
  return static_cast<std::uint32_t>(word >> kStateShift);
}
// A report names the place and the generation of the wait it was armed for.
std::uint64_t KeyOf(std::uint32_t place, std::uint32_t generation) {
  return static_cast<std::uint64_t>(generation) << 32 | place;
}

class TRoomLock {
 public:
  explicit TRoomLock(platform::CriticalSection& lock) : lock_(lock) { lock_.Enter(); }
  ~TRoomLock() { lock_.Leave(); }
  TRoomLock(const TRoomLock&) = delete;
  TRoomLock& operator=(const TRoomLock&) = delete;

 private:
  platform::CriticalSection& lock_;
};

}  // namespace

TWaitingRoom::~TWaitingRoom() {
  if (set_ != nullptr) platform::DestroyEventSet(set_);
  if (places_ != nullptr) platform::ReleasePages(places_, sizeof(TPlace) * kPlaces);
}

bool TWaitingRoom::Open() {
  places_ = static_cast<TPlace*>(platform::ReservePages(sizeof(TPlace) * kPlaces));
  if (places_ == nullptr) return false;
  // Given back without growing: a connection's end allocates nothing.
  free_.reserve(kPlaces);
  set_ = platform::CreateEventSet();
  return set_ != nullptr;
}

void TWaitingRoom::Close() {
  closed_.store(true);
  dismissing_.store(true);
  platform::CloseEventSet(set_);
  CloseWaitingPlaces();
}

void TWaitingRoom::DismissWaiting() {
  dismissing_.store(true);
  CloseWaitingPlaces();
}

void TWaitingRoom::CloseWaitingPlaces() {
  std::uint32_t used = 0;
  {
    TRoomLock lock(lock_);
    used = used_;
  }
  // A connection entering meanwhile sees dismissing_ itself (Enter): one of the two
  // claims it.
  for (std::uint32_t place = 0; place < used; ++place)
    if (Claim(place)) CloseClaimedPlace(place);
}

bool TWaitingRoom::Admit(TConnection& connection) {
  TRoomLock lock(lock_);
  std::uint32_t place = TSocket::kNoWaitPlace;
  if (!free_.empty()) {
    place = free_.back();
    free_.pop_back();
  } else if (used_ < kPlaces) {
    place = used_++;
  }
  connection.Socket->WaitPlace = place;
  if (place == TSocket::kNoWaitPlace) return false;
  places_[place].Kept = false;
  places_[place].PeerEndReported = false;
  return true;
}

std::unique_ptr<TConnection> TWaitingRoom::Enter(std::unique_ptr<TConnection> connection) {
  if (!keeps_ || !connection->Socket->CanWaitKept()) return Arm(std::move(connection));
  // One given back unread, after the report that took it, is reported again.
  if (!places_[connection->Socket->WaitPlace].Kept || connection->ReportMayBeSpent)
    return Keep(std::move(connection));
  return KeepWaiting(std::move(connection));
}

std::unique_ptr<TConnection> TWaitingRoom::Arm(std::unique_ptr<TConnection> connection) {
  const std::uint32_t place = connection->Socket->WaitPlace;
  const platform::SocketHandle handle = connection->Socket->Handle;
  // Served before: it has waited in the set already.
  const bool known = connection->Begun;
  // A new generation per wait: a report of an earlier one can never take this one.
  const std::uint32_t generation = GenerationOf(Word(place).load(std::memory_order_relaxed)) + 1;
  TConnection* const waiting = connection.release();
  places_[place].Connection = waiting;
  Word(place).store(WordOf(generation, kArming), std::memory_order_release);
  if (!platform::ArmSocket(set_, handle, KeyOf(place, generation), known)) {
    Word(place).store(WordOf(generation, kOut), std::memory_order_relaxed);
    return std::unique_ptr<TConnection>(waiting);
  }
  Waited(place);
  return nullptr;
}

// The first wait of a connection in a set that keeps sockets: it is added for good, in a
// generation of its own, so that no report of the place's earlier connections can take it.
// A connection given back before it read what its report told is kept again the same way,
// which reports it again.
std::unique_ptr<TConnection> TWaitingRoom::Keep(std::unique_ptr<TConnection> connection) {
  const std::uint32_t place = connection->Socket->WaitPlace;
  const platform::SocketHandle handle = connection->Socket->Handle;
  const std::uint32_t generation = GenerationOf(Word(place).load(std::memory_order_relaxed)) + 1;
  TConnection* const waiting = connection.release();
  places_[place].Connection = waiting;
  Word(place).store(WordOf(generation, kArming), std::memory_order_release);
  waiting->ReportMayBeSpent = false;
  const bool known = places_[place].Kept;
  if (!platform::KeepSocket(set_, handle, KeyOf(place, generation), known)) {
    Word(place).store(WordOf(generation, kOut), std::memory_order_relaxed);
    return std::unique_ptr<TConnection>(waiting);
  }
  places_[place].Kept = true;
  Waited(place);
  return nullptr;
}

// A kept socket reports each arrival, not input that waits: bytes left unread, or an end
// that came with the bytes of the report it was taken by, would never be reported again,
// so the connection looks at its socket before it waits; and a report that came while it
// was served marked it, so it looks again. Either way, what it finds is served on at once.
std::unique_ptr<TConnection> TWaitingRoom::KeepWaiting(std::unique_ptr<TConnection> connection) {
  const std::uint32_t place = connection->Socket->WaitPlace;
  TSocket& socket = *connection->Socket;
  const std::uint32_t generation = GenerationOf(Word(place).load(std::memory_order_relaxed));
  if (dismissing_.load()) {
    Dismiss(std::move(connection));
    return nullptr;
  }
  bool look = socket.MayHoldUnreadInput() || places_[place].PeerEndReported;
  places_[place].PeerEndReported = false;
  places_[place].Connection = connection.get();
  for (;;) {
    if (look && platform::InputOrEndWaiting(socket.Handle)) return connection;
    std::uint64_t out = WordOf(generation, kOut);
    if (Word(place).compare_exchange_strong(out, WordOf(generation, kWaiting),
                                            std::memory_order_release)) {
      break;
    }
    // Marked meanwhile: the connection is still this caller's, to look at its socket again.
    Word(place).store(WordOf(generation, kOut), std::memory_order_relaxed);
    look = true;
  }
  connection.release();
  Waited(place);
  return nullptr;
}

void TWaitingRoom::Waited(std::uint32_t place) {
  // From here the connection is the place's: whoever takes or claims it owns it.
  const std::uint64_t word = Word(place).load(std::memory_order_relaxed);
  if ((word & kStateBits) == kArming)
    Word(place).store(WordOf(GenerationOf(word), kWaiting), std::memory_order_release);
  if (dismissing_.load() && Claim(place)) CloseClaimedPlace(place);
}

TWaitingRoom::Taken TWaitingRoom::Take(std::int32_t timeoutMs, TTaken& taken, int& count) {
  for (;;) {
    std::uint64_t keys[kTakenAtOnce];
    int reported = 0;
    switch (platform::WaitForEvents(set_, keys, kTakenAtOnce, reported, timeoutMs)) {
      case platform::EventWait::TimedOut:
        return Taken::TimedOut;
      case platform::EventWait::Closed:
        return Taken::Closed;
      case platform::EventWait::Ready:
        break;
    }
    count = 0;
    for (int i = 0; i < reported; ++i) {
      const bool peerEnded = (keys[i] & platform::kPeerEndedKeyBit) != 0;
      const auto place = static_cast<std::uint32_t>(keys[i] & ~platform::kPeerEndedKeyBit);
      const auto generation = static_cast<std::uint32_t>(keys[i] >> 32);
      if (place >= kPlaces) {
        // A listening socket: the connections it accepts leave room for the reports after.
        const int room = kTakenAtOnce - count - (reported - i - 1);
        if (place - kPlaces < kListeners && acceptor_ != nullptr)
          count += acceptor_(place - kPlaces, taken + count, room, reported == kTakenAtOnce);
        continue;
      }
      if (!TakeReported(place, generation, peerEnded)) continue;
      TConnection* const connection = places_[place].Connection;
      connection->ReportMayBeSpent = places_[place].Kept;
      taken[count++].reset(connection);
    }
    if (count > 0) return Taken::Connections;
  }
}

bool TWaitingRoom::WatchListener(std::uint32_t index, platform::SocketHandle s) {
  const bool known = listeners_[index].exchange(s) == s;
  return platform::ArmSocket(set_, s, KeyOf(kPlaces + index, 0), known);
}

void TWaitingRoom::UnwatchListener(std::uint32_t index, platform::SocketHandle s) {
  platform::RemoveSocket(set_, s);
  listeners_[index] = platform::kInvalidSocket;
}

void TWaitingRoom::Dismiss(std::unique_ptr<TConnection> connection) {
  const std::uint32_t place = connection->Socket->WaitPlace;
  connection.reset();  // closes the socket, leaves the registry, lowers the count
  if (place == TSocket::kNoWaitPlace) return;
  TRoomLock lock(lock_);
  free_.push_back(place);
}

bool TWaitingRoom::TakeReported(std::uint32_t place, std::uint32_t generation, bool peerEnded) {
  std::uint64_t word = Word(place).load(std::memory_order_acquire);
  for (;;) {
    // A report can come before the arming call has returned: it waits for that first.
    if (word == WordOf(generation, kArming)) {
      std::this_thread::yield();
      word = Word(place).load(std::memory_order_acquire);
      continue;
    }
    // A report of a wait long over, or of the place's earlier connection, is dropped.
    if (GenerationOf(word) != generation) return false;
    const std::uint64_t state = word & kStateBits;
    if (state == kWaiting) {
      if (Word(place).compare_exchange_weak(word, WordOf(generation, kOut),
                                            std::memory_order_acquire)) {
        places_[place].PeerEndReported = peerEnded;
        return true;
      }
      continue;
    }
    // A kept connection being served: its server looks for the input before it waits.
    if (state == kOut && keeps_) {
      if (Word(place).compare_exchange_weak(word, WordOf(generation, kMarked),
                                            std::memory_order_relaxed)) {
        return false;
      }
      continue;
    }
    // Claimed meanwhile, or marked already.
    return false;
  }
}

bool TWaitingRoom::Claim(std::uint32_t place) {
  std::uint64_t word = Word(place).load();
  if ((word & kStateBits) != kWaiting) return false;
  return Word(place).compare_exchange_strong(word, WordOf(GenerationOf(word), kClaimed));
}

void TWaitingRoom::CloseClaimedPlace(std::uint32_t place) {
  TConnection* connection = places_[place].Connection;
  platform::RemoveSocket(set_, connection->Socket->Handle);
  Word(place).store(WordOf(GenerationOf(Word(place).load()), kOut));
  Dismiss(std::unique_ptr<TConnection>(connection));
}

bool TWaitingRoom::ClaimIdle(TSocket& socket) {
  return socket.WaitPlace != TSocket::kNoWaitPlace && Claim(socket.WaitPlace);
}

void TWaitingRoom::CloseClaimed(TSocket& socket) { CloseClaimedPlace(socket.WaitPlace); }

}  // namespace torvid
