// ParseHttpDate on arbitrary text, and FormatHttpDate against it.
//
// Checked for every input:
// - the result is -1 or a time value in 0 ... 2147483647;
// - a parsed value formats to a date that parses back to the same value (every value of
//   that range is a fixed point of format-then-parse);
// - the first four bytes, read as a time value, format to a 29-byte RFC 1123 date that
//   parses back to that value (2147483647 for values from 2^31 on, where parsing clamps).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "http/http_date.h"

namespace {

constexpr std::int32_t kLatest = 2147483647;

void CheckFormatted(std::uint32_t t) {
  const std::string text = torvid::FormatHttpDate(t);
  FUZZ_CHECK(text.size() == 29);
  FUZZ_CHECK(text.compare(text.size() - 4, 4, " GMT") == 0);
  const std::int32_t expected = t > static_cast<std::uint32_t>(kLatest)
                                    ? kLatest
                                    : static_cast<std::int32_t>(t);
  FUZZ_CHECK(torvid::ParseHttpDate(text) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::int32_t parsed = torvid::ParseHttpDate(text);
  FUZZ_CHECK(parsed >= -1);
  if (parsed >= 0) CheckFormatted(static_cast<std::uint32_t>(parsed));

  if (size >= 4) {
    std::uint32_t t = 0;
    std::memcpy(&t, data, sizeof t);
    CheckFormatted(t);
  }
  return 0;
}
