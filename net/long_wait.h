// A stretch in which the calling thread waits long for something outside the server: a
// slow client, a CGI program, a plug-in module. When the thread is one of the workers that
// serve connections, their pool is told at its start and at its end, so that other workers
// take the ready connections meanwhile. Stretches nest; only the outermost one counts.
#pragma once

namespace torvid {

class TLongWaitObserver {
 public:
  virtual ~TLongWaitObserver() = default;
  virtual void LongWaitBegins() = 0;
  virtual void LongWaitEnds() = 0;
};

// The observer of the calling thread's long waits from now on (nullptr: none).
void ObserveLongWaits(TLongWaitObserver* observer);

class TLongWait {
 public:
  TLongWait();
  ~TLongWait();
  TLongWait(const TLongWait&) = delete;
  TLongWait& operator=(const TLongWait&) = delete;
};

}  // namespace torvid
