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

void TAnswerBatch::SendOwed(char* buffer, bool aside) {
  ++flushing_;
  WriteAccessRecords(records_);
  records_.clear();
  while (answered_ < opened_) {
    TOwed& slot = owed_[answered_++];
    std::unique_ptr<TConnection> connection = std::move(slot.Connection);
    if (buffer != nullptr) connection->Buffer = buffer;
    const TAfterService after = FinishService(*connection, *slot.Flight, records_);
    slot.Flight.reset();
    end_.Finished(std::move(connection), after, aside);
  }
  // The outermost flush starts the next batch; a nested one leaves the counts to it, since
  // an opening may be using the next slot.
  if (--flushing_ == 0 && !aside) opened_ = answered_ = 0;
}

}  // namespace torvid
