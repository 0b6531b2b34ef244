#include "http/collector.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace torvid {
namespace {

// Feed takes a writable block it may rearrange, so every call gets a fresh copy.
bool FeedText(TCollector& c, const std::string& text) {
  std::vector<char> block(text.begin(), text.end());
  block.push_back('\0');  // a valid pointer also for an empty block
  return c.Feed(block.data(), static_cast<std::int32_t>(text.size()));
}

std::vector<std::string> TakeAllLines(TCollector& c) {
  std::vector<std::string> lines;
  while (c.HasLine()) lines.emplace_back(c.TakeLine());
  return lines;
}

std::string Repeat(const std::string& unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

// Everything the collector's user can observe after feeding.
struct Outcome {
  std::vector<std::string> Lines;
  std::string Body;
  bool HeadComplete;
  bool Complete;
  std::int64_t HeadSize;
  bool operator==(const Outcome&) const = default;
};

Outcome Observe(TCollector& c) {
  auto lines = TakeAllLines(c);
  return {lines, c.Body, c.HeadComplete, c.Complete, c.HeadSize};
}

Outcome FeedBlocks(const std::vector<std::string>& blocks) {
  TCollector c;
  for (const auto& b : blocks) EXPECT_TRUE(FeedText(c, b));
  return Observe(c);
}

struct LineCase {
  const char* Name;
  std::vector<std::string> Blocks;
  std::vector<std::string> Lines;
  bool HeadComplete;
  std::string Body;
};

TEST(CollectorLines, OnlyCrLfEndsALine) {
  using namespace std::string_literals;
  const LineCase cases[] = {
      {"lone LF is a byte of the line", {"A\nB\r\n"}, {"A\nB"}, false, ""},
      {"lone LF as a whole line", {"\n\r\n"}, {"\n"}, false, ""},
      {"CR and LF in separate blocks", {"A\r", "\n"}, {"A"}, false, ""},
      {"CR CR LF is the line CR", {"\r\r\n"}, {"\r"}, false, ""},
      {"CR CR LF then the empty line", {"\r\r\n\r\n"}, {"\r"}, true, ""},
      {"CR LF first ends an empty head", {"\r\nxy"}, {}, true, "xy"},
      {"line ends after the head are body bytes", {"\r\n\r\n"}, {}, true, "\r\n"},
      {"empty line split over blocks", {"GET /\r\nHost: a\r", "\n\r", "\nbody"},
       {"GET /", "Host: a"}, true, "body"},
      {"NUL and GBK bytes kept", {"a\0\xb9\xa4\r\n\r\n"s}, {"a\0\xb9\xa4"s}, true, ""},
      {"no line end yet", {"GET / HTTP/1.1"}, {}, false, ""},
  };
  for (const auto& c : cases) {
    const Outcome got = FeedBlocks(c.Blocks);
    EXPECT_EQ(got.Lines, c.Lines) << c.Name;
    EXPECT_EQ(got.HeadComplete, c.HeadComplete) << c.Name;
    EXPECT_EQ(got.Body, c.Body) << c.Name;
  }
}

TEST(CollectorLines, WithLfEndsLinesAnLfAloneEndsALineToo) {
  using namespace std::string_literals;
  const LineCase cases[] = {
      {"LF lines and an LF empty line", {"A: 1\nB: 2\n\nbody\n"}, {"A: 1", "B: 2"}, true, "body\n"},
      {"CR LF still ends a line", {"A: 1\r\n\r\nx"}, {"A: 1"}, true, "x"},
      {"mixed", {"A: 1\r\nB: 2\n\r\n"}, {"A: 1", "B: 2"}, true, ""},
      {"LF alone first ends an empty head", {"\nxy\r\n"}, {}, true, "xy\r\n"},
      {"lone CR is a byte of the line", {"A\rB\n"}, {"A\rB"}, false, ""},
      {"CR CR LF is the line CR", {"\r\r\n\n"}, {"\r"}, true, ""},
      {"CR at a block's end, LF in the next", {"A\r", "\n\r", "\n"}, {"A"}, true, ""},
      {"LF at a block's end, LF in the next", {"A\n", "\n"}, {"A"}, true, ""},
  };
  for (const auto& c : cases) {
    TCollector collector;
    collector.LfEndsLines = true;
    for (const auto& b : c.Blocks) EXPECT_TRUE(FeedText(collector, b)) << c.Name;
    const Outcome got = Observe(collector);
    EXPECT_EQ(got.Lines, c.Lines) << c.Name;
    EXPECT_EQ(got.HeadComplete, c.HeadComplete) << c.Name;
    EXPECT_EQ(got.Body, c.Body) << c.Name;
    std::int64_t fed = 0;
    for (const auto& b : c.Blocks) fed += static_cast<std::int64_t>(b.size());
    EXPECT_EQ(got.HeadSize, fed - static_cast<std::int64_t>(c.Body.size())) << c.Name;
  }
}

TEST(CollectorLines, HowTheBlocksAreCutChangesNothing) {
  const std::string message =
      "POST /x HTTP/1.1\r\nA: \r\r\nB: \n\r\nHost: h\r\n\r\nbody\r\n\r\nmore";
  const Outcome whole = FeedBlocks({message});
  ASSERT_TRUE(whole.HeadComplete);
  EXPECT_EQ(whole.Lines,
            (std::vector<std::string>{"POST /x HTTP/1.1", "A: \r", "B: \n", "Host: h"}));
  EXPECT_EQ(whole.Body, "body\r\n\r\nmore");

  std::vector<std::string> bytes;
  for (char ch : message) bytes.emplace_back(1, ch);
  EXPECT_EQ(FeedBlocks(bytes), whole) << "one byte per call";

  for (std::size_t cut = 0; cut <= message.size(); ++cut)
    EXPECT_EQ(FeedBlocks({message.substr(0, cut), message.substr(cut)}), whole) << cut;
}

TEST(CollectorLines, LongLineSurvivesManySmallBlocks) {
  const std::string line = Repeat("0123456789", 1000);
  TCollector c;
  for (std::size_t i = 0; i < line.size(); i += 7) ASSERT_TRUE(FeedText(c, line.substr(i, 7)));
  ASSERT_TRUE(FeedText(c, "\r\n\r\n"));
  EXPECT_EQ(TakeAllLines(c), std::vector<std::string>{line});
}

// Lines are views into the collector's head: bytes arriving after the head (a long body)
// must not move them, whether the head came in one block or in many.
TEST(CollectorLines, TakenLinesStayValidWhileTheBodyArrives) {
  const std::string agent = "User-Agent: " + Repeat("a", 200);
  const std::string head = "POST /x HTTP/1.1\r\n" + agent + "\r\n\r\n";
  for (std::size_t piece : {head.size() + 2, std::size_t{3}}) {
    SCOPED_TRACE(piece);
    const std::string message = head + "ab";
    TCollector c;
    for (std::size_t at = 0; at < message.size(); at += piece)
      ASSERT_TRUE(FeedText(c, message.substr(at, piece)));
    ASSERT_TRUE(c.HeadComplete);
    const std::string_view first = c.TakeLine();
    const std::string_view second = c.TakeLine();
    EXPECT_FALSE(c.HasLine());
    EXPECT_FALSE(c.SetBodyLength(100002));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(FeedText(c, Repeat("b", 100)));
    EXPECT_TRUE(c.Complete);
    EXPECT_EQ(first, "POST /x HTTP/1.1");
    EXPECT_EQ(second, agent);
    EXPECT_EQ(c.Body.size(), 100002u);
  }
}

TEST(CollectorBody, ExtraBytesThenSetBodyLength) {
  TCollector c;
  ASSERT_TRUE(FeedText(c, "GET / HTTP/1.1\r\n\r\nabc"));
  EXPECT_EQ(TakeAllLines(c), std::vector<std::string>{"GET / HTTP/1.1"});
  EXPECT_TRUE(c.HeadComplete);
  EXPECT_EQ(c.Body, "abc");
  EXPECT_TRUE(c.Complete);  // nothing expected yet

  EXPECT_FALSE(c.SetBodyLength(5));
  EXPECT_FALSE(c.Complete);
  ASSERT_TRUE(FeedText(c, "de"));
  EXPECT_TRUE(c.Complete);
  EXPECT_EQ(c.Body, "abcde");
}

TEST(CollectorBody, BytesBeyondTheBodyAreKept) {
  TCollector c;
  ASSERT_TRUE(FeedText(c, "\r\n"));
  EXPECT_TRUE(c.Complete);  // empty line with nothing after it: complete at once
  EXPECT_FALSE(c.SetBodyLength(2));
  ASSERT_TRUE(FeedText(c, "12345"));
  ASSERT_TRUE(FeedText(c, "\r\n\r\nX: y\r\n"));  // line ends after the head are plain bytes
  EXPECT_TRUE(c.Complete);
  EXPECT_EQ(c.Body, "12345\r\n\r\nX: y\r\n");
  EXPECT_FALSE(c.HasLine());
}

TEST(CollectorBody, EmptyBlockOnlyRecomputesComplete) {
  TCollector c;
  ASSERT_TRUE(FeedText(c, "H: v\r\n\r\nab"));
  ASSERT_TRUE(c.Complete);
  c.BodyLength = 4;  // assigned directly, as the CGI runner does: Complete is now stale
  EXPECT_TRUE(c.Complete);
  ASSERT_TRUE(FeedText(c, ""));
  EXPECT_FALSE(c.Complete);
  EXPECT_EQ(c.Body, "ab");
  EXPECT_EQ(c.LineCount(), 1);

  TCollector head;
  ASSERT_TRUE(FeedText(head, "GET"));
  ASSERT_TRUE(FeedText(head, ""));
  EXPECT_FALSE(head.Complete);  // while the head is open nothing is complete
  EXPECT_EQ(head.PartialLine(), "GET");
}

TEST(CollectorHeadSize, CountsEveryHeadByteAndNoBodyByte) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  TCollector c;
  ASSERT_TRUE(FeedText(c, head.substr(0, 8)));
  EXPECT_EQ(c.HeadSize, 8);
  ASSERT_TRUE(FeedText(c, head.substr(8) + "xyz"));
  EXPECT_EQ(c.HeadSize, static_cast<std::int64_t>(head.size()));
  ASSERT_TRUE(FeedText(c, "more body"));
  EXPECT_EQ(c.HeadSize, static_cast<std::int64_t>(head.size()));

  TCollector empty;
  ASSERT_TRUE(FeedText(empty, "\r\nbody"));
  EXPECT_EQ(empty.HeadSize, 2);
}

// A client's request may be preceded by empty lines; its user then has them dropped.
TEST(CollectorLines, LeadingEmptyLinesSkippedWhenAsked) {
  const std::string message = "\r\n\r\nGET / HTTP/1.1\r\nA: \r\r\n\r\n\r\nbody";
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    SCOPED_TRACE(cut);
    TCollector c;
    c.SkipLeadingEmptyLines = true;
    ASSERT_TRUE(FeedText(c, message.substr(0, cut)));
    ASSERT_TRUE(FeedText(c, message.substr(cut)));
    // Only the empty lines before the first line go; the one after the head ends it.
    EXPECT_EQ(Observe(c), (Outcome{{"GET / HTTP/1.1", "A: \r"}, "\r\nbody", true, true,
                                   static_cast<std::int64_t>(message.size() - 6)}));
  }
  TCollector c;
  c.SkipLeadingEmptyLines = true;
  ASSERT_TRUE(FeedText(c, "\r\n\r\n\r"));
  EXPECT_FALSE(c.HeadComplete);
  EXPECT_EQ(c.PartialLine(), "\r") << "the CR of a line not ended yet";
  EXPECT_EQ(c.HeadSize, 5) << "skipped bytes count towards the head";
  ASSERT_TRUE(FeedText(c, "\r\n"));
  EXPECT_EQ(TakeAllLines(c), std::vector<std::string>{"\r"}) << "CR CR LF is the line CR";
}

