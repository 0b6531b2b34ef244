#include "cgi/cgi_folders.h"

#include <gtest/gtest.h>

#include <string>

#include "cgi/script_interpreters.h"
#include "model/settings.h"

namespace torvid {
namespace {

class CgiFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Settings; }
  void TearDown() override { Settings = saved_; }
  TSettings saved_;
};

TEST_F(CgiFoldersTest, UnsetFoldersLeaveTheExeRule) {
  Settings.CgiFolders.clear();
  EXPECT_FALSE(CgiFoldersSet());
  EXPECT_TRUE(RunsAProgram("/any/where/x.exe"));
  EXPECT_FALSE(RunsAProgram("/cgi/app.php"));
  EXPECT_FALSE(InCgiFolder("/cgi/app.php"));
}

// Whether a path is in a folder is read component by component, as the file system reads
// the path: "." components and doubled separators name nothing, and on Windows letter case
// and trailing dots and blanks name the same folder.
TEST_F(CgiFoldersTest, PathsInsideAndOutside) {
  Settings.CgiFolders = {"/cgi", "/a/b"};
  const bool windows = platform::kPathSeparator == '\\';
  struct Case {
    const char* path;
    bool inside;
  } const cases[] = {
      {"/cgi/app.php", true},      {"/cgi/sub/x", true},         {"/cgi/", true},
      {"/cgi", true},              {"/./cgi/app.php", true},     {"/cgi/./app.php", true},
      {"/a/b/c.sh", true},         {"/a/./b/c.sh", true},        {"/cgix/app.php", false},
      {"/cg/app.php", false},      {"/a/c/b.sh", false},         {"/a", false},
      {"/app.exe", false},         {"/uploads/cgi/x", false},    {"", false},
      {"/CGI/app.php", windows},   {"/cgi./app.php", windows},   {"/cgi /app.php", windows},
      {"/A/B/c.sh", windows},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InCgiFolder(c.path), c.inside) << c.path;
    EXPECT_EQ(RunsAProgram(c.path), c.inside) << c.path << ": the folders decide alone";
  }
  // The platform's own separators: a file path's part below the root.
  if (windows) {
    EXPECT_TRUE(InCgiFolder("\\cgi\\app.php"));
  }
}

TEST_F(CgiFoldersTest, InterpretersByExtension) {
  Settings.CgiInterpreters = {{".php", "/usr/bin/php-cgi"}, {".py", "/usr/bin/python3"}};
  const std::string separator(1, platform::kPathSeparator);
  std::string program;
  ASSERT_TRUE(InterpreterFor(separator + "www" + separator + "app.php", program));
  EXPECT_EQ(program, "/usr/bin/php-cgi");
  ASSERT_TRUE(InterpreterFor("x.PY", program)) << "extensions compare without case";
  EXPECT_EQ(program, "/usr/bin/python3");
  for (const char* none : {"app.pl", "app", "app.php.txt", "php", "app.phps"})
    EXPECT_FALSE(InterpreterFor(none, program)) << none;
  EXPECT_FALSE(InterpreterFor(separator + "a.php" + separator + "script", program))
      << "a dot in a folder's name is no extension of the script";
}

}  // namespace
}  // namespace torvid
