#include "core/worker_pool.h"

#include "base/files.h"
#include "base/text.h"
#include "core/answer_batch.h"
#include "core/connection_service.h"
#include "core/receive_stage.h"
#include "log/logs.h"
#include "model/connection_buffer.h"
#include "net/thread.h"
#include "plugin/plugin_module.h"
#include "platform/thread.h"

namespace torvid {

namespace {

// A worker beyond those the pool needs ends after this long without a connection: long
// enough that a steady load of CGI runs keeps its workers, short enough that a burst's
// stacks go back soon after it.
constexpr std::int32_t kSurplusIdleMs = 10000;

}  // namespace

// A worker takes a few ready connections at once and serves them together: what their
// sockets hold read first, for all of them (TReceiveStages), then their requests read and
// routed in turn, their access records written in one call, then their answers sent in
// turn (TAnswerBatch). Before it waits long on one of them, it gives the connections it has
// not begun back to the set, where they are ready at once for another worker (those whose
// bytes it has read already go to a new worker), and sends the answers it owes.
class TWorkerPool::TWorker : public TThread, public TLongWaitObserver, public TServiceEnd {
 public:
  TWorker(TWorkerPool& pool, TWaitingRoom::TTaken& first, int count, bool passing)
      : pool_(pool), count_(count), passing_(passing), batch_(*this) {
    for (int i = 0; i < count; ++i) held_[i] = std::move(first[i]);
  }
  bool Ready() { return Handle != nullptr && buffer_.data() != nullptr; }
  // The connections it was to serve first, given back when it cannot start.
  void DismissFirst() {
    for (int i = 0; i < count_; ++i) pool_.room_.Dismiss(std::move(held_[i]));
  }

  void LongWaitBegins() override {
    if (opening_ != nullptr) opening_->WaitedLong = true;
    GiveBackHeld();
    pool_.LongWaitBegins();
    batch_.FlushBeforeWait();
  }
  void LongWaitEnds() override { pool_.LongWaitEnds(); }

  void Finished(std::unique_ptr<TConnection> connection, TAfterService after,
                bool aside) override;

 protected:
  void Execute() override;

 private:
  void ServeHeld();
  void Serve(std::unique_ptr<TConnection> connection);
  void GiveBackHeld();
  void Lend(TConnection& connection) {
    connection.Buffer = buffer_.data();
    connection.ServingThread = this;
  }

