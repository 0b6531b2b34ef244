// FeedCgiOutput on arbitrary program output, in arbitrary block splits.
//
// The input is the output followed by four bytes that seed the block sizes. The output is
// fed as the output reader feeds it (stopping once the head is refused, or once a
// declared body is complete) and the result is made as the runner makes it. Checked:
// - one block and many blocks give the same verdict and the same entity;
// - head lines end in LF or CR LF (a lone CR is a byte of its line);
// - a refused head is one with a line that holds no colon;
// - an accepted entity's body is its declared length (or all output after the head), taken
//   unchanged, and its Content-Length says so;
// - each Set-Cookie line without a control byte became one "Set-Cookie: value" line of
//   raw head text;
// - the passed fields are head lines, in the program's order, each "Name:value" with a
//   token name that the server does not own;
// - a Status taken is three digits from 100 to 599, alone or with a blank and a reason
//   without control bytes, or is refused by ParseCgiStatus;
// - whatever the program wrote, the entity's head text is CR LF lines free of other
//   control bytes (HTAB aside), and Status and Location hold none.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cgi/cgi_process.h"
#include "cgi/cgi_status.h"
#include "fuzz/fuzz_check.h"
#include "http/field_line.h"

namespace {

struct TRun {
  bool Failed = false;
  bool Complete = false;
  std::string Rendered, Body, Status, Location, SetCookie, PassedFields;
  std::int32_t BodyLength = 0;
  bool operator==(const TRun&) const = default;
};

TRun Run(const std::vector<std::string>& blocks) {
  torvid::TCollector collector;
  torvid::TEntityHeader entity;
  TRun run;
  for (const std::string& bytes : blocks) {
    const bool answerKnown = run.Failed || (collector.BodyLength > 0 && collector.Complete);
    if (answerKnown) break;
    std::vector<char> block(bytes.begin(), bytes.end());
    block.push_back('\0');
    run.Failed = !torvid::FeedCgiOutput(collector, entity, block.data(),
                                        static_cast<std::int32_t>(bytes.size()));
  }
  // After a refused head the reader reads on only to drop the output.
  run.Complete = !run.Failed && collector.Complete;
  if (!run.Failed && collector.Complete) {
    if (collector.BodyLength == 0) {
      collector.BodyLength = static_cast<std::int32_t>(collector.Body.size());
      entity.ContentLength = torvid::IntToText(collector.BodyLength);
    }
    entity.LoadBody(collector);
  }
  run.Rendered = entity.Render();
  run.Body = entity.Body;
  run.BodyLength = entity.BodyLength;
  run.Status = entity.Status;
  run.Location = entity.Location;
  run.SetCookie = entity.SetCookie;
  run.PassedFields = entity.PassedFields;
  return run;
}

std::vector<std::string> Split(const std::string& output, std::uint32_t seed) {
  std::vector<std::string> blocks;
  std::uint32_t state = seed | 1;
  const std::uint32_t maxBlock = 1 + (seed >> 24) % 64;
  for (std::size_t at = 0; at < output.size();) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t n = 1 + state % maxBlock;
    blocks.push_back(output.substr(at, n));
    at += n;
  }
  return blocks;
}

// The head lines of the output and the offset of its body, when its head ends. An LF
// ends a line, together with one CR before it.
std::optional<std::size_t> HeadLines(const std::string& output, std::vector<std::string>& lines) {
  for (std::size_t at = 0;;) {
    const std::size_t lf = output.find('\n', at);
    if (lf == std::string::npos) return std::nullopt;
    const std::size_t end = lf > at && output[lf - 1] == '\r' ? lf - 1 : lf;
    if (end == at) return lf + 1;
    lines.push_back(output.substr(at, end - at));
    at = lf + 1;
  }
}

// The text as lines that each end in CR LF and hold no other control byte but HTAB.
bool WellFormedHeadText(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return false;
    if (torvid::HoldsControlOtherThanTab(std::string_view(text).substr(at, end - at))) return false;
    at = end + 2;
  }
  return true;
}

