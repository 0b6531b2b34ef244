// Turns a stream of byte blocks into the head lines (each ended by CR LF, closed by an
// empty line) and the body of an HTTP-style message. It knows nothing of HTTP syntax; its
// user takes the lines, interprets them and says how many body bytes to expect. A CGI
// program's output is read with LfEndsLines set: there an LF alone ends a line as well.
//
// The head's bytes are kept as they arrived, in one text: a head that comes in one block
// costs one allocation, and its lines are views into that text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvid {

class TCollector {
 public:
  // The most head lines a message may have; one more refuses it (Overflow).
  static constexpr std::int32_t kMaxLines = 32736;

  TCollector() = default;
  // A collector that keeps its head in room's storage: the storage of an earlier message's
  // head (TakeRoom), so that messages read one after another allocate it once.
  explicit TCollector(std::string room);
  // The head's storage, emptied, for the next message's collector; the head's lines are
  // gone with it.
  std::string TakeRoom();

  bool HeadTaken = false;  // set by the user once it has interpreted the head
  // Whether an LF without a CR before it ends a line too (the newline of a program on
  // POSIX); set before the first Feed. Off, only CR LF ends a line and a lone LF is a byte
  // of it. A lone CR is an ordinary byte either way.
  bool LfEndsLines = false;
  // Set by a user for whom a head line ended by an LF alone is malformed (a client's
  // request, RFC 9112 section 2.2): such a line sets LoneLf as soon as its LF arrives, and
  // Feed gives false, so that a client writing bare LFs gets its answer at once instead of
  // a wait for a CR LF that will not come. An empty line before the first line is still
  // skipped when SkipLeadingEmptyLines says so. Takes precedence over LfEndsLines.
  bool LoneLfRefused = false;
  bool LoneLf = false;
  std::int32_t BodyLength = 0;
  std::string Body;  // every byte after the empty line
  bool Complete = false;
  bool HeadComplete = false;
  // Bytes taken into the head so far, line ends and the empty line included.
  std::int64_t HeadSize = 0;
  // Set when a line could not be queued (the head has kMaxLines already); Feed then gives
  // false.
  bool Overflow = false;
  // Set by a user whose messages may be preceded by empty lines (a client's requests): an
  // empty line before the first line is then dropped (counted in HeadSize) instead of
  // ending the head.
  bool SkipLeadingEmptyLines = false;

  // Consumes count bytes of block. False only when a head line could not be queued or
  // ended in a refused lone LF; the message is then to be refused.
  bool Feed(char* block, std::int32_t count);
  // Complete head lines received so far, taken or not.
  std::int32_t LineCount() const { return lineCount_; }
  // The first head line's length without its line end; 0 until it is complete.
  std::int64_t FirstLineLength() const { return firstLineLength_; }
  // The line being assembled, with as much of its line end as has arrived; once the head
  // is complete, the empty line that ended it.
  std::string_view PartialLine() const {
    return std::string_view(head_).substr(lineStart_, scanned_ - lineStart_);
  }
  bool HasLine() const { return linesTaken_ < lineCount_; }
  // The next head line in arrival order, without its line end. It views the collector's
  // own text: valid while the collector lives and no more head bytes arrive (always, once
  // the head is complete).
  std::string_view TakeLine();
  bool SetBodyLength(std::int32_t n);

 private:
  // Looks at the head bytes not looked at yet for line ends, and files each line ended.
  void ScanHead();
  // Files the line that has just ended with ending bytes at scanned_; false when it is one
  // line too many.
  bool EndLine(std::size_t ending);
  // The LF at or after from that ends the line beginning at lineStart (npos: none yet);
  // ending receives the length of that line end (CR LF: 2, an LF alone when it counts: 1).
  std::size_t FindLineEnd(std::size_t lineStart, std::size_t from, std::size_t& ending) const;

  std::string head_;           // every head byte received, skipped empty lines included
  std::size_t scanned_ = 0;    // how much of head_ has been looked at: the head's bytes so far
  std::size_t lineStart_ = 0;  // where the line being assembled begins
  std::size_t nextLine_ = 0;   // where the next line to take begins
  std::int32_t lineCount_ = 0;
  std::int32_t linesTaken_ = 0;
  std::int64_t firstLineLength_ = 0;
};

}  // namespace torvid
