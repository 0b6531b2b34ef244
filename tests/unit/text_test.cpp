/*
 * Pins down the text helpers: numbers to and from text, trimming and cutting, ASCII case,
 * splitters that consume their input, replacing, path splitting and the scan for control bytes.
 * Larger tests walk a table of cases and name the input when one fails. The splitter tests go
 * through one harness: RunSplit gives the call its own copy of the text and collects the return
 * value, the piece taken off and what is left, and ExpectSplit compares all three. No test depends
 * on another having run.
 */
#include "base/text.h"
#include "platform/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/net.h"

namespace torvid {
namespace {

// --- Numbers ----------------------------------------------------------------------------

TEST(NumberText, IntToTextAndPadding) {
  EXPECT_EQ(IntToText(0), "0");
  EXPECT_EQ(IntToText(-42), "-42");
  EXPECT_EQ(IntToText(2147483647), "2147483647");
  // The minus applies to the literal 2147483648, which does not fit in a 32-bit int, hence the
  // 64-bit suffix.
  EXPECT_EQ(IntToText(-2147483648LL), "-2147483648");
  struct Case {
    std::int64_t n;
    int width;
    const char* expected;
  };
  // The width is a minimum, so 123 at width 2 stays whole, and a zero or negative width adds
  // nothing. Zeros go in front of the finished text, sign included: -5 is already two characters,
  // so width 3 gives "0-5".
  for (const Case& c : {Case{7, 2, "07"}, Case{123, 2, "123"}, Case{-5, 3, "0-5"},
                        Case{0, 0, "0"}, Case{5, -3, "5"}, Case{9, 4, "0009"}})
    EXPECT_EQ(IntToTextPadded(c.n, c.width), c.expected) << c.n << "," << c.width;
}

TEST(NumberText, ByteToHexIsLowerCaseHighNibbleFirst) {
  EXPECT_EQ(ByteToHex(0xAF), "af");
  EXPECT_EQ(ByteToHex(0x0A), "0a");
  EXPECT_EQ(ByteToHex(0x00), "00");
  EXPECT_EQ(ByteToHex(0xFF), "ff");
}

TEST(NumberText, AllDigitsAndParseDecimal) {
  struct Case {
    const char* text;
    bool digits;
    bool parses;
    std::int32_t value;
  };
  // The two answers part only for numbers that are too large: AllDigits looks at the characters
  // alone, while ParseDecimal also needs the value to fit in 32 signed bits. Signs and blanks fail
  // both, as does the empty text.
  const Case cases[] = {
      {"", false, false, 0},          {"1a", false, false, 0},
      {" 1", false, false, 0},        {"+1", false, false, 0},
      {"-1", false, false, 0},        {"1 ", false, false, 0},
      {"007", true, true, 7},         {"0", true, true, 0},
      {"2147483647", true, true, 2147483647},
      // Past 32 bits: refused rather than wrapped.
      {"2147483648", true, false, 0}, {"4294967296", true, false, 0},
      {"99999999999999999999", true, false, 0},
      {"\xd9", false, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllDigits(c.text), c.digits) << c.text;
    // No case expects -77, so finding it afterwards proves that a failed parse left the caller's
    // variable alone.
    std::int32_t value = -77;
    EXPECT_EQ(ParseDecimal(c.text, value), c.parses) << c.text;
    EXPECT_EQ(value, c.parses ? c.value : -77) << c.text;
  }
}

TEST(NumberText, ParseContentLengthGivesZeroOnFailure) {
  EXPECT_EQ(ParseContentLength("abc"), 0);
  EXPECT_EQ(ParseContentLength(""), 0);
  // One past the largest 32-bit value counts as a failure too. A caller cannot tell any of these
  // from a real length of 0.
  EXPECT_EQ(ParseContentLength("2147483648"), 0);
  EXPECT_EQ(ParseContentLength("1234"), 1234);
}

TEST(NumberText, MinMaxIsUnsigned) {
  EXPECT_EQ(MinMax(5, 3), (std::pair<std::uint32_t, std::uint32_t>{3, 5}));
  EXPECT_EQ(MinMax(3, 5), (std::pair<std::uint32_t, std::uint32_t>{3, 5}));
  // Read as signed, 0xFFFFFFFF would be -1 and come first; here it must be the larger one.
  EXPECT_EQ(MinMax(0xFFFFFFFFu, 1), (std::pair<std::uint32_t, std::uint32_t>{1, 0xFFFFFFFFu}));
}

TEST(NumberText, IPv4ToTextUsesMemoryOrder) {
  // Copies the four bytes into the integer as they lie in memory, so the expected texts hold
  // whatever the byte order of the machine.
  const auto address = [](unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char bytes[4] = {a, b, c, d};
    std::uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
  };
  EXPECT_EQ(IPv4ToText(address(192, 168, 1, 20)), "192.168.1.20");
  EXPECT_EQ(IPv4ToText(address(0, 0, 0, 0)), "0.0.0.0");
  EXPECT_EQ(IPv4ToText(address(255, 255, 255, 255)), "255.255.255.255");
  EXPECT_EQ(IPv4ToText(address(127, 0, 0, 1)), "127.0.0.1");
}

TEST(NumberText, AddressTextOfBothFamilies) {
  const std::uint8_t v4[4] = {192, 168, 1, 20};
  std::uint32_t netOrder = 0;
  std::memcpy(&netOrder, v4, 4);
  EXPECT_EQ(AddressText(platform::IpAddress::V4(netOrder)), "192.168.1.20");
  struct Case {
    const char* parsed;
    const char* shown;
  };
  const Case cases[] = {
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:7", "2001:db8::7"},
      // An IPv4 client of a dual-stack socket is the IPv4 client it stands for.
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"::ffff:0.0.0.0", "0.0.0.0"},
      // Only that prefix means IPv4: a near miss stays IPv6.
      {"::fffe:10.0.0.7", "::fffe:a00:7"},
      {"1::ffff:10.0.0.7", "1::ffff:a00:7"},
  };
  for (const Case& c : cases) {
    platform::IpAddress a;
    // Stops the test on failure, since the address would then hold nothing worth comparing.
    ASSERT_TRUE(platform::ParseIPv6(c.parsed, a)) << c.parsed;
    EXPECT_EQ(AddressText(a), c.shown) << c.parsed;
  }
}

// --- Trimming, cutting, case ------------------------------------------------------------

TEST(TextCutting, TrimBlanksTakesOnlySpacesAndTabs) {
  EXPECT_EQ(TrimBlanks("\t a b \t"), "a b");
  // Line ends are no blanks: CR and LF stay at both ends.
  EXPECT_EQ(TrimBlanks("\r\nx\r\n"), "\r\nx\r\n");
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanksLeft("  x  "), "x  ");
  EXPECT_EQ(TrimBlanksRight("  x  "), "  x");
  EXPECT_EQ(TrimBlanks(""), "");
}

