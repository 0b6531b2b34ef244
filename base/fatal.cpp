#include "base/fatal.h"

#include <string>

#include "platform/console.h"

namespace torvid {

void FatalExit(const char* contract) {
  // One console line, flushed as it is written: ExitProcess runs no clean-up.
  platform::WriteConsoleLine(std::string("torvid: fatal: ") + (contract != nullptr ? contract : "unknown"),
                             true);
  platform::ExitProcess(1);
}

}  // namespace torvid
