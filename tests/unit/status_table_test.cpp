/*
 * Compares the status table, entry by entry, with a copy written out here, then runs the lookup
 * from code to phrase over the same copy and over codes it does not hold. An entry that is added,
 * moved or reworded must therefore be changed here too.
 */
#include "http/status_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace torvid {
namespace {

// The full table in its order (RFC 2068, and 416 of RFC 2616), with the RFC 2068
// wordings ("Moved Temporarily", "Request Time-out", "HTTP Version not supported", ...).
constexpr TStatusEntry kExpected[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

TEST(StatusTable, HoldsEveryCodeAndPhraseInOrder) {
  // Checked while compiling: a row lost from or added to the expected list stops the build.
  static_assert(std::size(kExpected) == 38);
  for (std::size_t i = 0; i < std::size(kExpected); ++i) {
    EXPECT_EQ(StatusTable[i].Code, kExpected[i].Code) << "entry " << i;
    // Compares the characters; the two tables hold separate pointers.
    EXPECT_STREQ(StatusTable[i].Reason, kExpected[i].Reason) << "entry " << i;
  }
}

TEST(ReasonPhrase, EveryTableCode) {
  for (const auto& e : kExpected) EXPECT_STREQ(ReasonPhrase(e.Code), e.Reason) << e.Code;
}

TEST(ReasonPhrase, CodesOutsideTheTableHaveNone) {
  // Takes both edges of the 1xx block (99, 102), the first code after the others (207, 306, 417,
  // 506), and zero, negative and largest 32-bit values. The answer must be a null pointer, not an
  // empty phrase.
  const std::int32_t codes[] = {0, -1, 99, 102, 207, 306, 307, 417, 418, 506, 999, 2147483647};
  for (auto code : codes) EXPECT_EQ(ReasonPhrase(code), nullptr) << code;
}

}  // namespace
}  // namespace torvid