  TWorkerPool& pool_;
  TWaitingRoom::TTaken held_;
  int count_ = 0;  // connections in held_
  int next_ = 0;   // the next of them to serve
  TConnection* opening_ = nullptr;  // the one whose request is being read and routed
  // Started for connections handed over in a long wait: it ends once they are served unless
  // the pool needs it, so that handing over never makes the pool grow for good.
  bool passing_;
  TConnectionBuffer buffer_;
  TReceiveStages stages_;
  TAnswerBatch batch_;
  // Connections that came back from the set (it could not take them, or their clients'
  // bytes had come already): served on by this worker once the batch is over, waiting for
  // their bytes itself when there are none yet.
  TWaitingRoom::TTaken refused_;
  int refusedCount_ = 0;
  TRequestInFlight served_;  // the record of each of their requests
  std::string records_;      // room for their access records
};

void TWorkerPool::TWorker::Execute() {
  ObserveLongWaits(this);
  for (;;) {
    ServeHeld();
    if (passing_ && pool_.LeaveIfSurplus()) return;
    passing_ = false;
    next_ = count_ = 0;
    switch (pool_.room_.Take(kSurplusIdleMs, held_, count_)) {
      case TWaitingRoom::Taken::Closed:
        return;
      case TWaitingRoom::Taken::TimedOut:
        if (pool_.LeaveIfSurplus()) return;
        break;
      case TWaitingRoom::Taken::Connections:
        break;
    }
  }
}

void TWorkerPool::TWorker::ServeHeld() {
  // One connection alone shares no look with another: its reader reads it as it is. With a
  // module that rewrites paths every request begins a long wait, which would hand every
  // connection read ahead over to a new thread.
  if (count_ > 1 && !PluginRewritesPaths()) stages_.ReadAhead(held_, count_);
  while (next_ < count_) {
    std::unique_ptr<TConnection> connection = std::move(held_[next_++]);
    Lend(*connection);
    // Whether this request waits long decides whether the next one is read ahead. Open
    // hands the connection on only as its last step, so opening_ is never left dangling.
    connection->WaitedLong = false;
    opening_ = connection.get();
    batch_.Open(std::move(connection));
    opening_ = nullptr;
  }
  batch_.Flush();
  for (int i = 0; i < refusedCount_; ++i) Serve(std::move(refused_[i]));
  refusedCount_ = 0;
}

// A connection whose bytes were read ahead cannot wait for them: those go to a new worker
// together, to be served at once.
void TWorkerPool::TWorker::GiveBackHeld() {
  TWaitingRoom::TTaken read;
  int readCount = 0;
  for (; next_ < count_; ++next_) {
    std::unique_ptr<TConnection>& connection = held_[next_];
    if (UnstageForWait(*connection)) {
      read[readCount++] = std::move(connection);
      continue;
    }
    if (auto refused = pool_.room_.Enter(std::move(connection)))
      pool_.ServeOnNewWorker(std::move(refused));
  }
  if (readCount > 0) pool_.StartWorker(read, readCount, true);
}

// The connection goes back to wait without the worker's buffer and thread, or ends. One
// that comes back from the set is served on by this worker after the batch; one whose
// answer went out within another's long wait, by a new worker, since this one is busy.
void TWorkerPool::TWorker::Finished(std::unique_ptr<TConnection> connection,
                                    TAfterService after, bool aside) {
  connection->Buffer = nullptr;
  connection->ServingThread = nullptr;
  if (after == TAfterService::Close) return pool_.room_.Dismiss(std::move(connection));
  std::unique_ptr<TConnection> refused = pool_.room_.Enter(std::move(connection));
  if (!refused) return;
  if (aside || refusedCount_ == TWaitingRoom::kTakenAtOnce)
    return pool_.ServeOnNewWorker(std::move(refused));
  refused_[refusedCount_++] = std::move(refused);
}

// A connection the set cannot take is served on here: the worker waits for its next
// bytes itself.
void TWorkerPool::TWorker::Serve(std::unique_ptr<TConnection> connection) {
  while (connection) {
    Lend(*connection);
    const TAfterService after = ServeConnection(*connection, served_, records_);
    connection->Buffer = nullptr;
    connection->ServingThread = nullptr;
    if (after == TAfterService::Close) {
      pool_.room_.Dismiss(std::move(connection));
      return;
    }
    connection = pool_.room_.Enter(std::move(connection));
  }
}

TWorkerPool::TWorkerPool(TWaitingRoom& room)
    : room_(room), ready_(platform::UsableProcessorCount()) {}

bool TWorkerPool::Start() {
  bool any = false;
  TWaitingRoom::TTaken none;
  for (std::int32_t i = 0; i < ready_; ++i) any = StartWorker(none, 0, false) || any;
  return any;
}

bool TWorkerPool::StartWorker(TWaitingRoom::TTaken& first, int count, bool passing) {
  ++workers_;
  auto* worker = new TWorker(*this, first, count, passing);
  if (!worker->Ready()) {
    --workers_;
    WriteErrorLog("Cannot start a thread to serve connections: " +
                  SystemErrorText(platform::LastSystemError()));
    worker->DismissFirst();
    delete worker;
    return false;
  }
  worker->FreeOnTerminate = true;
  worker->Resume();
  return true;
}

void TWorkerPool::ServeOnNewWorker(std::unique_ptr<TConnection> connection) {
  TWaitingRoom::TTaken first;
  first[0] = std::move(connection);
  StartWorker(first, 1, false);
}

void TWorkerPool::LongWaitBegins() {
  const std::int32_t away = ++away_;
  TWaitingRoom::TTaken none;
  if (workers_.load() - away < ready_) StartWorker(none, 0, false);
}

void TWorkerPool::LongWaitEnds() { --away_; }

bool TWorkerPool::LeaveIfSurplus() {
  std::int32_t workers = workers_.load();
  while (workers - away_.load() > ready_)
    if (workers_.compare_exchange_weak(workers, workers - 1)) return true;
  return false;
}

}  // namespace torvid
