/*
 * Decodes a chunked HTTP body that may arrive in parts. Decode loops over the states size line,
 * data and line end until a chunk of size zero leads to the trailer, and the decoded bytes gather
 * in Body. Position, state and bytes still due outlast a call, so after NeedMore the caller passes
 * the same text with more appended, its consumed front still in place.
 */
#include "core/chunked_body.h"

#include "core/request_limits.h"

namespace torvid {

namespace {

constexpr std::size_t kMaxSizeLine = 1024;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TChunkedDecoder::Result TChunkedDecoder::Decode(const std::string& raw) {
  for (;;) {
    Result r = Result::Done;
    switch (state_) {
      case State::Size: r = TakeSizeLine(raw); break;
      case State::Data: r = TakeData(raw); break;
      case State::DataEnd: r = TakeDataEnd(raw); break;
      case State::Trailer: r = TakeTrailerLine(raw); break;
      case State::Done: return Result::Done;
    }
    // Done from a step means only that it finished its piece; the body is complete once the state
    // is Done as well.
    if (r != Result::Done) return r;
  }
}

// "<hex size>[;extension]" CR LF.
TChunkedDecoder::Result TChunkedDecoder::TakeSizeLine(const std::string& raw) {
  const std::size_t end = raw.find("\r\n", pos_);
  // The CR of the line end may have come without its LF.
  if (end == std::string::npos)
    return raw.size() - pos_ > kMaxSizeLine + 1 ? Result::Malformed : Result::NeedMore;
  if (end - pos_ > kMaxSizeLine) return Result::Malformed;
  std::uint64_t size = 0;
  std::size_t i = pos_;
  // "1A;x" gives 1 * 16 + 10 = 26 and stops at the semicolon. The limit is tested at each digit,
  // so a long run of digits ends early.
  for (; i < end && HexValue(raw[i]) >= 0; ++i) {
    size = size * 16 + static_cast<std::uint64_t>(HexValue(raw[i]));
    if (size > static_cast<std::uint64_t>(kMaxBodySize)) return Result::TooLarge;
  }
  if (i == pos_) return Result::Malformed;
  while (i < end && (raw[i] == ' ' || raw[i] == '\t')) ++i;
  if (i < end && raw[i] != ';') return Result::Malformed;
  // The limit holds for all chunks together, and is applied before any of this chunk's data is
  // taken.
  if (Body.size() + size > static_cast<std::uint64_t>(kMaxBodySize)) return Result::TooLarge;
  pos_ = end + 2;
  remaining_ = size;
  state_ = size == 0 ? State::Trailer : State::Data;
  return Result::Done;
}

TChunkedDecoder::Result TChunkedDecoder::TakeData(const std::string& raw) {
  const std::size_t available = raw.size() - pos_;
  // With 10 bytes due and 4 here, 4 are taken and 6 stay due for the next call.
  const std::size_t take =
      remaining_ < available ? static_cast<std::size_t>(remaining_) : available;
  Body.append(raw, pos_, take);
  pos_ += take;
  remaining_ -= take;
  if (remaining_ > 0) return Result::NeedMore;
  state_ = State::DataEnd;
  return Result::Done;
}

TChunkedDecoder::Result TChunkedDecoder::TakeDataEnd(const std::string& raw) {
  // A lone CR is not judged yet, since its LF may still come.
  if (raw.size() - pos_ < 2) return Result::NeedMore;
  if (raw.compare(pos_, 2, "\r\n") != 0) return Result::Malformed;
  pos_ += 2;
  state_ = State::Size;
  return Result::Done;
}

// Trailer lines are read and dropped; the empty line ends the body.
TChunkedDecoder::Result TChunkedDecoder::TakeTrailerLine(const std::string& raw) {
  const std::size_t end = raw.find("\r\n", pos_);
  if (end == std::string::npos)
    return trailerSize_ + (raw.size() - pos_) > kMaxHeadSize ? Result::Malformed
                                                             : Result::NeedMore;
  // Adds up over all trailer lines, CR LF included, so many short lines meet the same limit as one
  // long line.
  trailerSize_ += end + 2 - pos_;
  if (trailerSize_ > kMaxHeadSize) return Result::Malformed;
  const bool last = end == pos_;
  pos_ = end + 2;
  if (last) {
    state_ = State::Done;
    return Result::Done;
  }
  return Result::Done;
}

}  // namespace torvid