TEST(TextCutting, PositionalCuts) {
  struct Case {
    std::int64_t n;
    const char* right;
    const char* copyFrom;
    const char* deleteFrom;
  };
  // On "abc": RightChars(n), CopyFrom(n) and DeleteFrom(n), positions counting from 1.
  const Case cases[] = {
      {-1, "", "abc", "abc"}, {0, "", "abc", "abc"},  {1, "c", "abc", ""},
      {2, "bc", "bc", "a"},   {3, "abc", "c", "ab"},  {4, "abc", "", "abc"},
      {5, "abc", "", "abc"},
  };
  // Out-of-range positions are clamped, not refused. For n = 2, RightChars keeps the last two
  // characters, CopyFrom starts at the second, and DeleteFrom removes from the second on, leaving
  // "a". Below 1, CopyFrom gives the whole text but DeleteFrom removes nothing; past the end,
  // CopyFrom gives nothing and DeleteFrom again changes nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(RightChars("abc", c.n), c.right) << c.n;
    EXPECT_EQ(CopyFrom("abc", c.n), c.copyFrom) << c.n;
    std::string s = "abc";
    DeleteFrom(s, c.n);
    EXPECT_EQ(s, c.deleteFrom) << c.n;
  }
  EXPECT_EQ(RightChars("", 3), "");
  EXPECT_EQ(CopyFrom("", 1), "");
}

TEST(TextCutting, DeleteFirstChar) {
  std::string s = "ab";
  DeleteFirstChar(s);
  EXPECT_EQ(s, "b");
  DeleteFirstChar(s);
  // The text is already empty here, and the call must leave it so.
  DeleteFirstChar(s);
  EXPECT_EQ(s, "");
}

