// The workers that serve connections. Each waits on the waiting room's event set itself
// and serves the connection it is handed from the first byte of a request to the last of
// its answer, then puts it back to wait. A number of workers, one per usable processor,
// is kept ready at all times: a worker about to wait long (a CGI run, a plug-in call, a
// slow client) tells the pool, which starts another when too few would be left, and a
// worker that has found nothing to do for a while ends once more than that number are
// ready again.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/waiting_room.h"
#include "net/long_wait.h"

namespace torvid {

class TWorkerPool : public TLongWaitObserver {
 public:
  explicit TWorkerPool(TWaitingRoom& room);
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // Starts the ready workers; false when not even one could start.
  bool Start();
  // A connection the set could not take: a new worker serves it from the start, waiting
  // for its bytes on its own, then joins the others. It is closed when no thread can start.
  void ServeOnNewWorker(std::unique_ptr<TConnection> connection);

  void LongWaitBegins() override;
  void LongWaitEnds() override;

 private:
  class TWorker;
  // A new worker, which serves first[0..count) as its first batch, then joins the others;
  // passing: it ends instead when the pool has more workers than it needs.
  bool StartWorker(TWaitingRoom::TTaken& first, int count, bool passing);
  // True, with the worker counted out, when it is one more than the pool needs.
  bool LeaveIfSurplus();

  TWaitingRoom& room_;
  const std::int32_t ready_;  // workers kept ready to take a connection
  std::atomic<std::int32_t> workers_{0};
  std::atomic<std::int32_t> away_{0};  // in a long wait
};

}  // namespace torvid
