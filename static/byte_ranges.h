// Byte ranges of a file answer (RFC 9110 section 14): which part of a file the Range and
// If-Range headers of a request ask for. Only the "bytes" unit exists; several ranges in
// one header are answered with one range that holds them all, never with a multipart body.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace torvid {

// Byte positions of a file, both included.
struct TByteRange {
  std::uint32_t First = 0;
  std::uint32_t Last = 0;
  std::uint32_t Length() const { return Last - First + 1; }
};

enum class TRangeAnswer {
  Whole,          // 200: no Range, one that is not understood, or a failed If-Range
  Partial,        // 206 with Range
  Unsatisfiable,  // 416: no range of the header starts inside the file
};

struct TRangeChoice {
  TRangeAnswer Answer = TRangeAnswer::Whole;
  TByteRange Range;
};

// The answer to a Range value for a file of size bytes. A value that is malformed, names
// another unit or is empty asks for nothing (Whole). Every satisfiable range counts; the
// answer is the one range from the lowest first byte to the highest last byte among them.
// An empty file is always sent whole: it has no byte a range could name.
TRangeChoice ParseByteRanges(std::string_view value, std::uint32_t size);

// Whether an If-Range value lets the range stand: absent, or a date equal to the answer's
// Last-Modified. An entity tag never matches (file answers carry none), and neither does
// any date when the answer has no Last-Modified.
bool IfRangeHolds(const std::string& ifRange, const std::string& lastModified);

// Both steps together, as a file answer applies them.
TRangeChoice ChooseByteRange(std::string_view range, const std::string& ifRange,
                             const std::string& lastModified, std::uint32_t size);

// "bytes FIRST-LAST/SIZE" and, for a 416, "bytes */SIZE".
std::string ContentRangeText(const TByteRange& range, std::uint32_t size);
std::string UnsatisfiedRangeText(std::uint32_t size);

}  // namespace torvid
