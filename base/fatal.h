// The reaction to a broken internal contract.
#pragma once

namespace torvid {

// Writes one line naming the broken contract to standard error and ends the process
// with status 1.
[[noreturn]] void FatalExit(const char* contract);

}  // namespace torvid
