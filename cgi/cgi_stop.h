// The orderly stop of CGI runs: once the server stops, every run still going is ended as
// its time limit would end it, no new one starts, and the stop waits until the clients of
// those runs have their answers.
#pragma once
#include <cstdint>
#include <memory>

namespace torvid {

// Ends every run in flight (within one pipe slice) and refuses every later one.
void EndCgiRuns();
bool CgiRunsEnding();

// Held by a CGI request from its start until its record is gone, which is after its
// response has gone out (the record keeps it in AnswerHold).
std::shared_ptr<void> HoldCgiAnswer();
// CGI requests whose answer has not gone out yet.
std::int32_t CgiAnswersInProgress();

}  // namespace torvid
