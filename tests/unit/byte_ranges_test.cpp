#include "static/byte_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace torvid {
namespace {

struct RangeCase {
  const char* Value;
  std::uint32_t Size;
  TRangeAnswer Answer;
  std::uint32_t First, Last;  // for Partial
};

constexpr auto W = TRangeAnswer::Whole;
constexpr auto P = TRangeAnswer::Partial;
constexpr auto U = TRangeAnswer::Unsatisfiable;

TEST(ParseByteRanges, TableOfForms) {
  const RangeCase cases[] = {
      // The three forms of one range.
      {"bytes=0-99", 1000, P, 0, 99},
      {"bytes=100-", 1000, P, 100, 999},
      {"bytes=-100", 1000, P, 900, 999},
      {"bytes=0-0", 1000, P, 0, 0},
      {"bytes=999-999", 1000, P, 999, 999},
      {"bytes=0-", 1000, P, 0, 999},
      // A last byte past the end is cut to the end; a suffix longer than the file is all of it.
      {"bytes=500-5000", 1000, P, 500, 999},
      {"bytes=-5000", 1000, P, 0, 999},
      {"bytes=0-99999999999999999999999", 1000, P, 0, 999},
      // The unit is case-insensitive; blanks around the value and the elements are allowed.
      {"BYTES=1-2", 10, P, 1, 2},
      {"  bytes= 1-2 ,\t3-4 ", 10, P, 1, 4},
      // Starting at or past the end, or an empty suffix: nothing to send.
      {"bytes=1000-", 1000, U, 0, 0},
      {"bytes=1000-2000", 1000, U, 0, 0},
      {"bytes=99999999999999999999-", 1000, U, 0, 0},
      {"bytes=-0", 1000, U, 0, 0},
      // Several ranges: one answer from the lowest first to the highest last satisfiable byte.
      {"bytes=0-9,20-29", 100, P, 0, 29},
      {"bytes=50-59,0-4", 100, P, 0, 59},
      {"bytes=0-9,5-14", 100, P, 0, 14},
      {"bytes=-10,0-0", 100, P, 0, 99},
      {"bytes=200-300,10-19", 100, P, 10, 19},
      {"bytes=200-,300-", 100, U, 0, 0},
      {"bytes=0-1,,5-6,", 100, P, 0, 6},
      // Malformed, another unit, or nothing named: the header is ignored.
      {"", 100, W, 0, 0},
      {"bytes=", 100, W, 0, 0},
      {"bytes=,", 100, W, 0, 0},
      {"bytes=-", 100, W, 0, 0},
      {"bytes=5-4", 100, W, 0, 0},
      {"bytes=0-9,5-4", 100, W, 0, 0},
      {"bytes=a-9", 100, W, 0, 0},
      {"bytes=1-2-3", 100, W, 0, 0},
      {"bytes=+1-2", 100, W, 0, 0},
      {"bytes=--5", 100, W, 0, 0},
      {"bytes=1 -2", 100, W, 0, 0},
      {"bytes =0-1", 100, W, 0, 0},
      {"bytes0-1", 100, W, 0, 0},
      {"items=0-1", 100, W, 0, 0},
      {"0-1", 100, W, 0, 0},
      // An empty file has no byte a range could name: it is sent whole.
      {"bytes=0-", 0, W, 0, 0},
      {"bytes=-1", 0, W, 0, 0},
  };
  for (const RangeCase& c : cases) {
    const TRangeChoice choice = ParseByteRanges(c.Value, c.Size);
    EXPECT_EQ(choice.Answer, c.Answer) << '"' << c.Value << "\" of " << c.Size;
    if (c.Answer != P || choice.Answer != P) continue;
    EXPECT_EQ(choice.Range.First, c.First) << c.Value;
    EXPECT_EQ(choice.Range.Last, c.Last) << c.Value;
  }
}

TEST(ParseByteRanges, LargestFileSizeHasNoOverflow) {
  const std::uint32_t size = 2147483647u;
  const TRangeChoice tail = ParseByteRanges("bytes=-1", size);
  ASSERT_EQ(tail.Answer, P);
  EXPECT_EQ(tail.Range.First, size - 1);
  EXPECT_EQ(tail.Range.Length(), 1u);
  const TRangeChoice all = ParseByteRanges("bytes=0-", size);
  ASSERT_EQ(all.Answer, P);
  EXPECT_EQ(all.Range.Length(), size);
}

TEST(IfRange, OnlyAnEqualDateKeepsTheRange) {
  const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  EXPECT_TRUE(IfRangeHolds("", modified));
  EXPECT_TRUE(IfRangeHolds(modified, modified));
  // The same instant in the RFC 850 form is the same date.
  EXPECT_TRUE(IfRangeHolds("Sunday, 06-Nov-94 08:49:37 GMT", modified));
  EXPECT_FALSE(IfRangeHolds("Sun, 06 Nov 1994 08:49:38 GMT", modified));
  EXPECT_FALSE(IfRangeHolds("Sun, 06 Nov 1994 08:49:36 GMT", modified));
  EXPECT_FALSE(IfRangeHolds("\"an-entity-tag\"", modified));
  EXPECT_FALSE(IfRangeHolds("W/\"weak\"", modified));
  EXPECT_FALSE(IfRangeHolds("not a date", modified));
  // An answer without Last-Modified (pages, texts) can match no If-Range at all.
  EXPECT_FALSE(IfRangeHolds(modified, ""));
}

TEST(ChooseByteRange, FailedIfRangeSendsTheWholeFile) {
  const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  EXPECT_EQ(ChooseByteRange("bytes=0-1", modified, modified, 10).Answer, P);
  EXPECT_EQ(ChooseByteRange("bytes=0-1", "Mon, 07 Nov 1994 08:49:37 GMT", modified, 10).Answer, W);
  // A failed If-Range also sends a range past the end whole rather than refusing it.
  EXPECT_EQ(ChooseByteRange("bytes=50-", "\"tag\"", modified, 10).Answer, W);
  EXPECT_EQ(ChooseByteRange("bytes=50-", "", modified, 10).Answer, U);
}

TEST(ContentRange, Texts) {
  EXPECT_EQ(ContentRangeText(TByteRange{0, 99}, 1000), "bytes 0-99/1000");
  EXPECT_EQ(ContentRangeText(TByteRange{2147483646u, 2147483646u}, 2147483647u),
            "bytes 2147483646-2147483646/2147483647");
  EXPECT_EQ(UnsatisfiedRangeText(1000), "bytes */1000");
}

}  // namespace
}  // namespace torvid