TEST(TextCase, AsciiOnlyCaseMapping) {
  // The last two bytes, 0xD7 and 0xF7, differ only in the bit that separates upper from lower
  // case, so a mapping that flips it outside the ASCII letters would damage them.
  const std::string gbk = "\xb9\xa4\xd7\xf7";
  EXPECT_EQ(UpperCaseAscii("get /a" + gbk + "z"), "GET /A" + gbk + "Z");
  EXPECT_EQ(LowerCaseAscii("Content-LENGTH" + gbk), "content-length" + gbk);
  // These four characters sit directly beside the letter ranges A-Z and a-z, where a range check
  // that is off by one would show.
  EXPECT_EQ(UpperCaseAscii("@[`{"), "@[`{");
  EXPECT_EQ(LowerCaseAscii("@[`{"), "@[`{");
}

TEST(TextMisc, CStrLengthUniqueCopyZeroFillAtomicExchange) {
  EXPECT_EQ(CStrLength("abc"), 3u);
  EXPECT_EQ(CStrLength(""), 0u);
  const char buffer[5] = {'a', 'b', 'c', 'd', 'e'};  // no NUL
  // With a size given, the count stops at that bound, so a buffer without a terminator is not read
  // past its end; in the next line the NUL comes first and ends it at 2.
  EXPECT_EQ(CStrLength(buffer, sizeof buffer), 5u);
  EXPECT_EQ(CStrLength("ab\0cd", 5), 2u);

  const std::string original(100, 'x');
  std::string copy = UniqueCopy(original);
  EXPECT_EQ(copy, original);
  // Equal text in shared storage would pass the check above but not this one: the copy needs a
  // buffer of its own.
  EXPECT_NE(copy.data(), original.data());
  EXPECT_EQ(UniqueCopy(""), "");

  unsigned char block[8];
  std::memset(block, 0xAB, sizeof block);
  // Six of the eight bytes are cleared: index 5 is the last one zeroed, and index 6 must still
  // hold the fill value.
  ZeroFill(block, 6);
  EXPECT_EQ(block[5], 0);
  EXPECT_EQ(block[6], 0xAB);

  volatile std::int32_t v = 3;
  // The call returns the value it replaced.
  EXPECT_EQ(AtomicExchange(&v, 9), 3);
  EXPECT_EQ(v, 9);
}

TEST(TextMisc, StartsWithEndsWith) {
  EXPECT_TRUE(StartsWith("/cgi-bin/x", "/cgi"));
  EXPECT_FALSE(StartsWith("/c", "/cgi"));
  EXPECT_TRUE(StartsWith("x", ""));
  EXPECT_TRUE(EndsWith("a.exe", ".exe"));
  EXPECT_FALSE(EndsWith("a.EXE", ".exe"));
  // The text is shorter than the suffix, so the comparison must not begin before its start.
  EXPECT_FALSE(EndsWith("xe", ".exe"));
}

// --- Splitters --------------------------------------------------------------------------

// Runs one splitter call and records everything it produced.
struct SplitResult {
  // The splitter's return value. SplitAt gives true when no separator was left and the head is the
  // whole remaining text; TakeNumber and TakeLetters give true for the non-empty texts tried here,
  // even when nothing was found.
  bool last;
  std::string head;
  std::string rest;
};

// The text is taken by value, so the splitter may eat it without touching the caller's.
template <class Fn>
SplitResult RunSplit(std::string s, Fn fn) {
  // A splitter that leaves the head unset, also when it finds nothing, is caught by this filler.
  std::string head = "junk";
  // Runs before the result is put together, because the call changes both the head and the text.
  const bool last = fn(s, head);
  return {last, head, s};
}

void ExpectSplit(const SplitResult& got, bool last, const std::string& head,
                 const std::string& rest, const std::string& what) {
  EXPECT_EQ(got.last, last) << what;
  EXPECT_EQ(got.head, head) << what;
  EXPECT_EQ(got.rest, rest) << what;
}

