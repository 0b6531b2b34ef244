#include "http/field_line.h"

#include <algorithm>
#include <cstring>

namespace torvid {

bool IsTokenChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

bool IsControlOtherThanTab(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && c != '\t') || b == 0x7F;
}

bool HoldsControlOtherThanTab(std::string_view text) {
  return std::any_of(text.begin(), text.end(), IsControlOtherThanTab);
}

bool IsFieldLine(std::string_view line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return false;
  if (HoldsControlOtherThanTab(line)) return false;
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && IsToken(line.substr(0, colon));
}

}  // namespace torvid
