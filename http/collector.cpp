#include "http/collector.h"

#include <algorithm>
#include <cstring>

namespace torvid {

namespace {
constexpr char kCR = '\r';
constexpr char kLF = '\n';
// Extra room added to LineBuffer beyond what a block brings whenever it fills up.
constexpr std::int32_t kLineBufferSlack = 100;
}  // namespace

bool TCollector::Feed(char* block, std::int32_t count) {
  // A refused head stays refused: nothing more is taken into this message.
  if (Overflow) return false;
  if (count < 0) count = 0;

  if (!HeadComplete) {
    // The bytes up to the next LF (or the block's end) join the line in one copy; only an
    // LF can end a line.
    std::int32_t i = 0;
    while (i < count) {
      const char* start = block + i;
      const void* lf = std::memchr(start, kLF, static_cast<std::size_t>(count - i));
      const std::int32_t run =
          lf != nullptr ? static_cast<std::int32_t>(static_cast<const char*>(lf) - start) + 1 : count - i;
      AppendToLine(start, run);
      i += run;
      const std::int32_t ending = LineEndLength();
      if (ending == 0) continue;
      if (LineLength == ending && SkipLeadingEmptyLines && Lines.Count() == 0) {
        LineLength = 0;
        continue;
      }
      if (LineLength == ending) {
        // The empty line: what follows it in this block is the start of the body.
        HeadComplete = true;
        std::copy(block + i, block + count, block);
        count -= i;
        break;
      }
      if (!Lines.Add(LineBuffer.substr(0, static_cast<std::size_t>(LineLength - ending)))) {
        Overflow = true;
        return false;
      }
      LineLength = 0;
    }
  }

  if (HeadComplete) {
    if (count > 0) Body.append(block, static_cast<std::size_t>(count));
    Complete = static_cast<std::int64_t>(Body.size()) >= BodyLength;
  }
  return true;
}

void TCollector::AppendToLine(const char* bytes, std::int32_t n) {
  // One growth by the block's length plus slack, so that a line assembled over many small
  // blocks does not reallocate on every block.
  if (LineLength + n > static_cast<std::int32_t>(LineBuffer.size()))
    LineBuffer.resize(static_cast<std::size_t>(LineLength + n + kLineBufferSlack));
  std::memcpy(LineBuffer.data() + LineLength, bytes, static_cast<std::size_t>(n));
  LineLength += n;
  HeadSize += n;
}

std::int32_t TCollector::LineEndLength() const {
  if (LineLength < 1 || LineBuffer[static_cast<std::size_t>(LineLength - 1)] != kLF) return 0;
  if (LineLength >= 2 && LineBuffer[static_cast<std::size_t>(LineLength - 2)] == kCR) return 2;
  return LfEndsLines ? 1 : 0;
}

std::string TCollector::TakeLine() {
  if (!HasLine()) return Lines.RemoveAt(0);  // the queue's own range check: FatalExit
  std::string line = std::move(Lines.ItemAt(taken_++));
  if (taken_ == Lines.Count()) {
    Lines.FreeAll();
    taken_ = 0;
  }
  return line;
}

bool TCollector::SetBodyLength(std::int32_t n) {
  BodyLength = n;
  Complete = static_cast<std::int64_t>(Body.size()) >= n;
  return Complete;
}

}  // namespace torvid
