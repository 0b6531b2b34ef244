// DecodeUrlPath and EscapeQuoted on arbitrary bytes.
//
// Checked for every input:
// - a refused text is left exactly as it was;
// - an accepted path decodes to its input with every escape replaced by one byte, and
//   percent-encoding every decoded byte and decoding again gives the decoded text back;
// - a filtered request line holds no double quote and no control byte other than CR, LF
//   and DEL, filtering it again changes nothing, and a line without quotes passes as is;
// - a text put between double quotes comes back byte for byte from DecodeUrlPath after
//   EscapeQuoted has encoded it (this is how a quoted target reaches the path).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "base/url.h"
#include "fuzz/fuzz_check.h"

namespace {

using torvid::DecodeUrlPath;
using torvid::EscapeQuoted;

std::string PercentEncodeAll(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += "%" + torvid::ByteToHex(c);
  return out;
}

bool IsFilteredByte(unsigned char c) { return c >= 0x20 || c == '\r' || c == '\n'; }

void CheckDecode(const std::string& input) {
  std::string s = input;
  const bool ok = DecodeUrlPath(s);
  if (!ok) {
    FUZZ_CHECK(s == input);
    return;
  }
  // Every "%" of an accepted path starts an escape of three bytes, every other byte is
  // one a path may carry literally.
  std::size_t escapes = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c == '%') {
      ++escapes;
      i += 2;
    } else {
      FUZZ_CHECK(torvid::IsPathChar(c) || c == '/');
    }
  }
  FUZZ_CHECK(s.size() == input.size() - 2 * escapes);

  std::string again = PercentEncodeAll(s);
  FUZZ_CHECK(DecodeUrlPath(again));
  FUZZ_CHECK(again == s);
}

void CheckEscape(const std::string& input) {
  std::string line = input;
  const bool ok = EscapeQuoted(line);
  if (!ok) {
    FUZZ_CHECK(line == input);
    return;
  }
  for (unsigned char c : line) {
    FUZZ_CHECK(c != '"');
    FUZZ_CHECK(IsFilteredByte(c));
  }
  if (input.find('"') == std::string::npos) FUZZ_CHECK(line == input);
  std::string twice = line;
  FUZZ_CHECK(EscapeQuoted(twice));
  FUZZ_CHECK(twice == line);
}

void CheckQuotedTarget(const std::string& input) {
  std::string inner;
  for (char c : input)
    if (c != '"' && IsFilteredByte(static_cast<unsigned char>(c))) inner += c;
  std::string quoted = "\"" + inner + "\"";
  FUZZ_CHECK(EscapeQuoted(quoted));
  FUZZ_CHECK(quoted.size() == 3 * inner.size());
  FUZZ_CHECK(DecodeUrlPath(quoted));
  FUZZ_CHECK(quoted == inner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckDecode(input);
  CheckEscape(input);
  CheckQuotedTarget(input);
  return 0;
}
