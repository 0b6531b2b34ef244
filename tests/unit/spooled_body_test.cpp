// A body held in memory up to its bound and in a temporary file past it: every byte kept
// in order either way, and the file (of the system's temporary folder) readable from its
// start, also after the body has been moved to its final owner.
#include "http/spooled_body.h"

#include <gtest/gtest.h>

#include <string>

namespace torvid {
namespace {

std::string ReadWhole(TSpooledBody& body) {
  if (!body.InFile()) return body.Held();
  const platform::FileHandle file = body.Rewound();
  std::string bytes;
  char block[4096];
  for (std::int64_t n; (n = platform::ReadFile(file, block, sizeof block)) > 0;)
    bytes.append(block, static_cast<std::size_t>(n));
  return bytes;
}

TEST(SpooledBody, HeldUpToItsBoundThenInAFile) {
  constexpr std::size_t kBound = 10000;
  struct Case {
    std::size_t size;
    bool inFile;
  };
  for (const Case c : {Case{0, false}, Case{kBound, false}, Case{kBound + 1, true},
                       Case{5 * kBound + 17, true}}) {
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    TSpooledBody body(kBound);
    // In uneven pieces, so that the move to the file comes in the middle of one.
    for (std::size_t at = 0; at < c.size; at += 777)
      ASSERT_TRUE(body.Append(bytes.data() + at, std::min<std::size_t>(777, c.size - at)))
          << body.Failure();
    EXPECT_EQ(body.InFile(), c.inFile) << c.size;
    EXPECT_EQ(body.Size(), static_cast<std::int64_t>(c.size));
    if (c.inFile) {
      EXPECT_TRUE(body.Held().empty()) << "the memory goes once the file holds it";
    }
    TSpooledBody moved(std::move(body));
    EXPECT_TRUE(ReadWhole(moved) == bytes) << c.size;
    EXPECT_TRUE(ReadWhole(moved) == bytes) << c.size << ", read a second time";
  }
}

}  // namespace
}  // namespace torvid
