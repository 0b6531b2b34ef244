#include "base/fatal.h"

#include <cstdio>

#include "platform/console.h"

namespace torvid {

void FatalExit(const char* contract) {
  // Standard error is unbuffered, but flush anyway: ExitProcess runs no clean-up.
  std::fprintf(stderr, "torvid: fatal: %s\n", contract != nullptr ? contract : "unknown");
  std::fflush(stderr);
  platform::ExitProcess(1);
}

}  // namespace torvid
