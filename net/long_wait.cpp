/*
 * Counts nested waits per thread, calling that thread's observer when the count leaves zero and
 * when it returns.
 */
#include "net/long_wait.h"

namespace torvid {

namespace {

thread_local TLongWaitObserver* observer = nullptr;
thread_local int depth = 0;

}  // namespace

// Call this outside any wait: an observer set inside one would get an end without its beginning.
void ObserveLongWaits(TLongWaitObserver* o) { observer = o; }

TLongWait::TLongWait() {
  if (depth++ == 0 && observer != nullptr) observer->LongWaitBegins();
}

TLongWait::~TLongWait() {
  if (--depth == 0 && observer != nullptr) observer->LongWaitEnds();
}

}  // namespace torvid
