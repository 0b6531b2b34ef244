// Console lines: the same on every platform, over the C runtime's streams.
#include <cstdio>

#include "platform/console.h"

namespace platform {

void WriteConsoleLine(const std::string& gbk, bool toStandardError) {
  const std::string line = GbkToConsole(gbk) + "\n";
  FILE* stream = toStandardError ? stderr : stdout;
  // One call per line: the runtime locks the stream around it, so lines from several
  // threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace platform