TEST(Splitters, SplitAtConsumesOneSeparator) {
  struct Case {
    const char* input;
    char sep;
    bool last;
    const char* head;
    const char* rest;
  };
  // Empty input gives false, not true, and so does "x/", though nothing is left after it: the
  // return value alone does not say whether text remains. With a space as separator, "  a b " is
  // first trimmed to "a b" and then cut, while "   " trims to nothing and gives true with an empty
  // head.
  const Case cases[] = {
      {"HTTP/1.1", '/', false, "HTTP", "1.1"},
      {"1.1", '.', false, "1", "1"},
      {"1", '.', true, "1", ""},
      {"", '.', false, "", ""},
      {"/x", '/', false, "", "x"},      // separator first: empty head
      {"a//b", '/', false, "a", "/b"},  // the second separator stays
      {"x/", '/', false, "x", ""},      // separator consumed, nothing left
      {"  a b ", ' ', false, "a", "b"}, // a space separator trims first
      {"  a  ", ' ', true, "a", ""},
      {"   ", ' ', true, "", ""},
      {"\ta", ' ', true, "\ta", ""},    // no space: no trimming
  };
  for (const Case& c : cases)
    ExpectSplit(RunSplit(c.input, [&](std::string& s, std::string& h) { return SplitAt(s, h, c.sep); }),
                c.last, c.head, c.rest, std::string("[") + c.input + "]");
}

TEST(Splitters, SplitAtBlankDoesNotTrim) {
  const auto blank = [](std::string& s, std::string& h) { return SplitAtBlank(s, h); };
  ExpectSplit(RunSplit("GET /x HTTP/1.0", blank), false, "GET", "/x HTTP/1.0", "request line");
  // This call and the next two follow one text to its end: "a  b" gives "a", then an empty head
  // for the second blank, then "b". SplitAt with a space would have trimmed that blank away.
  ExpectSplit(RunSplit("a  b", blank), false, "a", " b", "double blank, first call");
  ExpectSplit(RunSplit(" b", blank), false, "", "b", "double blank, second call");
  ExpectSplit(RunSplit("b", blank), true, "b", "", "last token");
  ExpectSplit(RunSplit("", blank), false, "", "", "empty");
  ExpectSplit(RunSplit("get / HTTP/1.0",
                       [](std::string& s, std::string& h) { return SplitAtBlankUpper(s, h); }),
              false, "GET", "/ HTTP/1.0", "upper");
}

TEST(Splitters, TakeNumberAndTakeLetters) {
  const auto number = [](std::string& s, std::string& t) { return TakeNumber(s, t); };
  const auto letters = [](std::string& s, std::string& t) { return TakeLetters(s, t); };
  // Skips to the first digit, takes the run of digits and drops the one character after it, so
  // "Nov" follows without its blank. The letters case drops the comma the same way and keeps the
  // blank behind it.
  ExpectSplit(RunSplit("Sun, 06 Nov 1994", number), true, "06", "Nov 1994", "number");
  ExpectSplit(RunSplit("Sun, 06 Nov", letters), true, "Sun", " 06 Nov", "letters");
  // The search for a digit uses up the whole text, so nothing is left although nothing was found.
  ExpectSplit(RunSplit("abc", number), true, "", "", "no digits");
  ExpectSplit(RunSplit("", number), false, "", "", "empty");
  ExpectSplit(RunSplit("1994", number), true, "1994", "", "digits to the end");
  ExpectSplit(RunSplit("08:49:37 GMT", number), true, "08", "49:37 GMT", "time field");
  ExpectSplit(RunSplit("\xb9\xa4Nov", letters), true, "Nov", "", "GBK bytes are no letters");
}

// --- Replacing and path splitting -------------------------------------------------------

TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  struct Case {
    const char* oldText;
    const char* newText;
    const char* input;
    bool replaced;
    const char* output;
  };
  // Text just put in is not searched again: "a" to "aa" on "aa" gives four letters and ends, and
  // "aa" to "a" on "aaaa" replaces two pairs and stops at "aa". An empty search text matches
  // nothing and reports false.
  const Case cases[] = {
      {"/", "\\", "/a/b", true, "\\a\\b"},
      {"a", "aa", "aa", true, "aaaa"},
      {"", "x", "abc", false, "abc"},
      {"z", "x", "abc", false, "abc"},
      {"aa", "a", "aaaa", true, "aa"},
      {"ab", "", "xabyab", true, "xy"},
      {"\\", "/", "\\cgi\\x.pl", true, "/cgi/x.pl"},
  };
  for (const Case& c : cases) {
    std::string s = c.input;
    EXPECT_EQ(ReplaceAll(c.oldText, c.newText, s), c.replaced) << c.input;
    EXPECT_EQ(s, c.output) << c.input;
  }
}