// A request's head with lone LFs refused: a line ended by one refuses the message as soon as
// that LF arrives, whatever came before it; an empty line of one before the first line is
// skipped like an empty CR LF line.
TEST(CollectorLines, LoneLfRefusedAsSoonAsItArrives) {
  const struct {
    std::string head;
    bool refused;
  } cases[] = {
      {"\n\r\n\nGET / HTTP/1.1\r\nA: b\r\n\r\n", false},
      {"GET / HTTP/1.1\n", true},
      {"GET /a?x\nB: c HTTP/1.1\r\n", true},
      {"GET / HTTP/1.1\r\nA: b\n", true},
      {"GET / HTTP/1.1\r\n\n", true},  // the empty line that would end the head
      {"GET / HTTP/1.1\r\nA: b\r\n\r\nbody\n", false},  // the body is not looked at
  };
  for (const auto& c : cases) {
    for (std::size_t cut : {std::size_t{0}, c.head.size() / 2}) {
      TCollector collector;
      collector.SkipLeadingEmptyLines = true;
      collector.LoneLfRefused = true;
      const bool fed = FeedText(collector, c.head.substr(0, cut)) && FeedText(collector, c.head.substr(cut));
      EXPECT_EQ(!fed, c.refused) << c.head << " cut at " << cut;
      EXPECT_EQ(collector.LoneLf, c.refused) << c.head;
      if (!c.refused) {
        EXPECT_EQ(TakeAllLines(collector), (std::vector<std::string>{"GET / HTTP/1.1", "A: b"}));
      }
    }
  }
}

