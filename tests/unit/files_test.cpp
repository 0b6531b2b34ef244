/*
 * Checks the file functions against the real file system: opening by mode bits, appending, reading
 * size and time, closing, and the text of system errors. The tests built on FilesTest work in a
 * folder of their own, where Make puts a file on disk and returns its path, the function under
 * test opens that path, and ContentOf or fs::exists judges the outcome through the standard
 * library. Write and ReadAll work on an open handle through the platform calls instead. Two handle
 * values stand for no open file: -1 after a failed open or a close, and 0 for a variable not
 * opened yet. The append and closing tests depend on that difference.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/datetime.h"
#include "temp_folder.h"

namespace torvid {
namespace {

namespace fs = std::filesystem;

// A private folder under the system's temporary folder, removed after each test.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The name of the running test becomes part of the folder name, so a folder that could not be
    // removed still tells which test left it.
    dir_ = torvid_test::FreshTempPath("torvid-files-" + std::string(info->name()) + "-");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // With an error code argument remove_all reports failure without throwing, so a folder that
    // cannot be removed does not turn a passed test into a failed one.
    fs::remove_all(dir_, ignored);
  }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  std::string Make(const std::string& name, const std::string& content) const {
    // The stream is a temporary that dies at the end of this statement. The content is therefore
    // flushed and the file closed before the path is returned for opening. An existing file of
    // that name is replaced.
    std::ofstream(PathOf(name), std::ios::binary) << content;
    return PathOf(name);
  }
  static std::string ContentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void Write(FileHandle h, const std::string& text) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the test runs on
    // after a short write.
    ASSERT_EQ(platform::WriteFile(h, text.data(), text.size()), static_cast<long>(text.size()));
  }
  static std::string ReadAll(FileHandle h) {
    std::string out;
    char buffer[256];
    long n;
    // A read error (negative) ends the loop just as the end of the file (0) does, so callers
    // notice an error only by comparing the text.
    while ((n = platform::ReadFile(h, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  fs::path dir_;
};

// --- OpenFileHandle ---------------------------------------------------------------------

TEST_F(FilesTest, ServedModeReadsExistingFilesOnly) {
  const std::string path = Make("page.html", "<p>hi</p>");
  FileHandle h = OpenFileHandle(path, kServedFileMode);
  ASSERT_NE(h, -1);
  EXPECT_EQ(ReadAll(h), "<p>hi</p>");
  EXPECT_LT(platform::WriteFile(h, "x", 1), 0);  // read access only
  CloseAndInvalidate(h);

  EXPECT_EQ(OpenFileHandle(PathOf("absent.html"), kServedFileMode), -1);
  // The error code has to be fetched straight after the failed open, before another system call
  // can replace it.
  EXPECT_EQ(platform::LastSystemError(), platform::FileNotFoundCode());
}

// The creation table: what each mode does to an absent file and to one holding "old".
TEST_F(FilesTest, CreationFollowsTheModeBits) {
  struct Case {
    std::uint16_t mode;
    bool opensAbsent;   // creates it (or, if false, gives -1 and creates nothing)
    bool opensPresent;
    const char* contentAfterWrite;  // "old" file, then "new" written at position 0
  };
  // Bits combine: 0x001A is 0x0010, 0x0008 and 0x0002 together, and there the pair 0x0010 and
  // 0x0008 means truncating an existing file, so an absent one gives -1. A nullptr in the last
  // column means that no write is tried.
  const Case cases[] = {
      {0x0001, false, true, nullptr},  // read only: open existing
      {0x0002, true, true, "new"},     // open or create, contents kept ("old" overwritten in place)
      {0x000A, true, false, nullptr},  // create new, fail if present
      {0x0012, true, true, "new"},     // create, replacing
      {0x0010, true, true, "new"},     // replacing implies write
      {0x001A, false, true, "new"},    // truncate existing
      {0x0018, false, true, "new"},
      {0x0022, false, true, "new"},    // existing only
      {0x0028, false, true, nullptr},  // existing only wins over 0x0008 without write
      {0x0003, true, true, "new"},     // read and write
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << c.mode);
    const std::string absent = PathOf("absent");
    FileHandle h = OpenFileHandle(absent, c.mode);
    EXPECT_EQ(h != -1, c.opensAbsent);
    EXPECT_EQ(fs::exists(absent), c.opensAbsent);
    // A handle of -1 may be passed here, which spares a check for the modes that refuse an absent
    // file.
    CloseAndInvalidate(h);
    fs::remove(absent);

    // Eight bytes here against three written later make the two outcomes differ: "new-data" if the
    // contents were kept, "new" if they were truncated.
    const std::string present = Make("present", "old-data");
    h = OpenFileHandle(present, c.mode);
    EXPECT_EQ(h != -1, c.opensPresent);
    if (h != -1 && c.contentAfterWrite != nullptr) {
      Write(h, "new");
      CloseAndInvalidate(h);
      // The expected text comes from this bit; contentAfterWrite is only compared with nullptr.
      const bool truncates = (c.mode & 0x0010) != 0;
      EXPECT_EQ(ContentOf(present), truncates ? "new" : "new-data");
    }
    CloseAndInvalidate(h);
    fs::remove(present);
  }
}

TEST_F(FilesTest, TemporaryAndDeleteOnCloseFilesVanish) {
  const std::string temp = PathOf("scratch");
  FileHandle h = OpenFileHandle(temp, kOpenTemporary | kOpenExistingOnly);  // other bits ignored
  ASSERT_NE(h, -1);
  EXPECT_TRUE(CloseAndInvalidate(h));
  EXPECT_FALSE(fs::exists(temp));

  const std::string present = Make("present", "x");
  EXPECT_EQ(OpenFileHandle(present, kOpenTemporary), -1);  // create new only

  const std::string doomed = PathOf("doomed");
  h = OpenFileHandle(doomed, kOpenWrite | kOpenDeleteOnClose);
  ASSERT_NE(h, -1);
  Write(h, "gone soon");
  CloseAndInvalidate(h);
  EXPECT_FALSE(fs::exists(doomed));
}

TEST_F(FilesTest, FolderIsNoFile) {
  // POSIX systems let a folder be opened for reading, so a successful system call alone does not
  // prove that the path names a file.
  EXPECT_EQ(OpenFileHandle(dir_.string(), kServedFileMode), -1);
}

TEST_F(FilesTest, CreateNewWithoutWriteIsABrokenContract) {
  // In this style each EXPECT_EXIT statement runs in a newly started copy of the test program, so
  // the fatal exit ends that copy and the test itself goes on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = PathOf("never");
  EXPECT_EXIT(OpenFileHandle(path, kOpenCreateNew), testing::ExitedWithCode(1),
              "torvid: fatal: .*0x0008");
  // Read access does not make up for the missing write bit.
  EXPECT_EXIT(OpenFileHandle(path, kOpenCreateNew | kOpenRead), testing::ExitedWithCode(1),
              "torvid: fatal: ");
  EXPECT_FALSE(fs::exists(path));
}

// --- OpenForAppend ----------------------------------------------------------------------

TEST_F(FilesTest, AppendCreatesAbsentFileAndAppendsToExistingOne) {
  FileHandle fresh = 0;
  const std::string freshPath = PathOf("access_log");
  ASSERT_TRUE(OpenForAppend(freshPath, fresh));
  Write(fresh, "first\n");
  // The handle is still open here, so written bytes must be visible to other readers without
  // waiting for a close.
  EXPECT_EQ(ContentOf(freshPath), "first\n");

  FileHandle existing = 0;
  const std::string existingPath = Make("error_log", "line 1\n");
  ASSERT_TRUE(OpenForAppend(existingPath, existing));
  Write(existing, "line 2\n");
  EXPECT_EQ(ContentOf(existingPath), "line 1\nline 2\n");

  // A second call leaves the open handle alone.
  const FileHandle before = existing;
  EXPECT_TRUE(OpenForAppend(PathOf("other"), existing));
  EXPECT_EQ(existing, before);
  EXPECT_FALSE(fs::exists(PathOf("other")));

  CloseAndInvalidate(fresh);
  CloseAndInvalidate(existing);
}

TEST_F(FilesTest, AppendAfterFailureDoesNotRetry) {
  // The -1 of an earlier failure is remembered: the call gives up without touching the disk,
  // although this path could be created.
  FileHandle failed = -1;
  EXPECT_FALSE(OpenForAppend(PathOf("log"), failed));
  EXPECT_EQ(failed, -1);
  EXPECT_FALSE(fs::exists(PathOf("log")));

  // Starting from 0 the open is really tried. The missing folder is not created, and the failure
  // is stored as -1, which blocks later attempts.
  FileHandle unopenable = 0;
  EXPECT_FALSE(OpenForAppend(PathOf("no-such-folder/log"), unopenable));
  EXPECT_EQ(unopenable, -1);
}

// --- ReadFileInfo -----------------------------------------------------------------------

TEST_F(FilesTest, ReadFileInfoGivesSizeAndTime) {
  // The sevens are markers: a failed call must leave all three fields as they were.
  FileInfo info{7, 7, 7};
  EXPECT_FALSE(ReadFileInfo(-1, info));
  EXPECT_EQ(info.Reserved, 7);
  EXPECT_EQ(info.Size, 7u);
  EXPECT_EQ(info.ModifiedTime, 7);

  const std::int32_t before = UnixNow();
  FileHandle h = OpenFileHandle(Make("empty", ""), kServedFileMode);
  ASSERT_TRUE(ReadFileInfo(h, info));
  EXPECT_EQ(info.Reserved, -1);
  EXPECT_EQ(info.Size, 0u);
  // Two seconds of slack on either side allow for file times that are coarser than the clock or
  // lag behind it.
  EXPECT_GE(info.ModifiedTime, before - 2);
  EXPECT_LE(info.ModifiedTime, UnixNow() + 2);
  CloseAndInvalidate(h);

  h = OpenFileHandle(Make("ten", "0123456789"), kServedFileMode);
  ASSERT_TRUE(ReadFileInfo(h, info));
  EXPECT_EQ(info.Size, 10u);
  CloseAndInvalidate(h);
}

TEST_F(FilesTest, ModifiedTimeIsClampedToThe32BitRange) {
  struct Case {
    // This needs 64 bits, since 2208988800 lies above the largest signed 32-bit value, 2147483647,
    // to which it is clamped.
    std::int64_t unixSeconds;
    std::int32_t expected;
  };
  const Case cases[] = {
      {1000000000, 1000000000},
      {0, 0},
      {-300000000, 0},                   // 1960
      {2147483647, 2147483647},
      {2208988800LL, 2147483647},        // 2040
  };
  const std::string path = Make("dated", "x");
  for (const Case& c : cases) {
    // The file clock may count from another epoch than Unix time, so the seconds are converted
    // before they are set.
    const auto when = std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds{std::chrono::seconds{c.unixSeconds}});
    fs::last_write_time(path, when);
    FileHandle h = OpenFileHandle(path, kServedFileMode);
    FileInfo info;
    ASSERT_TRUE(ReadFileInfo(h, info));
    EXPECT_EQ(info.ModifiedTime, c.expected) << c.unixSeconds;
    CloseAndInvalidate(h);
  }
}

TEST_F(FilesTest, SizeKeepsTheLow32BitsAndRefusesAllOnes) {
  struct Case {
    std::uintmax_t size;
    bool ok;
    // Used only when ok is true. For 0x100000005 the upper part is dropped and 5 remains; after a
    // refusal the test expects the marker 9 instead.
    std::uint32_t low;
  };
  // Sparse files: no data is written.
  const Case cases[] = {
      {0xFFFFFFFEull, true, 0xFFFFFFFEu},
      {0xFFFFFFFFull, false, 0},
      {0x100000005ull, true, 5},
  };
  const std::string path = Make("big", "");
  for (const Case& c : cases) {
    std::error_code error;
    fs::resize_file(path, c.size, error);
    // Skipping returns from the whole test, so the sizes after this one are not tried either.
    if (error) GTEST_SKIP() << "no sparse files here: " << error.message();
    FileHandle h = OpenFileHandle(path, kServedFileMode);
    FileInfo info{9, 9, 9};
    EXPECT_EQ(ReadFileInfo(h, info), c.ok) << c.size;
    EXPECT_EQ(info.Size, c.ok ? c.low : 9u) << c.size;
    CloseAndInvalidate(h);
  }
}

// --- Closing ----------------------------------------------------------------------------

TEST_F(FilesTest, CloseAndInvalidateAndCloseAndClear) {
  FileHandle h = -1;
  EXPECT_FALSE(CloseAndInvalidate(h));
  EXPECT_EQ(h, -1);
  // CloseAndClear sets 0 only after a real close; a -1 stays, so the record of a failed open is
  // not lost.
  EXPECT_FALSE(CloseAndClear(h));
  EXPECT_EQ(h, -1);

  h = 0;
  EXPECT_FALSE(CloseAndClear(h));
  EXPECT_EQ(h, 0);

  h = OpenFileHandle(Make("a", "x"), kServedFileMode);
  ASSERT_NE(h, -1);
  // The number is copied because closing overwrites h, and it is tested at once, before another
  // open could receive the same number.
  const FileHandle number = h;
  EXPECT_TRUE(CloseAndInvalidate(h));
  EXPECT_EQ(h, -1);
  EXPECT_FALSE(platform::CloseFile(number));  // it really was closed

  h = OpenFileHandle(PathOf("a"), kServedFileMode);
  ASSERT_NE(h, -1);
  EXPECT_TRUE(CloseAndClear(h));
  EXPECT_EQ(h, 0);
}

TEST_F(FilesTest, NeverOpenedVariableDoesNotCloseStandardInput) {
  std::uint64_t size;
  std::int64_t time;
  // Standard input, descriptor 0 on POSIX systems, may already be closed when the tests start, so
  // its state is compared with this earlier answer rather than assumed open.
  const bool stdinOpen = platform::FileSizeAndTime(0, size, time);
  FileHandle h = 0;
  EXPECT_FALSE(CloseAndInvalidate(h));
  EXPECT_EQ(h, -1);
  EXPECT_EQ(platform::FileSizeAndTime(0, size, time), stdinOpen);
}

TEST_F(FilesTest, CloseHandlesClosesEveryOne) {
  // The -1 in the middle shows that an unopened entry does not stop the loop from reaching the
  // handle behind it.
  const FileHandle handles[] = {OpenFileHandle(Make("a", "1"), kServedFileMode), -1,
                                OpenFileHandle(Make("b", "2"), kServedFileMode)};
  ASSERT_NE(handles[0], -1);
  ASSERT_NE(handles[2], -1);
  CloseHandles(handles);
  EXPECT_FALSE(platform::CloseFile(handles[0]));
  EXPECT_FALSE(platform::CloseFile(handles[2]));
}

// --- SystemErrorText --------------------------------------------------------------------

TEST(SystemErrorText, OneLineWithoutFinalStop) {
  const std::string text = SystemErrorText(platform::FileNotFoundCode());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Without the cast a byte above 0x7F could count as negative and fail the comparison with 0x21,
  // the first code after the blank.
  const auto last = static_cast<unsigned char>(text.back());
  EXPECT_GE(last, 0x21);
  EXPECT_NE(last, '.');
  // Finding the text at position 0 proves that it is the beginning of the system's message, with
  // nothing reworded and only the tail cut off.
  EXPECT_EQ(platform::SystemMessage(platform::FileNotFoundCode()).rfind(text, 0), 0u);
}

TEST(SystemErrorText, CodeWithoutTextGivesEmpty) {
  // Some C libraries answer an unknown code with a phrase such as "Unknown error"; that phrase
  // must not come through here.
  EXPECT_EQ(SystemErrorText(-12345), "");
  EXPECT_EQ(SystemErrorText(987654), "");
}

}  // namespace
}  // namespace torvid
