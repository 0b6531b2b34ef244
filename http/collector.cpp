#include "http/collector.h"

#include <utility>

#include "base/fatal.h"

namespace torvid {

namespace {
constexpr char kCR = '\r';
constexpr char kLF = '\n';
}  // namespace

TCollector::TCollector(std::string room) : head_(std::move(room)) { head_.clear(); }

std::string TCollector::TakeRoom() {
  head_.clear();
  return std::move(head_);
}

bool TCollector::Feed(char* block, std::int32_t count) {
  // A refused head stays refused: nothing more is taken into this message.
  if (Overflow || LoneLf) return false;
  if (count < 0) count = 0;

  std::size_t bodyStart = 0;  // where the body begins in this block
  if (!HeadComplete) {
    // The whole block joins the head in one copy; what follows the empty line, if the
    // block holds it, is moved on to the body.
    const std::size_t before = head_.size();
    head_.append(block, static_cast<std::size_t>(count));
    ScanHead();
    if (Overflow || LoneLf) return false;
    bodyStart = HeadComplete ? scanned_ - before : static_cast<std::size_t>(count);
    if (HeadComplete) head_.resize(scanned_);
  }

  if (HeadComplete) {
    if (static_cast<std::size_t>(count) > bodyStart)
      Body.append(block + bodyStart, static_cast<std::size_t>(count) - bodyStart);
    Complete = static_cast<std::int64_t>(Body.size()) >= BodyLength;
  }
  return true;
}

void TCollector::ScanHead() {
  while (!HeadComplete && !Overflow && !LoneLf) {
    std::size_t ending = 0;
    const std::size_t lf = FindLineEnd(lineStart_, scanned_, ending);
    if (lf == std::string::npos) {
      scanned_ = head_.size();
      break;
    }
    scanned_ = lf + 1;
    if (!EndLine(ending)) Overflow = true;
  }
  HeadSize = static_cast<std::int64_t>(scanned_);
}

bool TCollector::EndLine(std::size_t ending) {
  const std::size_t length = scanned_ - lineStart_ - ending;
  if (length == 0 && SkipLeadingEmptyLines && lineCount_ == 0) {
    lineStart_ = nextLine_ = scanned_;
    return true;
  }
  if (ending == 1 && LoneLfRefused) {
    LoneLf = true;
    return true;
  }
  if (length == 0) {
    // The empty line: it stays the line being assembled, and the head is complete.
    HeadComplete = true;
    return true;
  }
  if (lineCount_ == kMaxLines) return false;
  if (lineCount_ == 0) firstLineLength_ = static_cast<std::int64_t>(length);
  ++lineCount_;
  lineStart_ = scanned_;
  return true;
}

std::size_t TCollector::FindLineEnd(std::size_t lineStart, std::size_t from,
                                    std::size_t& ending) const {
  for (;;) {
    const std::size_t lf = head_.find(kLF, from);
    if (lf == std::string::npos) return lf;
    // The CR must belong to this line: an LF right at the line's start stands alone.
    if (lf > lineStart && head_[lf - 1] == kCR) {
      ending = 2;
      return lf;
    }
    if (LfEndsLines || LoneLfRefused) {
      ending = 1;
      return lf;
    }
    from = lf + 1;  // a lone LF is a byte of the line
  }
}

std::string_view TCollector::TakeLine() {
  if (!HasLine()) FatalExit("no head line left to take");
  std::size_t ending = 0;
  const std::size_t lf = FindLineEnd(nextLine_, nextLine_, ending);
  const std::string_view line = std::string_view(head_).substr(nextLine_, lf + 1 - ending - nextLine_);
  nextLine_ = lf + 1;
  ++linesTaken_;
  return line;
}

bool TCollector::SetBodyLength(std::int32_t n) {
  BodyLength = n;
  Complete = static_cast<std::int64_t>(Body.size()) >= n;
  return Complete;
}

}  // namespace torvid
