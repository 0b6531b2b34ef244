// The media-type source: the mime.types parser and the built-in table of web types.
#include "platform/mime_source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <unistd.h>

namespace {

using platform::MimeEntry;

TEST(PlatformMimeSource, MimeTypesFileGivesEachExtensionInFileOrder) {
  // mkstemp writes the chosen name over the six X characters in place, so this must be a writable
  // array, and afterwards it names the file to read and unlink.
  char path[] = "/tmp/torvid_mime_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text =
      "# comment line\n"
      "\n"
      "text/html\thtml htm\n"
      "   # indented comment\n"
      "application/x-none\n"             // a type without extensions
      "image/png png\r\n"                // a CRLF line end
      "text/plain  txt   text\t conf\n"
      "image/gif gif";                   // no final line end
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);

  // The type comes first here and the extension second, with a dot put before it. The text/plain
  // line gives three entries, one for each extension, and application/x-none gives none.
  const std::vector<MimeEntry> expected = {
      {"text/html", ".html"},  {"text/html", ".htm"},   {"image/png", ".png"},
      {"text/plain", ".txt"},  {"text/plain", ".text"}, {"text/plain", ".conf"},
      {"image/gif", ".gif"},
  };
  EXPECT_EQ(platform::ReadMimeTypesFile(path), expected);
  unlink(path);
}

TEST(PlatformMimeSource, MissingFileGivesNothing) {
  EXPECT_TRUE(platform::ReadMimeTypesFile("/nonexistent/torvid/mime.types").empty());
  // Pass 2 gives the built-in table, so a pass after it has to come back empty.
  EXPECT_TRUE(platform::ReadMimeDatabase(3).empty());
}

TEST(PlatformMimeSource, BuiltInTableCoversTheCommonWebTypes) {
  const std::vector<MimeEntry> table = platform::WebMediaTypes();
  EXPECT_EQ(platform::ReadMimeDatabase(2), table) << "the POSIX second pass is the table";
  std::set<std::string> names;
  for (const MimeEntry& e : table) {
    // The assertion ends the test before an empty extension could be indexed below; two characters
    // are the dot and at least one more.
    ASSERT_GE(e.first.size(), 2u);
    EXPECT_EQ(e.first[0], '.');
    EXPECT_NE(e.second.find('/'), std::string::npos) << e.first;
    // insert reports false for a name already in the set, which is how an extension listed twice
    // shows up.
    EXPECT_TRUE(names.insert(e.first).second) << "twice: " << e.first;
  }
  for (const char* ext : {"css", "js", "mjs", "json", "png", "jpg", "jpeg", "gif", "svg",
                          "ico", "webp", "avif", "woff", "woff2", "ttf", "otf", "txt", "xml",
                          "pdf", "zip", "gz", "wasm", "mp3", "mp4", "webm", "ogg", "csv"})
    EXPECT_EQ(names.count(std::string(".") + ext), 1u) << ext;
  // The built-in table holds the extension first and the type second, the reverse of the
  // mime.types entries.
  EXPECT_EQ(table.front(), MimeEntry(".css", "text/css"));
}

}  // namespace
