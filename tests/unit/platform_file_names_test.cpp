// File names in UTF-8 through the platform's file calls: created, opened, stamped and told
// apart from folders by the same bytes on both systems (Windows converts them to its wide
// names, where its ANSI calls would read the bytes in the ANSI code page).
#include "platform/file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(PlatformFileNames, Utf8NamesOfFilesAndFolders) {
  const fs::path base = fs::temp_directory_path() /
                        ("torvid_names_" + std::to_string(std::chrono::steady_clock::now()
                                                              .time_since_epoch()
                                                              .count()));
  const std::string root = base.string();
  const std::string sep(1, platform::kPathSeparator);
  ASSERT_TRUE(platform::CreateFolder(root));
  const std::string folder = root + sep + "\xe4\xb8\xad\xe6\x96\x87";  // two Chinese characters
  ASSERT_TRUE(platform::CreateFolder(folder));
  const std::string file = folder + sep + "caf\xc3\xa9.html";

  platform::FileOpenRequest create;
  create.write = true;
  create.creation = platform::FileCreation::CreateNew;
  platform::FileHandle f = platform::OpenFile(file, create);
  ASSERT_NE(f, platform::kInvalidFile) << platform::LastSystemError();
  EXPECT_EQ(platform::WriteFile(f, "coffee", 6), 6);
  platform::CloseFile(f);

  EXPECT_EQ(platform::FileAttributes(folder), platform::kAttributeDirectory);
  EXPECT_EQ(platform::FileAttributes(file), platform::kAttributeNormal);
  EXPECT_TRUE(platform::FileExists(file));
  EXPECT_FALSE(platform::FileExists(folder + sep + "caf\xc3\xa8.html"));  // another letter
  platform::FileStamp stamp;
  ASSERT_TRUE(platform::ReadPathStamp(file, stamp));
  EXPECT_EQ(stamp.size, 6u);
  EXPECT_TRUE(stamp.regular);

  platform::FileOpenRequest read;
  read.read = true;
  read.shareRead = true;
  f = platform::OpenFile(file, read);
  ASSERT_NE(f, platform::kInvalidFile);
  char buffer[16];
  EXPECT_EQ(platform::ReadFile(f, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "coffee");
  platform::CloseFile(f);

  // The system holds the name as those characters: its own listing spells them in UTF-8.
  bool listed = false;
  for (const auto& entry : fs::directory_iterator(fs::u8path(folder)))
    listed |= entry.path().filename().u8string() == u8"caf\u00e9.html";
  EXPECT_TRUE(listed);
  fs::remove_all(base);
}

}  // namespace
