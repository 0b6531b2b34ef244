// A CGI program's head may hold thousands of lines (its output head has no line limit):
// every one is taken in order, whatever blocks the output arrives in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cgi/cgi_process.h"

namespace torvid {
namespace {

TEST(CgiOutputFuzzRegression, AHeadOfThousandsOfLinesIsTakenWhole) {
  constexpr int kLines = 20000;
  std::string output;
  for (int i = 0; i < kLines; ++i) output += "X-Header: value\r\n";
  output += "Content-Type: text/x-last\r\nStatus: 299 Last\r\n\r\nbody";
  std::vector<char> bytes(output.begin(), output.end());
  TCollector collector;
  TEntityHeader entity;
  bool wellFormed = true;
  for (std::size_t at = 0; at < bytes.size(); at += kCgiOutputBlock) {
    const auto n =
        static_cast<std::int32_t>(std::min<std::size_t>(kCgiOutputBlock, bytes.size() - at));
    wellFormed = FeedCgiOutput(collector, entity, bytes.data() + at, n) && wellFormed;
  }
  EXPECT_TRUE(wellFormed);
  EXPECT_TRUE(collector.Complete);
  EXPECT_FALSE(collector.HasLine());
  // The last lines of the head were reached and parsed.
  EXPECT_EQ(entity.ContentType, "text/x-last");
  EXPECT_EQ(entity.Status, "299 Last");
  EXPECT_EQ(collector.Body, "body");
}

}  // namespace
}  // namespace torvid
