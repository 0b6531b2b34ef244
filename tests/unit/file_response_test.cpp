/*
 * Runs MakeFileResponse on real files and checks what comes back: an open handle with the entity
 * fields filled in, or an error code and, for some refusals, a line in the error log. The fixture
 * points the global Settings at a fresh folder before it opens the logs, and restores them
 * afterwards. ExpectServed and RefusalCode each make one call and close the handle it may return.
 * The request record is shared by the calls of a test, so checks that a refusal left no entity
 * come before anything is served.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <variant>

#include "base/datetime.h"
#include "base/files.h"
#include "model/request_record.h"
#include "model/settings.h"
#include "http/http_date.h"
#include "log/logs.h"
#include "platform/file.h"
#include "static/file_response.h"
#include "static/media_types.h"
#include "temp_folder.h"

namespace torvid {
namespace {

namespace fs = std::filesystem;

// Passed as the client of each request; the log checks look for it in the error line.
constexpr const char* kClient = "10.0.0.7";

// Binary mode keeps the "\r\n" that the log checks compare. A file that cannot be opened reads as
// empty, so an empty ErrorLog() also fits a log that was never written.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A document root "R" in a fresh folder, with a sibling "R2", a lower-case twin "r" and
// an error log, so that every refusal has a real file behind it that a faulty check
// would serve.
class FileResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = torvid_test::FreshTempPath("torvid_files_");
    root_ = (base_ / "R").string();
    fs::create_directories(base_ / "R" / "sub");
    fs::create_directories(base_ / "R2");
    fs::create_directories(base_ / "r");
    Write("R2/x.txt", "outside");
    Write("r/a.txt", "twin");
    Write("R/a.txt", "inside");
    // Settings is global to the process, so the copy must be taken before the fields below are
    // changed.
    savedSettings_ = Settings;
    Settings.DocumentRoot = root_;
    Settings.LogFolder = (base_ / "log").string();
    OpenLogs();
    LoadContentTypes();
    // The entity part is left out on purpose: a served file has to add it, and a refusal must not.
    request_.ResponseGeneral.emplace();
    request_.ResponseHeader.emplace();
  }
  void TearDown() override {
    // The logs are closed before their folder is removed, since Windows does not normally delete a
    // file that is open.
    CloseLogs();
    Settings = savedSettings_;
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // The name is relative to base_, not to the document root, so a test can also put files outside
  // the root. Missing folders are made on the way.
  std::string Write(const std::string& relative, const std::string& content) {
    const fs::path path = base_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::string ErrorLog() const { return ReadWhole(base_ / "log" / "error_log"); }

  // Serves the file and gives its handle, checking that it reads back the file's bytes.
  void ExpectServed(const std::string& path, const std::string& content) {
    THttpResponse response = MakeFileResponse(path, kClient, request_);
    ASSERT_TRUE(std::holds_alternative<THttpResponseDataFileHandle>(response)) << path;
    FileHandle handle = std::get<THttpResponseDataFileHandle>(response).Handle;
    // The 16 spare bytes let a file longer than expected show as a mismatch instead of being cut
    // to the right length.
    std::string bytes(content.size() + 16, '\0');
    const long n = platform::ReadFile(handle, bytes.data(), bytes.size());
    // Closed before the checks on n, because a failing ASSERT leaves the function at once and
    // would leave the handle open.
    CloseAndInvalidate(handle);
    ASSERT_GE(n, 0);
    bytes.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(bytes, content);
    ASSERT_TRUE(request_.ResponseEntity);
    EXPECT_EQ(request_.ResponseEntity->BodyLength, static_cast<std::int32_t>(content.size()));
    EXPECT_EQ(request_.FileInfo.Size, content.size());
  }

  // Gives 200 when the file is served after all, so that a caller's comparison fails with a clear
  // number instead of std::get throwing on the wrong alternative. The handle is closed in that
  // case too.
  std::int32_t RefusalCode(const std::string& path) {
    THttpResponse response = MakeFileResponse(path, kClient, request_);
    if (!std::holds_alternative<THttpResponseErrorCode>(response)) {
      FileHandle handle = std::get<THttpResponseDataFileHandle>(response).Handle;
      CloseAndInvalidate(handle);
      return 200;
    }
    return std::get<THttpResponseErrorCode>(response).Code;
  }

  fs::path base_;
  std::string root_;
  TSettings savedSettings_;
  THTTPData request_;
};

// The extension is matched without regard to case. The charset is part of the type given to pages,
// and the date is parsed back and may differ from the clock by up to 5 seconds.
TEST_F(FileResponseTest, PageGetsTheServerTypeAndNoLastModified) {
  const std::string path = Write("R/a.HTML", "<p>hello</p>");
  ExpectServed(path, "<p>hello</p>");
  EXPECT_EQ(request_.ResponseEntity->ContentType, "text/html;charset=gb2312");
  EXPECT_EQ(request_.ResponseEntity->LastModified, "");
  EXPECT_EQ(request_.ResponseEntity->ContentDisposition, "");
  const std::int32_t date = ParseHttpDate(request_.ResponseGeneral->Date);
  EXPECT_LE(std::abs(date - UnixNow()), 5) << request_.ResponseGeneral->Date;
}

TEST_F(FileResponseTest, MediaTypeFollowsTheLastNamesExtension) {
  struct Case {
    const char* relative;
    const char* type;
    bool lastModified;
  };
  // Only a dot in the last name counts: "dir.pdf/file" has no extension and gets the general type,
  // with no download name from its folder. A dot at the very end gives no extension either. In
  // these cases only the text type goes without Last-Modified.
  for (const Case& c : {Case{"R/pic.PNG", "image/png", true},
                        Case{"R/notes.txt", "text/plain", false},
                        Case{"R/blob.zzqq", "application/octet-stream", true},
                        Case{"R/noext", "application/octet-stream", true},
                        Case{"R/dir.d/file", "application/octet-stream", true},
                        Case{"R/dir.pdf/file", "application/octet-stream", true},
                        Case{"R/trailing.", "application/octet-stream", true}}) {
    SCOPED_TRACE(c.relative);
    // Windows drops a name's last dot: no file is called "trailing." there.
    if (platform::kPathSeparator == '\\' && std::string(c.relative).back() == '.') continue;
    ExpectServed(Write(c.relative, "data"), "data");
    EXPECT_EQ(request_.ResponseEntity->ContentType, c.type);
    EXPECT_EQ(request_.ResponseEntity->ContentDisposition, "");
    EXPECT_EQ(request_.ResponseEntity->LastModified.empty(), !c.lastModified);
  }
}

TEST_F(FileResponseTest, DownloadsNameOnlyTheFilesOwnName) {
  struct Case {
    const char* relative;
    const char* disposition;
  };
  // A plain name stands bare; one with a space, a semicolon, a quote, a backslash or a byte above
  // 0x7F is quoted, and quotes and backslashes inside get a backslash before them. The C++
  // literals escape once more: "back\\slash.pdf" has one backslash on disk and two in the header.
  for (const Case& c :
       {Case{"R/report.PDF", "attachment; filename=report.PDF"},
        Case{"R/sub/plan.doc", "attachment; filename=plan.doc"},
        Case{"R/a.xls", "attachment; filename=a.xls"},
        Case{"R/a.ppt", "attachment; filename=a.ppt"},
        Case{"R/page.qel", "attachment; filename=page.qel"},
        Case{"R/my report.pdf", "attachment; filename=\"my report.pdf\""},
        Case{"R/a;b.pdf", "attachment; filename=\"a;b.pdf\""},
        Case{"R/say \"hi\".pdf", "attachment; filename=\"say \\\"hi\\\".pdf\""},
        Case{"R/back\\slash.pdf", "attachment; filename=\"back\\\\slash.pdf\""},
        Case{"R/\xB9\xA4.pdf", "attachment; filename=\"\xB9\xA4.pdf\""}}) {
    SCOPED_TRACE(c.relative);
    // Windows forbids '"' in names, "\\" separates there, and bytes above 0x7F name
    // characters of the ANSI code page.
    const std::string relative = c.relative;
    if (platform::kPathSeparator == '\\' &&
        (relative.find_first_of("\"\\") != std::string::npos ||
         std::any_of(relative.begin(), relative.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })))
      continue;
    ExpectServed(Write(c.relative, "%PDF"), "%PDF");
    EXPECT_EQ(request_.ResponseEntity->ContentDisposition, c.disposition);
    EXPECT_EQ(request_.ResponseEntity->LastModified,
              FormatHttpDate(static_cast<std::uint32_t>(request_.FileInfo.ModifiedTime)));
    EXPECT_NE(request_.ResponseEntity->LastModified, "");
  }
}

// Comparing the root as a mere prefix would let "R2/x.txt" and "Ra.txt" through, so the root's
// name has to end where the path goes on with a separator. A ".." part is refused even when the
// path ends up inside: "sub/../a.txt" names a file that exists and would otherwise be served.
TEST_F(FileResponseTest, PathsOutsideTheRootAreRefusedUnopenedAndUnlogged) {
  for (const std::string& path :
       {(base_ / "R2" / "x.txt").string(),          // root name continues: R2
        root_ + "/../R2/x.txt",                     // climbs out
        root_ + "/sub/../a.txt",                    // climbs, even back inside
        root_ + "/..",
        root_,                                      // the root itself
        root_ + "a.txt",
        std::string("a.txt")}) {
    EXPECT_EQ(RefusalCode(path), 403) << path;
  }
  // The root in another case: another folder on POSIX, the same one on Windows, whose
  // names compare without regard to case.
  const std::string otherCase = (base_ / "r" / "a.txt").string();
  const bool windows = platform::kPathSeparator == '\\';
  if (!windows) {
    EXPECT_EQ(RefusalCode(otherCase), 403) << otherCase;
  }
  // Checked before the calls below serve files, as those fill the entity in the same record.
  EXPECT_FALSE(request_.ResponseEntity);
  EXPECT_EQ(ErrorLog(), "");
  if (windows) {
    // Where case is ignored, "R" and "r" are one folder, so both paths must give the content
    // written here and not the twin's.
    ExpectServed(Write("R/a.txt", "same folder"), "same folder");
    ExpectServed(otherCase, "same folder");
  }
  // Names that only look like "..": served ("..." names no file on Windows, which drops a
  // name's last dots).
  if (!windows) ExpectServed(Write("R/...", "dots"), "dots");
  ExpectServed(Write("R/..x/y.txt", "dotdir"), "dotdir");
}

TEST_F(FileResponseTest, MissingFileGives404AndOneErrorLine) {
  const std::string path = root_ + "/missing.html";
  EXPECT_EQ(RefusalCode(path), 404);
  EXPECT_FALSE(request_.ResponseEntity);
  EXPECT_EQ(request_.ResponseGeneral->Date, "");
  // The text is asked of the system, not spelled out, because its wording differs between
  // platforms and languages.
  const std::string reason = SystemErrorText(platform::FileNotFoundCode());
  ASSERT_FALSE(reason.empty());
  const std::string log = ErrorLog();
  const std::string expected =
      " access to " + path + " failed for " + kClient + ", reason: " + reason + "\r\n";
  // Without this check a shorter log would make the subtraction below wrap around and substr
  // throw.
  ASSERT_GE(log.size(), expected.size());
  // Only the end is compared; whatever the line puts before " access to" is left open.
  EXPECT_EQ(log.substr(log.size() - expected.size()), expected);
  EXPECT_EQ(log.find('\n'), log.size() - 1);  // one line
}

// A folder exists and can be named, yet it gets the same 404 as a missing file; only the reason in
// the log tells the two apart.
TEST_F(FileResponseTest, FolderIsNoFile) {
  const std::string path = root_ + "/sub";
  EXPECT_EQ(RefusalCode(path), 404);
  EXPECT_FALSE(request_.ResponseEntity);
  const std::string reason = SystemErrorText(platform::IsAFolderCode());
  EXPECT_NE(ErrorLog().find("access to " + path + " failed for " + kClient +
                            ", reason: " + reason + "\r\n"),
            std::string::npos)
      << ErrorLog();
}

// The body length is 32-bit signed: a larger file must be refused, not announced with a
// negative or truncated Content-Length.
TEST_F(FileResponseTest, FileTooLargeForABodyLengthIsRefused) {
  const std::string path = Write("R/huge.bin", "");
  // 2147483648 is one more than a signed 32-bit length can hold; 2147483647, set further down, is
  // the largest size still served.
  fs::resize_file(path, 2147483648ULL);  // sparse: no data is written
  EXPECT_EQ(RefusalCode(path), 404);
  EXPECT_FALSE(request_.ResponseEntity);
  fs::resize_file(path, 2147483647ULL);
  // Called directly because ExpectServed would need the whole 2 GiB content in memory to compare
  // it.
  THttpResponse response = MakeFileResponse(path, kClient, request_);
  ASSERT_TRUE(std::holds_alternative<THttpResponseDataFileHandle>(response));
  CloseAndInvalidate(std::get<THttpResponseDataFileHandle>(response).Handle);
  ASSERT_TRUE(request_.ResponseEntity);
  EXPECT_EQ(request_.ResponseEntity->BodyLength, 2147483647);
}

}  // namespace
}  // namespace torvid