TEST(SplitPath, SplitsAtLastSeparatorAndLastDot) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
    const char* ext;
  };
  // The folder keeps its closing separator and the extension its dot, so the three parts joined
  // give the path back. A dot counts only after the last separator: "/dir.x/file" has no
  // extension, while ".hidden" is all extension and has an empty name.
  const Case cases[] = {
      {"/web/cgi/test.pl", "/web/cgi/", "test", ".pl"},
      {"a.b.c", "", "a.b", ".c"},
      {"/dir.x/file", "/dir.x/", "file", ""},
      {"dir/", "dir/", "", ""},
      {"x.y", "", "x", ".y"},
      {"/a/b.txt", "/a/", "b", ".txt"},
      {"", "", "", ""},
      {"plain", "", "plain", ""},
      {"/", "/", "", ""},
      {"/x/.hidden", "/x/", "", ".hidden"},
      {"/x/name.", "/x/", "name", "."},
  };
  // "\" separates on Windows only; ":" nowhere.
  const Case backslashed = platform::kPathSeparator == '\\'
                               ? Case{"C:\\web\\a.pl", "C:\\web\\", "a", ".pl"}
                               : Case{"C:\\web\\a.pl", "", "C:\\web\\a", ".pl"};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(backslashed);
  for (const Case& c : all) {
    // Parts that are empty must be written as such, not left as they were.
    std::string folder = "junk", name = "junk", ext = "junk";
    SplitPath(c.path, folder, name, ext);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(ext, c.ext) << c.path;
  }
}

// Only ASCII letters match across case: bytes that differ in the case bit alone but are
// no letters ("-" and CR, "@" and "`", "[" and "{", 0xC1 and 0xE1) stay different.
TEST(Text, SameIgnoringCaseMatchesLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"content-length", "CONTENT-LENGTH", true}, {"Host", "HOST", true}, {"", "", true},
      {"HOST", "HOSTS", false},  {"CONTENT\rLENGTH", "CONTENT-LENGTH", false},
      {"@", "`", false},         {"[", "{", false},           {"\xc1", "\xe1", false},
      {"\xc1", "\xc1", true},    {"a1", "A1", true},          {"z", "Z", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameIgnoringCase(c.a, c.b), c.same) << c.a << " / " << c.b;
    // The answer may not depend on the order; swapped, "HOSTS" against "HOST" also puts the longer
    // text first.
    EXPECT_EQ(SameIgnoringCase(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

// The scan looks at eight bytes at a time: every byte value is tried at every place of
// texts of every length up to three words, against the byte-by-byte answer.
TEST(Text, HoldsControlByteFindsEveryControlByteAnywhere) {
  for (int value = 0; value < 256; ++value) {
    const char b = static_cast<char>(value);
    // The plain rule the scan is held to: everything below the blank, and DEL. Bytes from 0x80 up
    // are not control bytes, though they are negative where char is signed.
    const bool control = value < 0x20 || value == 0x7F;
    for (std::size_t length = 1; length <= 24; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        // The rest is filled with a harmless letter, so only the byte under test can decide the
        // answer.
        std::string text(length, 'a');
        text[at] = b;
        EXPECT_EQ(HoldsControlByte(text), control) << value << " at " << at << " of " << length;
        EXPECT_EQ(HoldsControlByteOtherThanTab(text), control && b != '\t')
            << value << " at " << at << " of " << length;
      }
    }
  }
  EXPECT_FALSE(HoldsControlByte(""));
  // Holds the nearest harmless neighbours, 0x20 and 0x7E, together with high bytes, side by side
  // in one text.
  EXPECT_FALSE(HoldsControlByte("\x80\xff\x7e\x20\x9f\xa0 GBK \xb9\xa4 text"));
  // The length is passed because the text holds a NUL, which would otherwise end it. Nine tabs put
  // that NUL at index 9, in the second group of eight, so tabs before it must not hide it.
  EXPECT_TRUE(HoldsControlByteOtherThanTab(std::string("\t\t\t\t\t\t\t\t\t\0", 10)));
  EXPECT_FALSE(HoldsControlByteOtherThanTab("\t\t\t\t\t\t\t\t\t"));
}

}  // namespace
}  // namespace torvid
