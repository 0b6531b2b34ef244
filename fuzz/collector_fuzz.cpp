// TCollector::Feed with arbitrary bytes in arbitrary block splits.
//
// The input is a message stream followed by a few control bytes: the seed of the block
// sizes and the body length the user announces once the head is complete. Checked:
// - feeding the stream in one block and in pieces (empty pieces included) leaves the same
//   lines, body, partial line, head size and flags;
// - the lines are the CR LF separated lines before the first empty line, the body every
//   byte after it, and while the head is open the body is empty;
// - Complete says the body holds at least the announced length;
// - with leading empty lines skipped (as for a client's requests), whole and in pieces,
//   the stream gives what it gives without those lines, their bytes counted in the head.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/collector.h"

namespace {

struct TObserved {
  std::vector<std::string> Lines;
  std::string Body, PartialLine;
  bool HeadComplete = false, Complete = false, Overflow = false, LastFeed = true;
  std::int64_t HeadSize = 0;
  bool operator==(const TObserved&) const = default;
};

// Feeds one block the way the users do: from a writable copy, and once the head is
// complete the announced body length is set.
bool FeedBlock(torvid::TCollector& c, const std::string& bytes, std::int32_t bodyLength) {
  std::vector<char> block(bytes.begin(), bytes.end());
  block.push_back('\0');
  const bool ok = c.Feed(block.data(), static_cast<std::int32_t>(bytes.size()));
  if (c.HeadComplete && !c.HeadTaken) {
    c.HeadTaken = true;
    c.SetBodyLength(bodyLength);
  }
  return ok;
}

TObserved Observe(torvid::TCollector& c, bool lastFeed) {
  TObserved o;
  o.PartialLine = c.PartialLine();
  while (c.HasLine()) o.Lines.emplace_back(c.TakeLine());
  o.Body = c.Body;
  o.HeadComplete = c.HeadComplete;
  o.Complete = c.Complete;
  o.Overflow = c.Overflow;
  o.HeadSize = c.HeadSize;
  o.LastFeed = lastFeed;
  return o;
}

// The stream split into pieces whose sizes come from a small generator, so that the
// split does not change when the fuzzer mutates the stream.
std::vector<std::string> Split(const std::string& stream, std::uint32_t seed) {
  std::vector<std::string> pieces;
  std::uint32_t state = seed | 1;
  const std::uint32_t maxPiece = 1 + (seed >> 24) % 64;
  for (std::size_t at = 0; at < stream.size();) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t n = state % (maxPiece + 1);  // 0 now and then: an empty block
    pieces.push_back(stream.substr(at, n));
    at += n;
  }
  return pieces;
}

// What the stream should give, found by splitting it at CR LF.
void CheckAgainstLineSplit(const std::string& stream, const TObserved& o) {
  if (o.Overflow) return;
  std::vector<std::string> lines;
  std::size_t at = 0;
  bool headEnded = false;
  for (;;) {
    const std::size_t end = stream.find("\r\n", at);
    if (end == std::string::npos) break;
    if (end == at) {
      headEnded = true;
      at += 2;
      break;
    }
    lines.push_back(stream.substr(at, end - at));
    at = end + 2;
  }
  FUZZ_CHECK(o.HeadComplete == headEnded);
  FUZZ_CHECK(o.Lines == lines);
  if (headEnded) {
    FUZZ_CHECK(o.Body == stream.substr(at));
    FUZZ_CHECK(o.HeadSize == static_cast<std::int64_t>(at));
  } else {
    FUZZ_CHECK(o.Body.empty());
    FUZZ_CHECK(!o.Complete);
    FUZZ_CHECK(o.PartialLine == stream.substr(at));
    FUZZ_CHECK(o.HeadSize == static_cast<std::int64_t>(stream.size()));
  }
}

TObserved FeedInPieces(torvid::TCollector& c, const std::string& stream, std::uint32_t seed,
                       std::int32_t bodyLength) {
  bool ok = true;
  for (const std::string& piece : Split(stream, seed)) ok = FeedBlock(c, piece, bodyLength) && ok;
  return Observe(c, ok);
}

void CheckSkippingLeadingEmptyLines(const std::string& stream, std::uint32_t seed,
                                    std::int32_t bodyLength) {
  std::size_t lead = 0;
  while (stream.compare(lead, 2, "\r\n") == 0) lead += 2;
  torvid::TCollector rest;
  TObserved expected = Observe(rest, FeedBlock(rest, stream.substr(lead), bodyLength));
  expected.HeadSize += static_cast<std::int64_t>(lead);

  torvid::TCollector whole, pieces;
  whole.SkipLeadingEmptyLines = pieces.SkipLeadingEmptyLines = true;
  FUZZ_CHECK(Observe(whole, FeedBlock(whole, stream, bodyLength)) == expected);
  FUZZ_CHECK(FeedInPieces(pieces, stream, seed, bodyLength) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::uint32_t seed = provider.ConsumeIntegral<std::uint32_t>();
  const std::int32_t bodyLength = provider.ConsumeIntegralInRange<std::int32_t>(0, 300);
  const std::string stream = provider.ConsumeRemainingBytesAsString();

  torvid::TCollector whole;
  const bool wholeOk = FeedBlock(whole, stream, bodyLength);
  const TObserved one = Observe(whole, wholeOk);

  torvid::TCollector pieces;
  const TObserved many = FeedInPieces(pieces, stream, seed, bodyLength);

  FUZZ_CHECK(one == many);
  CheckAgainstLineSplit(stream, one);
  if (one.HeadComplete)
    FUZZ_CHECK(one.Complete == (one.Body.size() >= static_cast<std::size_t>(bodyLength)));
  CheckSkippingLeadingEmptyLines(stream, seed, bodyLength);
  return 0;
}
