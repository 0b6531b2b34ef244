/*
 * Checks ParseCgiStatus against a table of status values, both accepted and refused.
 */
#include "cgi/cgi_status.h"

#include <gtest/gtest.h>

#include <string>

namespace torvid {
namespace {

// Just one blank separates code and reason, so a second one stays in the reason. Bytes above 0x7f
// are allowed there, but a tab or 0x7f refuses the whole value.
TEST(ParseCgiStatus, ThreeDigitsFrom100To599ThenNothingOrABlankAndAReason) {
  struct Case {
    std::string value;
    bool taken;
    std::int32_t code;
    std::string reason;
  };
  const Case cases[] = {
      {"200", true, 200, ""},
      {"404 Gone Fishing", true, 404, "Gone Fishing"},
      {"100", true, 100, ""},
      {"599 x", true, 599, "x"},
      {"201 ", true, 201, ""},
      {"302  two blanks", true, 302, " two blanks"},
      {"200 \xb9\xa4", true, 200, "\xb9\xa4"},
      {"099", false, 0, ""},
      {"600", false, 0, ""},
      {"1000 Big", false, 0, ""},
      {"20", false, 0, ""},
      {"abc", false, 0, ""},
      {"", false, 0, ""},
      {"200OK", false, 0, ""},
      {"200\tOK", false, 0, ""},
      {"200 O\tK", false, 0, ""},
      {"200 O\x7fK", false, 0, ""},
      {" 200", false, 0, ""},
      {"+20 x", false, 0, ""},
  };
  for (const Case& c : cases) {
    std::int32_t code = 0;
    // Starts non-empty, so a bare "200" passes only if the call really clears it.
    std::string_view reason = "stale";
    EXPECT_EQ(ParseCgiStatus(c.value, code, reason), c.taken) << c.value;
    // For a refused value only the result counts; nothing is required of code and reason.
    if (!c.taken) continue;
    EXPECT_EQ(code, c.code) << c.value;
    EXPECT_EQ(reason, c.reason) << c.value;
  }
}

}  // namespace
}  // namespace torvid
