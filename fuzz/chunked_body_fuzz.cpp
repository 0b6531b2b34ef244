// TChunkedDecoder on arbitrary bytes, as they would arrive from a client in pieces.
//
// The input is the raw body followed by four bytes that seed the piece sizes. Three
// decoders see the same bytes:
// - one decodes all of them in one call;
// - one is called on every longer prefix of the same growing string;
// - one is driven as the request reader drives it: after each call the decoded bytes are
//   dropped from the front of the string and the decoder rebased.
// All three must give the same result, the same body and (when done) the same length of
// the chunked body; a prefix must not be refused when the whole is accepted. A finished
// body decodes the same from its own bytes alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/chunked_body.h"
#include "http/request_limits.h"
#include "fuzz/fuzz_check.h"

namespace {

using torvid::TChunkedDecoder;
using Result = TChunkedDecoder::Result;

struct TDecoded {
  Result Outcome = Result::NeedMore;
  std::string Body;
  std::size_t Consumed = 0;
};

std::vector<std::size_t> PieceSizes(std::size_t total, std::uint32_t seed) {
  std::vector<std::size_t> sizes;
  std::uint32_t state = seed | 1;
  const std::uint32_t maxPiece = 1 + (seed >> 24) % 64;
  for (std::size_t sum = 0; sum < total;) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t n = 1 + state % maxPiece;
    sizes.push_back(n);
    sum += n;
  }
  return sizes;
}

TDecoded DecodeAtOnce(const std::string& raw) {
  TChunkedDecoder d;
  TDecoded out;
  out.Outcome = d.Decode(raw);
  out.Body = d.Body;
  out.Consumed = d.Consumed();
  return out;
}

TDecoded DecodeGrowing(const std::string& raw, const std::vector<std::size_t>& sizes) {
  TChunkedDecoder d;
  TDecoded out;
  std::string prefix;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    prefix.append(raw, at, n);
    at += n;
    out.Outcome = d.Decode(prefix);
    if (out.Outcome != Result::NeedMore) break;
  }
  out.Body = d.Body;
  out.Consumed = d.Consumed();
  return out;
}

TDecoded DecodeRebasing(const std::string& raw, const std::vector<std::size_t>& sizes) {
  TChunkedDecoder d;
  TDecoded out;
  std::string window;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    window.append(raw, at, n);
    at += n;
    out.Outcome = d.Decode(window);
    out.Consumed += d.Consumed();
    window.erase(0, d.Consumed());
    d.Rebase();
    if (out.Outcome != Result::NeedMore) break;
  }
  out.Body = d.Body;
  return out;
}

void CheckSame(const TDecoded& a, const TDecoded& b) {
  FUZZ_CHECK(a.Outcome == b.Outcome);
  FUZZ_CHECK(a.Body == b.Body);
  if (a.Outcome == Result::Complete) FUZZ_CHECK(a.Consumed == b.Consumed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::uint32_t seed = provider.ConsumeIntegral<std::uint32_t>();
  const std::string raw = provider.ConsumeRemainingBytesAsString();
  const std::vector<std::size_t> sizes = PieceSizes(raw.size(), seed);

  const TDecoded once = DecodeAtOnce(raw);
  FUZZ_CHECK(once.Body.size() <= static_cast<std::size_t>(torvid::kMaxBodySize));
  if (raw.empty()) return 0;
  CheckSame(once, DecodeGrowing(raw, sizes));
  CheckSame(once, DecodeRebasing(raw, sizes));

  if (once.Outcome == Result::Complete) {
    FUZZ_CHECK(once.Consumed <= raw.size());
    const TDecoded alone = DecodeAtOnce(raw.substr(0, once.Consumed));
    FUZZ_CHECK(alone.Outcome == Result::Complete);
    FUZZ_CHECK(alone.Body == once.Body);
    FUZZ_CHECK(alone.Consumed == once.Consumed);
  }
  return 0;
}
