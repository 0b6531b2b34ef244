/*
 * Turns pairs of strings into a sorted extension table and checks what a search of it finds. Apart
 * from the final test, each test fills a local TContentTypeColl through ReadContentTypes, whose
 * last argument tells which half of a pair holds the extension, and reads it back through Find.
 * Passes over one table add up and a key already present keeps its type, so the order of calls
 * decides which source wins. The final test works on the process-wide ContentTypes, loaded before
 * the lookups.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/collections.h"
#include "platform/mime_source.h"
#include "static/media_types.h"

namespace torvid {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The marker keeps a missing key apart from an entry whose type is empty, and index is used only
// after Search has succeeded.
std::string Find(const TContentTypeColl& table, const std::string& key) {
  std::int32_t index = 0;
  if (!table.Search(key, index)) return "<absent>";
  return table.ItemAt(index)->ContentType;
}

TEST(ReadContentTypes, ExtensionPassKeysByValueLessItsFirstCharacter) {
  TContentTypeColl table;
  // ".GIF" loses its dot and becomes "gif". "." and "" leave no key, and an empty type is dropped,
  // so seven pairs give three entries: gif, tm and txt.
  ReadContentTypes(table,
                   {{"image/gif", ".GIF"},
                    {"image/x-gif", ".gif"},  // same key: the first entry keeps it
                    {"text/x-htm", "htm"},    // no dot: a letter goes all the same
                    {"text/x-one", "."},
                    {"text/x-empty", ""},
                    {"", ".nomedia"},
                    {"Text/Plain", ".TXT"}},  // the media type keeps its case
                   false);
  EXPECT_EQ(Find(table, "gif"), "image/gif");
  EXPECT_EQ(Find(table, "tm"), "text/x-htm");
  EXPECT_EQ(Find(table, "htm"), "<absent>");
  EXPECT_EQ(Find(table, "nomedia"), "<absent>");
  EXPECT_EQ(Find(table, "txt"), "Text/Plain");
  EXPECT_EQ(table.Count(), 3);
}

TEST(ReadContentTypes, SwappedPassKeysByNameAndFirstPassWins) {
  TContentTypeColl table;
  ReadContentTypes(table, {{"text/css", ".css"}}, false);
  // With true the extension comes first in each pair. css is already taken, ".PNG" claims png
  // before ".png", the empty type is dropped and "x" leaves no key, so only css and png remain.
  ReadContentTypes(table,
                   {{".css", "text/x-other"},
                    {".PNG", "image/png"},
                    {".png", "image/x-png"},
                    {".woff", ""},
                    {"x", "application/x-one-char"}},
                   true);
  EXPECT_EQ(Find(table, "css"), "text/css");
  EXPECT_EQ(Find(table, "png"), "image/png");
  EXPECT_EQ(Find(table, "woff"), "<absent>");
  EXPECT_EQ(table.Count(), 2);
}

// Lookups halve the table, so every insertion must land at its sorted place.
TEST(ReadContentTypes, KeepsTheTableSortedWhateverTheInputOrder) {
  TContentTypeColl table;
  Entries entries;
  // The byte \xE9 is above 0x7F, where signed and unsigned char compare differently.
  for (const char* key : {".zip", ".a", ".mp4", ".ab", ".\xE9x", ".b", ".aa", ".mp3"})
    entries.emplace_back(std::string("t/") + (key + 1), key);
  ReadContentTypes(table, entries, false);
  ASSERT_EQ(table.Count(), 8);
  // Strictly less also rules out two entries with the same key.
  for (std::int32_t i = 1; i < table.Count(); ++i)
    EXPECT_LT(CompareBytes(table.ItemAt(i - 1)->Extension, table.ItemAt(i)->Extension), 0) << i;
  for (const auto& [type, key] : entries) EXPECT_EQ(Find(table, key.substr(1)), type);
}

// The two real passes in their order: a type line of the file outranks the built-in table.
TEST(ReadContentTypes, MimeTypesFileOutranksTheBuiltInTable) {
#ifdef _WIN32
  GTEST_SKIP() << "the built-in table is the POSIX second pass; Windows reads the registry";
#endif
  const auto file = std::filesystem::temp_directory_path() /
                    ("torvid_mime_" + std::to_string(std::chrono::steady_clock::now()
                                                         .time_since_epoch()
                                                         .count()));
  {
    // The inner block closes the stream, so the line is on disk before the file is read.
    std::ofstream out(file);
    out << "# comment line\ntext/x-mine\tcss torvidext\n";
  }
  TContentTypeColl table;
  ReadContentTypes(table, platform::ReadMimeTypesFile(file.string()), false);
  ReadContentTypes(table, platform::ReadMimeDatabase(2), true);
  std::filesystem::remove(file);
  EXPECT_EQ(Find(table, "css"), "text/x-mine");
  EXPECT_EQ(Find(table, "torvidext"), "text/x-mine");
  // The file does not name png, so this entry shows that the second pass still fills the gaps.
  EXPECT_EQ(Find(table, "png"), "image/png");
}

TEST(LookupContentType, FindsLoadedTypesByLowerCaseExtension) {
  LoadContentTypes();
  ASSERT_NE(ContentTypes, nullptr);
  EXPECT_EQ(LookupContentType("png"), "image/png");
  EXPECT_EQ(LookupContentType("pdf"), "application/pdf");
  // Types the system's database may lack (Windows registries often do) come from the
  // built-in table of web types.
  EXPECT_EQ(LookupContentType("wasm"), "application/wasm");
  EXPECT_EQ(LookupContentType("woff2"), "font/woff2");
  EXPECT_EQ(LookupContentType("PNG"), "");  // callers lower-case first
  EXPECT_EQ(LookupContentType(""), "");
  EXPECT_EQ(LookupContentType("no-such-extension"), "");
}

}  // namespace
}  // namespace torvid
