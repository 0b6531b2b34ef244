/*
 * Keeps a process-wide stop flag, which nothing here clears again, and a count of CGI answers in
 * progress, both atomic so that threads need no lock.
 */
#include "cgi/cgi_stop.h"

#include <atomic>

namespace torvid {

namespace {

std::atomic<bool> ending{false};
std::atomic<std::int32_t> answers{0};

struct TCgiAnswerHold {
  TCgiAnswerHold() { answers.fetch_add(1); }
  ~TCgiAnswerHold() { answers.fetch_sub(1); }
  TCgiAnswerHold(const TCgiAnswerHold&) = delete;
  TCgiAnswerHold& operator=(const TCgiAnswerHold&) = delete;
};

}  // namespace

void EndCgiRuns() { ending = true; }
bool CgiRunsEnding() { return ending; }

// Copies of the pointer share one hold: the count falls when the last is gone.
std::shared_ptr<void> HoldCgiAnswer() { return std::make_shared<TCgiAnswerHold>(); }
std::int32_t CgiAnswersInProgress() { return answers; }

}  // namespace torvid
