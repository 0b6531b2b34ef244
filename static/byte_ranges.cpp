#include "static/byte_ranges.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "base/url.h"
#include "http/http_date.h"

namespace torvid {

namespace {

constexpr std::string_view kBytesUnit = "bytes=";
// Positions beyond any file stay at this bound instead of overflowing: they still mean
// "past the end" (a first byte) or "to the end" (a last byte, a suffix length).
constexpr std::uint64_t kPositionBound = 1ull << 40;

// One element of the range set as sent: "first-last", "first-" or "-suffix".
struct TRangeSpec {
  bool Suffix = false;
  std::uint64_t First = 0;  // the suffix length for "-suffix"
  std::optional<std::uint64_t> Last;
};

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One or more decimal digits and nothing else.
bool TakePosition(std::string_view s, std::uint64_t& value) {
  if (s.empty()) return false;
  value = 0;
  for (char c : s) {
    if (!IsDigit(static_cast<unsigned char>(c))) return false;
    value = std::min(value * 10 + static_cast<std::uint64_t>(c - '0'), kPositionBound);
  }
  return true;
}

// False for anything the grammar does not allow, a last byte before the first included.
bool ParseSpec(std::string_view text, TRangeSpec& spec) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view first = text.substr(0, dash), last = text.substr(dash + 1);
  if (first.empty()) {
    spec.Suffix = true;
    return TakePosition(last, spec.First);
  }
  if (!TakePosition(first, spec.First)) return false;
  if (last.empty()) return true;
  std::uint64_t lastByte = 0;
  if (!TakePosition(last, lastByte) || lastByte < spec.First) return false;
  spec.Last = lastByte;
  return true;
}

// The bytes of a non-empty file that a spec names; none when it names no byte of it.
std::optional<TByteRange> Resolve(const TRangeSpec& spec, std::uint32_t size) {
  const std::uint64_t end = size - 1u;
  if (spec.Suffix) {
    if (spec.First == 0) return std::nullopt;
    const std::uint64_t length = std::min<std::uint64_t>(spec.First, size);
    return TByteRange{static_cast<std::uint32_t>(size - length), static_cast<std::uint32_t>(end)};
  }
  if (spec.First >= size) return std::nullopt;
  const std::uint64_t last = std::min(spec.Last.value_or(end), end);
  return TByteRange{static_cast<std::uint32_t>(spec.First), static_cast<std::uint32_t>(last)};
}

TByteRange Cover(const TByteRange& a, const TByteRange& b) {
  return TByteRange{std::min(a.First, b.First), std::max(a.Last, b.Last)};
}

}  // namespace

TRangeChoice ParseByteRanges(std::string_view value, std::uint32_t size) {
  value = TrimOws(value);
  if (size == 0 || value.size() <= kBytesUnit.size() ||
      LowerCaseAscii(value.substr(0, kBytesUnit.size())) != kBytesUnit)
    return {};
  bool named = false;
  std::optional<TByteRange> cover;
  // Empty list elements ("bytes=0-1,,5-") are allowed and skipped, as list syntax says.
  for (std::string_view rest = value.substr(kBytesUnit.size());;) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = TrimOws(rest.substr(0, comma));
    if (!element.empty()) {
      TRangeSpec spec;
      if (!ParseSpec(element, spec)) return {};
      named = true;
      if (const auto range = Resolve(spec, size)) cover = cover ? Cover(*cover, *range) : *range;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!named) return {};
  if (!cover) return {TRangeAnswer::Unsatisfiable, {}};
  return {TRangeAnswer::Partial, *cover};
}

bool IfRangeHolds(const std::string& ifRange, const std::string& lastModified) {
  const std::string value = TrimBlanks(ifRange);
  if (value.empty()) return true;
  if (lastModified.empty()) return false;
  const std::int32_t date = ParseHttpDate(value);
  return date != -1 && date == ParseHttpDate(lastModified);
}

TRangeChoice ChooseByteRange(std::string_view range, const std::string& ifRange,
                             const std::string& lastModified, std::uint32_t size) {
  if (!IfRangeHolds(ifRange, lastModified)) return {};
  return ParseByteRanges(range, size);
}

std::string ContentRangeText(const TByteRange& range, std::uint32_t size) {
  return "bytes " + IntToText(range.First) + "-" + IntToText(range.Last) + "/" + IntToText(size);
}

std::string UnsatisfiedRangeText(std::uint32_t size) { return "bytes */" + IntToText(size); }

}  // namespace torvid
