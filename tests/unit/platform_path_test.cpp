// Path rules that differ between the platforms, tested on both: how names compare and how
// a relative path is anchored.
#include <gtest/gtest.h>

#include <string>

#include "platform/config.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

constexpr bool kWindows = platform::kPathSeparator == '\\';

TEST(PathHasPrefix, ComparesNamesAsThePlatformDoes) {
  struct Case {
    const char* path;
    const char* prefix;
    bool posix, windows;
  } const cases[] = {
      {"/srv/www/a.html", "/srv/www", true, true},
      {"/srv/www", "/srv/www", true, true},
      {"/srv/ww", "/srv/www", false, false},           // shorter than the prefix
      {"/srv/WWW/a.html", "/srv/www", false, true},    // letters in another case
      {"C:\\Web\\a.html", "c:\\wEB", false, true},
      {"/srv/www/a", "", true, true},
      {"/srv/\xC3\x89t\xC3\xA9", "/srv/\xC3\xA9t", false, false},  // only ASCII letters fold
      {"/srv/[x]", "/srv/{x}", false, false},          // "[" and "{" are no case pair
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::PathHasPrefix(c.path, c.prefix), kWindows ? c.windows : c.posix)
        << c.path << " / " << c.prefix;
}

TEST(AbsolutePath, AnchorsRelativePathsAtTheCurrentFolder) {
  const std::string folder = platform::CurrentFolder();
  ASSERT_FALSE(folder.empty());
  const std::string separator(1, platform::kPathSeparator);
  const std::string anchored =
      folder.back() == platform::kPathSeparator ? folder + "a.txt" : folder + separator + "a.txt";
  EXPECT_EQ(platform::AbsolutePath("a.txt"), anchored);
  EXPECT_EQ(platform::AbsolutePath(""), "");
  if (kWindows) {
    EXPECT_EQ(platform::AbsolutePath("C:\\www\\a.txt"), "C:\\www\\a.txt");
    EXPECT_EQ(platform::AbsolutePath("d:/www/a.txt"), "d:/www/a.txt");
    EXPECT_EQ(platform::AbsolutePath("\\\\server\\share\\a.txt"), "\\\\server\\share\\a.txt");
    // Rooted without a drive: on the current folder's drive.
    EXPECT_EQ(platform::AbsolutePath("\\www\\a.txt"), folder.substr(0, 2) + "\\www\\a.txt");
  } else {
    EXPECT_EQ(platform::AbsolutePath("/srv/a.txt"), "/srv/a.txt");
    EXPECT_EQ(platform::AbsolutePath("C:\\www"), anchored.substr(0, anchored.size() - 5) + "C:\\www");
  }
}

}  // namespace
