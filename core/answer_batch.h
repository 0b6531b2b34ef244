// Several connections served together by one worker, to write their access records in one
// call: each connection's request is read, routed and given its head in turn (Open), then
// the records gathered are written at once and the answers sent (Flush), those that go out
// in one send first, so every record is in the file before its own answer goes out and no
// large body holds back a small one. A worker about to wait long (for a
// slow client, a CGI run, a plug-in call, a large file) flushes first (FlushBeforeWait):
// what was gathered goes out then, and the wait holds back no other connection.
#pragma once
#include <memory>
#include <string>

#include "core/connection_service.h"
#include "core/waiting_room.h"
#include "model/connection_buffer.h"

namespace torvid {

// What becomes of a connection once its service is over, for the batch's owner.
class TServiceEnd {
 public:
  virtual ~TServiceEnd() = default;
  // aside: the answer went out from within another connection's long wait, so the
  // connection may not be served on by the waiting thread.
  virtual void Finished(std::unique_ptr<TConnection> connection, TAfterService after,
                        bool aside) = 0;
};

class TAnswerBatch {
 public:
  explicit TAnswerBatch(TServiceEnd& end);
  TAnswerBatch(const TAnswerBatch&) = delete;
  TAnswerBatch& operator=(const TAnswerBatch&) = delete;

  // The connection's request taken up to its record (it holds the worker's buffer and
  // thread); it is owed its answer, or its service is over already.
  void Open(std::unique_ptr<TConnection> connection);
  // The records written, then every answer owed sent.
  void Flush();
  // The same, from within a long wait of the worker's own: the answers go out through a
  // buffer of the batch's, since the waiting call may still hold bytes in the worker's.
  void FlushBeforeWait();

 private:
  void SendOwed(char* buffer, bool aside);
  void SendOne(int slot, char* buffer, bool aside);

  struct TOwed {
    std::unique_ptr<TConnection> Connection;
    TRequestInFlight Flight;  // kept for the next batch
  };
  TServiceEnd& end_;
  TOwed owed_[TWaitingRoom::kTakenAtOnce];
  // Openings so far; a slot's answer is owed while it holds its connection. The count only
  // grows until the outermost flush is over, since a flush from within a wait runs while
  // an opening may be using the next slot.
  int opened_ = 0;
  int flushing_ = 0;  // flushes under way, nested ones included
  std::string records_;  // gathered, not written yet
  TConnectionBuffer aside_;
};

}  // namespace torvid
