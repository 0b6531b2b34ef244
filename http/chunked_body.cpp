#include "http/chunked_body.h"

#include "base/text.h"
#include "http/field_line.h"
#include "http/request_limits.h"

namespace torvid {

namespace {

constexpr std::size_t kMaxSizeLine = 1024;

}  // namespace

TChunkedDecoder::Result TChunkedDecoder::Decode(const std::string& raw) {
  for (;;) {
    Step step = Step::Next;
    switch (state_) {
      case State::Size: step = TakeSizeLine(raw); break;
      case State::Data: step = TakeData(raw); break;
      case State::DataEnd: step = TakeDataEnd(raw); break;
      case State::Trailer: step = TakeTrailerLine(raw); break;
      case State::Done: return Result::Complete;
    }
    switch (step) {
      case Step::Next: break;
      case Step::NeedMore: return Result::NeedMore;
      case Step::Malformed: return Result::Malformed;
      case Step::TooLarge: return Result::TooLarge;
    }
  }
}

// A lone CR or LF ends a line for some proxies, and others stop at other control bytes:
// a size, extension or trailer line holding one would end the body elsewhere for them.
// Each byte is looked at once, as it arrives; bytes already checked hold no CR, so the line
// end is searched for only among the new ones.
bool TChunkedDecoder::ScanLine(const std::string& raw, std::size_t& end) {
  end = std::string::npos;
  std::size_t i = pos_ + lineChecked_;
  for (; i < raw.size(); ++i) {
    if (!IsControlOtherThanTab(raw[i])) continue;
    if (raw[i] != '\r') return false;
    if (i + 1 == raw.size()) break;  // the CR of the line end, its LF still to come
    if (raw[i + 1] != '\n') return false;
    end = i;
    lineChecked_ = 0;
    return true;
  }
  lineChecked_ = i - pos_;
  return true;
}

// "<hex size>[;extension]" CR LF.
TChunkedDecoder::Step TChunkedDecoder::TakeSizeLine(const std::string& raw) {
  std::size_t end = 0;
  if (!ScanLine(raw, end)) return Step::Malformed;
  // The CR of the line end may have come without its LF.
  if (end == std::string::npos)
    return raw.size() - pos_ > kMaxSizeLine + 1 ? Step::Malformed : Step::NeedMore;
  if (end - pos_ > kMaxSizeLine) return Step::Malformed;
  std::uint64_t size = 0;
  std::size_t i = pos_;
  for (; i < end && HexDigitValue(raw[i]) >= 0; ++i) {
    size = size * 16 + static_cast<std::uint64_t>(HexDigitValue(raw[i]));
    if (size > static_cast<std::uint64_t>(kMaxBodySize)) return Step::TooLarge;
  }
  if (i == pos_) return Step::Malformed;
  while (i < end && (raw[i] == ' ' || raw[i] == '\t')) ++i;
  if (i < end && raw[i] != ';') return Step::Malformed;
  if (decoded_ + size > static_cast<std::uint64_t>(kMaxBodySize)) return Step::TooLarge;
  pos_ = end + 2;
  remaining_ = size;
  state_ = size == 0 ? State::Trailer : State::Data;
  return Step::Next;
}

TChunkedDecoder::Step TChunkedDecoder::TakeData(const std::string& raw) {
  const std::size_t available = raw.size() - pos_;
  const std::size_t take =
      remaining_ < available ? static_cast<std::size_t>(remaining_) : available;
  Body.append(raw, pos_, take);
  decoded_ += take;
  pos_ += take;
  remaining_ -= take;
  if (remaining_ > 0) return Step::NeedMore;
  state_ = State::DataEnd;
  return Step::Next;
}

TChunkedDecoder::Step TChunkedDecoder::TakeDataEnd(const std::string& raw) {
  if (raw.size() - pos_ < 2) return Step::NeedMore;
  if (raw.compare(pos_, 2, "\r\n") != 0) return Step::Malformed;
  pos_ += 2;
  state_ = State::Size;
  return Step::Next;
}

// Trailer lines are read and dropped; the empty line ends the body. Each must still be a
// field line, as header lines must.
TChunkedDecoder::Step TChunkedDecoder::TakeTrailerLine(const std::string& raw) {
  std::size_t end = 0;
  if (!ScanLine(raw, end)) return Step::Malformed;
  if (end == std::string::npos)
    return trailerSize_ + (raw.size() - pos_) > kMaxHeadSize ? Step::Malformed
                                                             : Step::NeedMore;
  trailerSize_ += end + 2 - pos_;
  if (trailerSize_ > kMaxHeadSize) return Step::Malformed;
  const bool last = end == pos_;
  if (!last && !IsFieldLine(std::string_view(raw).substr(pos_, end - pos_))) return Step::Malformed;
  pos_ = end + 2;
  if (last) state_ = State::Done;
  return Step::Next;
}

}  // namespace torvid
