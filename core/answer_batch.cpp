#include "core/answer_batch.h"

#include "log/logs.h"

namespace torvid {

namespace {

// Room for the records of a full batch without growing.
constexpr std::size_t kRecordsRoom = 4096;

}  // namespace

TAnswerBatch::TAnswerBatch(TServiceEnd& end) : end_(end) { records_.reserve(kRecordsRoom); }

void TAnswerBatch::Open(std::unique_ptr<TConnection> connection) {
  TOwed& slot = owed_[opened_];
  // The request may begin a long wait while it is read or routed: the answers owed so far
  // go out then, and this one is not among them until it has its record.
  switch (OpenRequest(*connection, slot.Flight, records_)) {
    case TOpening::Request:
      slot.Connection = std::move(connection);
      ++opened_;
      return;
    case TOpening::AwaitNext:
      return end_.Finished(std::move(connection), TAfterService::AwaitNext, flushing_ > 0);
    case TOpening::Close:
      return end_.Finished(std::move(connection), TAfterService::Close, flushing_ > 0);
  }
}

void TAnswerBatch::Flush() {
  SendOwed(nullptr, false);
}

void TAnswerBatch::FlushBeforeWait() {
  if (aside_.data() == nullptr && !aside_.Acquire()) {
    // No memory for a buffer of its own: the records still go out first, and the answers
    // wait for the end of the wait.
    WriteAccessRecords(records_);
    records_.clear();
    return;
  }
  SendOwed(aside_.data(), true);
}

// The answers that go out in one send first: a larger body goes in pieces, which wait for
// nobody while the client keeps up, and would hold the others back meanwhile.
void TAnswerBatch::SendOwed(char* buffer, bool aside) {
  ++flushing_;
  WriteAccessRecords(records_);
  records_.clear();
  for (int i = 0; i < opened_; ++i)
    if (owed_[i].Connection && GoesOutAtOnce(owed_[i].Flight.Request, owed_[i].Flight.Head))
      SendOne(i, buffer, aside);
  for (int i = 0; i < opened_; ++i)
    if (owed_[i].Connection) SendOne(i, buffer, aside);
  // The outermost flush starts the next batch; a nested one leaves the count to it, since
  // an opening may be using the next slot.
  if (--flushing_ == 0 && !aside) opened_ = 0;
}

// The slot gives up its connection first: a flush from within this answer's own long wait
// passes over it.
void TAnswerBatch::SendOne(int i, char* buffer, bool aside) {
  TOwed& slot = owed_[i];
  std::unique_ptr<TConnection> connection = std::move(slot.Connection);
  if (buffer != nullptr) connection->Buffer = buffer;
  const TAfterService after = FinishService(*connection, slot.Flight, records_);
  end_.Finished(std::move(connection), after, aside);
}

}  // namespace torvid