bool ServerOwned(const std::string& upperName) {
  for (const char* owned : {"CONNECTION", "KEEP-ALIVE", "TRANSFER-ENCODING", "DATE", "SERVER"})
    if (upperName == owned) return true;
  return false;
}

// Each passed line is "Name: value" with a token name the server does not own, and the
// passed lines are head lines in the order the program wrote them.
void CheckPassedFields(const std::vector<std::string>& lines, const std::string& passed) {
  std::size_t next = 0;
  for (std::size_t at = 0; at < passed.size();) {
    const std::size_t end = passed.find("\r\n", at);
    FUZZ_CHECK(end != std::string::npos);
    const std::string line = passed.substr(at, end - at);
    const std::size_t colon = line.find(':');
    FUZZ_CHECK(colon != std::string::npos && torvid::IsToken(line.substr(0, colon)));
    std::string name, value;
    torvid::SplitHeaderLine(line, name, value);
    FUZZ_CHECK(!ServerOwned(name));
    while (next < lines.size() && lines[next] != line) ++next;
    FUZZ_CHECK(next < lines.size());
    ++next;
    at = end + 2;
  }
}

// A Status that ParseCgiStatus takes is three digits from 100 to 599 and, when it is
// longer, a blank and a reason without control bytes, given back unchanged.
void CheckStatus(const std::string& status) {
  std::int32_t code = 0;
  std::string_view reason;
  if (!torvid::ParseCgiStatus(status, code, reason)) return;
  FUZZ_CHECK(code >= 100 && code <= 599 && torvid::IntToText(code) == status.substr(0, 3));
  FUZZ_CHECK(status.size() == 3 ? reason.empty() : status[3] == ' ' && reason == std::string_view(status).substr(4));
  for (char c : reason) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

void CheckResult(const std::string& output, const TRun& run) {
  std::vector<std::string> lines;
  const std::optional<std::size_t> bodyAt = HeadLines(output, lines);
  if (!bodyAt) {
    FUZZ_CHECK(!run.Failed && !run.Complete);
    return;
  }
  bool noColon = false;
  for (const std::string& line : lines) {
    if (line.find(':') == std::string::npos) {
      noColon = true;
      break;
    }
  }
  FUZZ_CHECK(run.Failed == noColon);
  if (run.Failed || !run.Complete) return;

  const std::string body = output.substr(*bodyAt);
  FUZZ_CHECK(run.Body.size() == static_cast<std::size_t>(run.BodyLength));
  FUZZ_CHECK(body.compare(0, run.Body.size(), run.Body) == 0);
  FUZZ_CHECK(run.Rendered.find("Content-Length: " + torvid::IntToText(run.BodyLength) +
                               "\r\n") != std::string::npos);

  std::string cookies;
  for (const std::string& line : lines) {
    std::string name, value;
    torvid::SplitHeaderLine(line, name, value);
    if (name == "SET-COOKIE" && torvid::IsToken(name) && !value.empty() && !torvid::HoldsControlOtherThanTab(value))
      cookies += "Set-Cookie: " + value + "\r\n";
  }
  FUZZ_CHECK(run.SetCookie == cookies);
  CheckPassedFields(lines, run.PassedFields);
  FUZZ_CHECK(WellFormedHeadText(run.Rendered + run.PassedFields));
  FUZZ_CHECK(!torvid::HoldsControlOtherThanTab(run.Status));
  CheckStatus(run.Status);
  FUZZ_CHECK(!torvid::HoldsControlOtherThanTab(run.Location));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::uint32_t seed = provider.ConsumeIntegral<std::uint32_t>();
  const std::string output = provider.ConsumeRemainingBytesAsString();

  const TRun once = Run({output});
  const TRun split = Run(Split(output, seed));
  FUZZ_CHECK(once == split);
  CheckResult(output, once);
  return 0;
}
