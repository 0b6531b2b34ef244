// Turns a stream of byte blocks into the head lines (each ended by CR LF, closed by an
// empty line) and the body of an HTTP-style message. It knows nothing of HTTP syntax; its
// user takes the lines, interprets them and says how many body bytes to expect. A CGI
// program's output is read with LfEndsLines set: there an LF alone ends a line as well.
#pragma once
#include <cstdint>
#include <string>

#include "base/collections.h"

namespace torvid {

class TCollector {
 public:
  bool HeadTaken = false;  // set by the user once it has interpreted the head
  // Whether an LF without a CR before it ends a line too (the newline of a program on
  // POSIX); set before the first Feed. Off, only CR LF ends a line and a lone LF is a byte
  // of it, as in a request. A lone CR is an ordinary byte either way.
  bool LfEndsLines = false;
  TStringColl Lines;       // complete head lines, without their line end, in arrival order
  std::string LineBuffer;  // scratch for the line being assembled; its length is its capacity
  std::int32_t LineLength = 0;
  std::int32_t BodyLength = 0;
  std::string Body;  // every byte after the empty line
  bool Complete = false;
  bool HeadComplete = false;
  // Bytes taken into the head so far, line ends and the empty line included.
  std::int64_t HeadSize = 0;
  // Set when a line could not be queued (the line queue is full); Feed then gives false.
  bool Overflow = false;
  // Set by a user whose messages may be preceded by empty lines (a client's requests): an
  // empty line before the first line is then dropped (counted in HeadSize) instead of
  // ending the head.
  bool SkipLeadingEmptyLines = false;

  // Consumes count bytes of block (which it may rearrange). False only when a head line
  // could not be queued; the message is then to be refused.
  bool Feed(char* block, std::int32_t count);
  bool HasLine() const { return taken_ < Lines.Count(); }
  std::string TakeLine();
  bool SetBodyLength(std::int32_t n);

 private:
  // Adds bytes to the line being assembled (and to the head's size).
  void AppendToLine(const char* bytes, std::int32_t n);
  // The length of the line end the line being assembled has just reached (CR LF: 2, an LF
  // alone when it counts: 1), or 0 when it has reached none.
  std::int32_t LineEndLength() const;
  // Lines are taken from the front in order: an index, so taking n lines moves none of
  // the others (a program's head may hold thousands).
  std::int32_t taken_ = 0;
};

}  // namespace torvid
