// Where connections wait for their next request: in one event set, holding no thread, no
// buffer and no stack. Each waiting connection has a place, numbered, that names it in the
// set's reports; a place's word (a generation and a state) decides, by one atomic exchange,
// who takes a connection out: the worker its client's bytes woke, the watchdog that found it
// idle, or the stop. Places are never freed, so a late report names a place whose
// generation has moved on, and is dropped.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/connection.h"
#include "net/socket_registry.h"
#include "platform/event_set.h"
#include "platform/sync.h"

namespace torvid {

class TWaitingRoom : public TWaitingSockets {
 public:
  TWaitingRoom() = default;
  // The server's room lives as long as the process; one destroyed must be closed first.
  ~TWaitingRoom() override;
  TWaitingRoom(const TWaitingRoom&) = delete;
  TWaitingRoom& operator=(const TWaitingRoom&) = delete;

  // Makes the event set and the places; false (with the system's error code) on failure.
  bool Open();
  // The stop: ends every Take, closes every waiting connection, and every connection that
  // comes to wait later.
  void Close();
  bool Closed() const { return closed_.load(); }
  // The drain: closes every waiting connection, and every connection that comes to wait
  // later, while the workers go on serving those in flight.
  void DismissWaiting();

  // Gives an accepted connection its place; false when every place is taken.
  bool Admit(TConnection& connection);
  // The connection waits for its client's next bytes. It comes back to the caller when the
  // set cannot take it (every group is full), and, where the set keeps sockets, when its
  // client's bytes (or end) are there already: the caller then serves it on, waiting for
  // the bytes itself when there are none yet, on its own thread.
  std::unique_ptr<TConnection> Enter(std::unique_ptr<TConnection> connection);
  enum class Taken { Connections, TimedOut, Closed };
  // The most connections one Take hands out.
  static constexpr int kTakenAtOnce = 8;
  using TTaken = std::unique_ptr<TConnection>[kTakenAtOnce];
  // The next connections whose clients have sent (or ended, or failed): count of them, at
  // least one, when the answer is Connections. Taking several at once saves waits when
  // many are ready; the taker gives back (Enter) those it will not serve soon.
  Taken Take(std::int32_t timeoutMs, TTaken& taken, int& count);
  // Who accepts when the set reports a listening socket: it puts up to room connections
  // it accepted into taken and says how many. crowded: the wait that took the report was
  // given as many reports as it could take, so more are likely queued behind it.
  using TAcceptor = int (*)(std::uint32_t index, std::unique_ptr<TConnection>* taken, int room,
                            bool crowded);
  static constexpr std::uint32_t kListeners = 2;
  void SetAcceptor(TAcceptor acceptor) { acceptor_ = acceptor; }
  // Arms listening socket index (below kListeners) for one report: the Take it ends hands
  // it to the acceptor, and the connections accepted come out of that Take. False when the
  // set cannot take the socket.
  bool WatchListener(std::uint32_t index, platform::SocketHandle s);
  // Takes a listening socket out of the set, before it is closed.
  void UnwatchListener(std::uint32_t index, platform::SocketHandle s);
  // Ends a connection for good: its place is given back, its socket closed.
  void Dismiss(std::unique_ptr<TConnection> connection);

  // TWaitingSockets, for the watchdog.
  bool ClaimIdle(TSocket& socket) override;
  void CloseClaimed(TSocket& socket) override;

 private:
  // Out: not waiting (served, or between its admission and its first wait). Arming: being
  // armed (or kept) in the set; a report that comes meanwhile waits for the arming to end,
  // so that the arming call is over before anyone may close the socket. Marked: out, and
  // its client sent (or ended) meanwhile; only a kept socket is reported while out.
  enum State : std::uint64_t { kOut = 0, kWaiting = 1, kClaimed = 2, kArming = 3, kMarked = 4 };
  struct TPlace {
    std::uint64_t Word;  // generation << 3 | state, only through std::atomic_ref
    TConnection* Connection;
    // Owned by whoever holds the connection (out of the set):
    bool Kept;            // kept in the set for the connection's life
    bool PeerEndReported;  // the report it was taken by told the peer's end
  };
  std::atomic_ref<std::uint64_t> Word(std::uint32_t place) { return std::atomic_ref(places_[place].Word); }
  // Enter for a backend that arms a socket per wait, and for one that keeps it.
  std::unique_ptr<TConnection> Arm(std::unique_ptr<TConnection> connection);
  std::unique_ptr<TConnection> Keep(std::unique_ptr<TConnection> connection);
  // Enter for a kept connection that was kept before: it waits, or, when its client has
  // sent meanwhile, comes back to be served on.
  std::unique_ptr<TConnection> KeepWaiting(std::unique_ptr<TConnection> connection);
  // The connection waits in the set now; the stop or the drain may have walked the places
  // before: it is dismissed then, not let in.
  void Waited(std::uint32_t place);
  // Takes the connection a report names, when it still waits in that generation; marks a
  // kept one that is out.
  bool TakeReported(std::uint32_t place, std::uint32_t generation, bool peerEnded);
  bool Claim(std::uint32_t place);
  void CloseClaimedPlace(std::uint32_t place);
  // Closes every connection that waits now; one entering meanwhile sees dismissing_.
  void CloseWaitingPlaces();

  platform::EventSet* set_ = nullptr;
  TAcceptor acceptor_ = nullptr;
  // The listening sockets armed in the set before (a hint for the next arming).
  std::atomic<platform::SocketHandle> listeners_[kListeners] = {platform::kInvalidSocket,
                                                                platform::kInvalidSocket};
  const bool keeps_ = platform::SocketsCanBeKept();
  std::atomic<bool> closed_{false};
  std::atomic<bool> dismissing_{false};  // set by DismissWaiting (and Close)
  // Zero pages from the system, made resident only as places come into use.
  TPlace* places_ = nullptr;
  platform::CriticalSection lock_;  // guards free_ and used_
  std::vector<std::uint32_t> free_;
  std::uint32_t used_ = 0;  // places handed out so far; the highest in use is below
};

}  // namespace torvid
