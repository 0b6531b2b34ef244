#include "core/waiting_room.h"

#include <thread>

#include "platform/memory.h"

namespace torvid {

namespace {

constexpr std::uint64_t kStateBits = 3;
constexpr std::uint32_t kPlaces = static_cast<std::uint32_t>(kRegistryCapacity);

std::uint64_t WordOf(std::uint32_t generation, std::uint64_t state) {
  return static_cast<std::uint64_t>(generation) << 2 | state;
}
std::uint32_t GenerationOf(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 2); }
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
  return place != TSocket::kNoWaitPlace;
}

std::unique_ptr<TConnection> TWaitingRoom::Enter(std::unique_ptr<TConnection> connection) {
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
  // From here the connection is the place's: whoever takes or claims it owns it.
  Word(place).store(WordOf(generation, kWaiting));
  // The stop or the drain may have walked the places before this one waited: it is
  // dismissed, not let in.
  if (dismissing_.load() && Claim(place)) CloseClaimedPlace(place);
  return nullptr;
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
      const auto place = static_cast<std::uint32_t>(keys[i]);
      const auto generation = static_cast<std::uint32_t>(keys[i] >> 32);
      if (place >= kPlaces) continue;
      if (!TakeReported(place, generation)) continue;
      taken[count++].reset(places_[place].Connection);
    }
    if (count > 0) return Taken::Connections;
  }
}

void TWaitingRoom::Dismiss(std::unique_ptr<TConnection> connection) {
  const std::uint32_t place = connection->Socket->WaitPlace;
  connection.reset();  // closes the socket, leaves the registry, lowers the count
  if (place == TSocket::kNoWaitPlace) return;
  TRoomLock lock(lock_);
  free_.push_back(place);
}

bool TWaitingRoom::TakeReported(std::uint32_t place, std::uint32_t generation) {
  // A report can come before the arming call has returned: it waits for that first.
  while (Word(place).load(std::memory_order_acquire) == WordOf(generation, kArming))
    std::this_thread::yield();
  std::uint64_t waiting = WordOf(generation, kWaiting);
  // A report of a connection claimed meanwhile, or of a wait long over, is dropped.
  return Word(place).compare_exchange_strong(waiting, WordOf(generation, kOut),
                                             std::memory_order_acquire);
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