// A head holds at most 32736 lines; one more refuses the message.
constexpr int kMaxLines = TCollector::kMaxLines;
static_assert(kMaxLines == 32736);

TEST(CollectorOverflow, FullLineQueueStillTakesTheEmptyLine) {
  TCollector c;
  EXPECT_TRUE(FeedText(c, Repeat("a\r\n", kMaxLines) + "\r\nbody"));
  EXPECT_FALSE(c.Overflow);
  EXPECT_TRUE(c.HeadComplete);
  EXPECT_EQ(c.LineCount(), kMaxLines);
  EXPECT_EQ(c.Body, "body");
}

TEST(CollectorOverflow, OneLineTooManyRefusesTheMessage) {
  TCollector c;
  EXPECT_FALSE(FeedText(c, Repeat("a\r\n", kMaxLines + 1) + "\r\nbody"));
  EXPECT_TRUE(c.Overflow);
  EXPECT_FALSE(c.HeadComplete);
  EXPECT_EQ(c.LineCount(), kMaxLines);
  EXPECT_TRUE(c.Body.empty());

  // Once refused, the collector takes nothing more.
  EXPECT_FALSE(FeedText(c, "\r\nbody"));
  EXPECT_FALSE(c.HeadComplete);
  EXPECT_TRUE(c.Body.empty());
  EXPECT_EQ(c.TakeLine(), "a");
}

TEST(CollectorOverflow, LimitReachedAcrossBlocks) {
  TCollector c;
  ASSERT_TRUE(FeedText(c, Repeat("abc\r\n", kMaxLines)));
  EXPECT_FALSE(c.Overflow);
  EXPECT_TRUE(FeedText(c, "x\r"));
  EXPECT_FALSE(c.Overflow) << "no complete line yet";
  EXPECT_FALSE(FeedText(c, "\n"));
  EXPECT_TRUE(c.Overflow);
}

}  // namespace
}  // namespace torvid
