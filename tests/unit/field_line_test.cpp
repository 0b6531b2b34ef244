/*
 * Checks which header lines IsFieldLine takes: a token directly followed by a colon, then a value
 * free of control bytes other than HTAB.
 */
#include "http/field_line.h"

#include <gtest/gtest.h>

#include <string>

namespace torvid {
namespace {

TEST(FieldLine, NameIsATokenThenAColon) {
  struct Case {
    std::string line;
    bool fieldLine;
  };
  using namespace std::string_literals;
  // Bytes above 0x7F are taken in a value but refused in a name, and a blank before the colon or
  // at the start refuses the line.
  const Case cases[] = {
      {"Host: a", true},
      {"Host:a", true},  // taken; only the splitting rule reads it as no known field
      {"X-Empty:", true},
      {"!#$%&'*+-.^_`|~09AZaz: v", true},
      {"X: a\tb \xb9\xa4 ()<>@,;:\\\"/[]?={}", true},  // a value may hold any of these
      {"No colon here", false},
      {": no name", false},
      {"X-Foo : bar", false},
      {"X-Foo\t: bar", false},
      {"X-Invalid[]: x", false},
      {"X/Y: x", false},
      {"X@Y: x", false},
      {"X{Y}: x", false},
      {"X\"Y: x", false},
      {"X\xb9\xa4: x", false},
      {"X\x7fY: x", false},
      {" X: folded", false},
      {"\tX: folded", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFieldLine(c.line), c.fieldLine) << c.line;
}

TEST(FieldLine, NoControlByteButHtab) {
  for (int b = 0; b < 0x20; ++b) {
    const std::string line = "X-A: a" + std::string(1, static_cast<char>(b)) + "b";
    EXPECT_EQ(IsFieldLine(line), b == '\t') << "byte " << b << " in the value";
    // In first place even HTAB is refused, as it would be part of the name.
    EXPECT_FALSE(IsFieldLine(std::string(1, static_cast<char>(b)) + "X-A: ab")) << "byte " << b << " first";
  }
  EXPECT_FALSE(IsFieldLine("X-A: a\x7f"));
  // The length is given because a plain C string would end at the NUL: 14 bytes of name, the NUL
  // and ": 5" make 18.
  EXPECT_FALSE(IsFieldLine(std::string("Content-Length\0: 5", 18)));
  EXPECT_TRUE(IsFieldLine("X-A: \x80\xff"));
}

}  // namespace
}  // namespace torvid
