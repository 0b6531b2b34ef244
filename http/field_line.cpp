#include "http/field_line.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.h"

namespace torvid {

namespace {

// Every byte's answer, worked out once: a field name is checked byte by byte on every
// header line of every request.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  const std::string_view separators = "()<>@,;:\\\"/[]?={}";
  for (int b = 0x21; b < 0x7F; ++b)
    table[static_cast<std::size_t>(b)] = separators.find(static_cast<char>(b)) == std::string_view::npos;
  return table;
}();

}  // namespace

bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

bool IsControlOtherThanTab(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && c != '\t') || b == 0x7F;
}

bool HoldsControlOtherThanTab(std::string_view text) { return HoldsControlByteOtherThanTab(text); }

// One pass over the line: the name's bytes are tokens up to the colon (so neither a blank
// nor a control byte), the value's bytes no control byte but HTAB.
bool IsFieldLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && kTokenChars[static_cast<unsigned char>(line[i])]) ++i;
  if (i == 0 || i == line.size() || line[i] != ':') return false;
  return !HoldsControlOtherThanTab(line.substr(i + 1));
}

}  // namespace torvid
