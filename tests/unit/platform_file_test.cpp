// Files: creation modes, delete-on-close, close-on-exec, attributes, folders, error texts
// and sending a file to a socket from its current position.
#include "platform/file.h"
#include "platform/net.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_test_support.h"

namespace {

using namespace platform;

// Gives each test a new folder of its own, so plain names such as "log" or "page" cannot meet
// files left by another test.
class PlatformFileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/torvid_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Uses the system's own calls, so preparing a file does not depend on the functions under test.
  // It returns void because the ASSERT macros need that.
  void Put(const std::string& name, const std::string& content) const {
    const int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  // Returns a marker for a file that cannot be opened, so one comparison tells a missing file from
  // an empty one.
  std::string Get(const std::string& name) const {
    std::string out;
    const int fd = open(Path(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<absent>";
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(fd);
    return out;
  }
  std::string dir_;
};

TEST_F(PlatformFileFolder, CreationModesOpenCreateOrTruncateAsAsked) {
  struct Case {
    FileCreation creation;
    bool existsBefore;
    bool opens;
    int error;  // when it does not open
    // Compared with what Get returns, so "<absent>" means that a failed open created nothing, and
    // "" that the file is there but empty.
    const char* contentAfter;
  };
  const Case cases[] = {
      {FileCreation::OpenExisting, false, false, ENOENT, "<absent>"},
      {FileCreation::OpenExisting, true, true, 0, "old"},
      {FileCreation::OpenAlways, false, true, 0, ""},
      {FileCreation::OpenAlways, true, true, 0, "old"},
      {FileCreation::CreateNew, false, true, 0, ""},
      {FileCreation::CreateNew, true, false, EEXIST, "old"},
      {FileCreation::CreateAlways, false, true, 0, ""},
      {FileCreation::CreateAlways, true, true, 0, ""},
      {FileCreation::TruncateExisting, false, false, ENOENT, "<absent>"},
      {FileCreation::TruncateExisting, true, true, 0, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    // A new name for each case, f0 to f9, so no case sees the file of an earlier one.
    const std::string name = "f" + std::to_string(i++);
    if (c.existsBefore) Put(name, "old");
    FileOpenRequest r;
    r.write = true;
    r.creation = c.creation;
    const FileHandle f = OpenFile(Path(name), r);
    EXPECT_EQ(f != kInvalidFile, c.opens);
    if (f != kInvalidFile) {
      EXPECT_TRUE(CloseFile(f));
    } else {
      // Read before Get makes system calls of its own, which could replace the error.
      EXPECT_EQ(LastSystemError(), c.error);
    }
    EXPECT_EQ(Get(name), c.contentAfter);
  }
}

TEST_F(PlatformFileFolder, AppendWritesAfterTheLastByteAndReportsSizeAndTime) {
  Put("log", "abc");
  FileOpenRequest r;
  r.write = true;
  r.creation = FileCreation::OpenAlways;
  const FileHandle f = OpenFile(Path("log"), r);
  ASSERT_NE(f, kInvalidFile);
  // Writing at the start of the file instead would turn "abc" into "dec".
  EXPECT_TRUE(SeekToEnd(f));
  EXPECT_EQ(WriteFile(f, "de", 2), 2);
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  // Asked while the file is still open: the size must already count the new bytes, 3 + 2 = 5.
  ASSERT_TRUE(FileSizeAndTime(f, size, modified));
  struct stat st;
  ASSERT_EQ(stat(Path("log").c_str(), &st), 0);
  EXPECT_EQ(size, 5u);
  // The time is in Unix seconds, the same unit as st_mtime.
  EXPECT_EQ(modified, st.st_mtime);
  EXPECT_TRUE(CloseFile(f));
  EXPECT_EQ(Get("log"), "abcde");
}

// A range of a file is read (or sent) from a position the sender sets first.
TEST_F(PlatformFileFolder, SeekFromStartSetsWhereTheNextReadBegins) {
  Put("data", "0123456789");
  FileOpenRequest r;
  r.read = true;
  const FileHandle f = OpenFile(Path("data"), r);
  ASSERT_NE(f, kInvalidFile);
  char piece[4] = {};
  ASSERT_TRUE(SeekFromStart(f, 7));
  // Four bytes are asked for but only 7, 8 and 9 are left, so a short count marks the end of the
  // file and is no error.
  EXPECT_EQ(ReadFile(f, piece, sizeof piece), 3);
  EXPECT_EQ(std::string(piece, 3), "789");
  ASSERT_TRUE(SeekFromStart(f, 2));  // back again, after the end was reached
  EXPECT_EQ(ReadFile(f, piece, 2), 2);
  EXPECT_EQ(std::string(piece, 2), "23");
  ASSERT_TRUE(SeekFromStart(f, 100));  // past the end: allowed, and nothing to read there
  EXPECT_EQ(ReadFile(f, piece, 1), 0);
  CloseFile(f);
}

TEST_F(PlatformFileFolder, OpenedFilesAreNotInheritedAndFoldersCannotBeOpened) {
  Put("page", "x");
  FileOpenRequest r;
  r.read = true;
  const FileHandle f = OpenFile(Path("page"), r);
  ASSERT_NE(f, kInvalidFile);
  // With this flag a program started through exec does not receive the descriptor.
  EXPECT_NE(fcntl(static_cast<int>(f), F_GETFD) & FD_CLOEXEC, 0);
  char byte = 0;
  EXPECT_EQ(ReadFile(f, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  CloseFile(f);

  // The system's open accepts a folder for reading, so OpenFile itself has to refuse it and set
  // EISDIR.
  EXPECT_EQ(OpenFile(dir_, r), kInvalidFile);
  EXPECT_EQ(LastSystemError(), EISDIR);
}

TEST_F(PlatformFileFolder, DeleteOnCloseRemovesTheNameButKeepsTheOpenFile) {
  FileOpenRequest r;
  r.read = true;
  r.write = true;
  r.creation = FileCreation::CreateNew;
  r.deleteOnClose = true;
  const FileHandle f = OpenFile(Path("temp"), r);
  ASSERT_NE(f, kInvalidFile);
  // The name is gone as soon as the file is open, not only after the close. The write below still
  // works because POSIX keeps an unlinked file until its last descriptor is closed.
  EXPECT_FALSE(FileExists(Path("temp")));
  EXPECT_EQ(WriteFile(f, "data", 4), 4);
  EXPECT_TRUE(CloseFile(f));
}

TEST_F(PlatformFileFolder, AttributesAndFolders) {
  Put("file", "");
  EXPECT_EQ(FileAttributes(dir_), kAttributeDirectory);
  EXPECT_EQ(FileAttributes(Path("file")), kAttributeNormal);
  // -1 means there is nothing at that path, so it must stay distinct from the attribute values.
  EXPECT_EQ(FileAttributes(Path("absent")), -1);
  EXPECT_TRUE(FileExists(Path("file")));
  EXPECT_FALSE(FileExists(Path("absent")));

  EXPECT_TRUE(CreateFolder(Path("sub")));
  EXPECT_TRUE(CreateFolder(Path("sub")));   // already there
  EXPECT_FALSE(CreateFolder(Path("file"))); // a file of that name is no folder
  EXPECT_FALSE(CreateFolder(Path("a/b")));  // one level only

  // The current folder belongs to the whole process. It is put back before TearDown deletes "sub",
  // or later tests would run in a folder that no longer exists.
  const std::string before = CurrentFolder();
  ASSERT_TRUE(SetCurrentFolder(Path("sub")));
  // CurrentFolder gives the path with symbolic links resolved, so the expected path is resolved
  // too, in case /tmp is a link. realpath allocates the result here, hence the free.
  char* real = realpath(Path("sub").c_str(), nullptr);
  EXPECT_EQ(CurrentFolder(), real);
  free(real);
  EXPECT_TRUE(SetCurrentFolder(before));
  EXPECT_FALSE(SetCurrentFolder(Path("absent")));
}

TEST(PlatformFile, ExecutableFolderHoldsTheRunningProgram) {
  const std::string folder = ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  // No slash at the end, so callers add their own before a file name, as the next check does.
  EXPECT_NE(folder.back(), '/');
  // Tied to the name of the test program: renaming the build target means changing it here as
  // well.
  EXPECT_EQ(FileAttributes(folder + "/torvid_unit_tests"), kAttributeNormal);
}

TEST(PlatformFile, SystemMessageGivesTheTextOrNothing) {
  EXPECT_EQ(SystemMessage(FileNotFoundCode()), std::string(strerror(ENOENT)));
  // A code the system does not know gives an empty text, not the "Unknown error" wording that
  // strerror would return.
  EXPECT_EQ(SystemMessage(987654), "");
  SetLastSystemError(EACCES);
  EXPECT_EQ(LastSystemError(), EACCES);
}

TEST_F(PlatformFileFolder, SendFileToSocketStartsAtThePositionAndAdvancesIt) {
  std::string content;
  // The letters repeat every 26 bytes, so a piece sent from a slightly wrong position would not
  // match.
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('A' + i % 26));
  Put("body", content);
  FileOpenRequest r;
  r.read = true;
  const FileHandle f = OpenFile(Path("body"), r);
  ASSERT_NE(f, kInvalidFile);
  // Reading 10 bytes first moves the position, so the send has to start in the middle of the file
  // and not at 0.
  char skip[10];
  ASSERT_EQ(ReadFile(f, skip, sizeof skip), 10);

  torvid_test::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(SendFileToSocket(pair.a(), f, 50), 50);
  // A seek by 0 from the current position only reports it: 10 bytes read and 50 sent make 60.
  EXPECT_EQ(lseek(static_cast<int>(f), 0, SEEK_CUR), 60);
  char received[64];
  EXPECT_EQ(recv(pair.b(), received, sizeof received, 0), 50);
  // Bytes 10 to 59, which begin with "K", show that the send went on where the read had stopped.
  EXPECT_EQ(std::string(received, 50), content.substr(10, 50));

  pair.CloseB();
  // A send that fails outright returns -1, so it cannot be taken for a count of bytes, and the
  // reason is left in LastSystemError.
  EXPECT_EQ(SendFileToSocket(pair.a(), f, 10), -1);  // no SIGPIPE ends the process
  EXPECT_EQ(LastSystemError(), EPIPE);
  CloseFile(f);
}

}  // namespace
