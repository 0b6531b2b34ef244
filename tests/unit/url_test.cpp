#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace torvid {
namespace {

using namespace std::string_literals;

// --- Byte classes -----------------------------------------------------------------------

// Every byte lands in exactly one of the basic sets: letter, digit, reserved, extra, safe,
// unsafe or national.
TEST(UrlByteClasses, PartitionEveryByte) {
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<unsigned char>(i);
    const int sets = IsAlpha(c) + IsDigit(c) + IsReserved(c) + IsExtra(c) + IsSafe(c) +
                     IsUnsafe(c) + IsNational(c);
    EXPECT_EQ(sets, 1) << "byte " << i;
  }
}

TEST(UrlByteClasses, MembersOfEachSet) {
  struct Case {
    bool (*test)(unsigned char);
    std::string members;
    const char* name;
  };
  const Case cases[] = {
      {IsSafe, "$-._", "safe"},
      {IsExtra, "!'(),*", "extra"},
      {IsReserved, "&+/:;=?@", "reserved"},
      {IsNational, " [\\]^`{|}~\x80\xb9\xff", "national"},
      {IsUnsafe, "\"#%<>\x01\x1f\x7f"s + '\0', "unsafe"},
      {IsControl, "\x01\t\r\n\x1f\x7f"s + '\0', "control"},
  };
  for (const Case& c : cases)
    for (char m : c.members)
      EXPECT_TRUE(c.test(static_cast<unsigned char>(m))) << c.name << " byte " << int(m);
  EXPECT_FALSE(IsControl(' '));
  EXPECT_FALSE(IsControl(0x80));
  EXPECT_FALSE(IsAlpha(0xC1));  // GBK bytes are no letters
  EXPECT_FALSE(IsDigit(0xB0));
}

TEST(UrlByteClasses, UrlAndPathCharacters) {
  EXPECT_TRUE(IsNational(' '));
  EXPECT_FALSE(IsUrlChar('+'));
  EXPECT_TRUE(IsPathChar('+'));
  for (char c : ":&=@a7$! ~\x80"s)
    EXPECT_TRUE(IsPathChar(static_cast<unsigned char>(c))) << int(c);
  for (char c : ";?/\"#%<>\x7f"s + '\0')
    EXPECT_FALSE(IsPathChar(static_cast<unsigned char>(c))) << int(c);
}

// --- DecodeUrlPath ----------------------------------------------------------------------

TEST(DecodeUrlPath, DecodesEscapesOnce) {
  struct Case {
    std::string input, output;
  };
  const Case cases[] = {
      {"/a%20b", "/a b"},
      {"/%2f", "//"},
      {"/%2F", "//"},
      {"/%41%42", "/AB"},
      {"/%2541", "/%41"},
      {"/%00", "/"s + '\0'},
      {"/%3f%23%22", "/?#\""},
      {"/a b+c", "/a b+c"},
      {"/[\\]^{}~|`", "/[\\]^{}~|`"},
      {"/\xb9\xa4\xd7\xf7.html", "/\xb9\xa4\xd7\xf7.html"},
      {"/%b9%A4", "/\xb9\xa4"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string s = c.input;
    EXPECT_TRUE(DecodeUrlPath(s)) << c.input;
    EXPECT_EQ(s, c.output) << c.input;
  }
}

TEST(DecodeUrlPath, RefusalLeavesThePathUnchanged) {
  const std::string refused[] = {
      "/a%2", "/a%", "%", "/%G0", "/%0g", "/a\"b", "/a#b", "/a;b", "/a<b", "/a>b",
      "/a?b", "/a\tb", "/a\rb", "/a\nb", "/a\x7f" "b", "/a"s + '\0' + "b", "/ok%20then%",
  };
  for (const std::string& input : refused) {
    std::string s = input;
    EXPECT_FALSE(DecodeUrlPath(s)) << input;
    EXPECT_EQ(s, input);
  }
}

// --- EscapeQuoted -----------------------------------------------------------------------

TEST(EscapeQuoted, EncodesQuotedStretchAndDropsQuotes) {
  struct Case {
    std::string input, output;
  };
  const Case cases[] = {
      {"GET \"/a b\" HTTP/1.0", "GET %2f%61%20%62 HTTP/1.0"},
      {"GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\n"},
      {"GET \"\" x", "GET  x"},
      {"\"\r\n\x7f\xb9\"", "%0d%0a%7f%b9"},
      {"GET /\x7f\xb9 x", "GET /\x7f\xb9 x"},
      {"\"a\"\"b\"", "%61%62"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string line = c.input;
    EXPECT_TRUE(EscapeQuoted(line)) << c.input;
    EXPECT_EQ(line, c.output) << c.input;
  }
}

TEST(EscapeQuoted, RefusalLeavesTheLineUnchanged) {
  const std::string refused[] = {
      "GET \"/a HTTP/1.0", "\"", "\"a\"\"", "GET /\tx HTTP/1.0", "GET \"/\t\" x",
      "a"s + '\0', "\x01", "\x0b", "\x0c", "\x0e", "\x1f",
  };
  for (const std::string& input : refused) {
    std::string line = input;
    EXPECT_FALSE(EscapeQuoted(line)) << input;
    EXPECT_EQ(line, input);
  }
}

}  // namespace
}  // namespace torvid
