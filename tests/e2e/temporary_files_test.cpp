// Large bodies end to end: a request body or a program's output too large for memory goes
// through a temporary file in the server's temporary folder, arrives byte for byte with
// its length, and leaves no file behind; a temporary folder that cannot be used fails the
// request with 500 and one error-log line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Larger than what the server holds in memory (1 MiB), so that each goes through a file.
constexpr std::size_t kLarge = 3 * 1024 * 1024 + 4321;

// Bytes of every value, in an order no shift of a block would keep.
std::string Patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7919) % 256);
  return bytes;
}

std::string PostHead(const std::string& target, const std::string& framing) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n\r\n";
}

std::string PostWithLength(const std::string& target, const std::string& body) {
  return PostHead(target, "Content-Length: " + std::to_string(body.size())) + body;
}

std::string PostChunked(const std::string& target, const std::string& body) {
  std::string raw = PostHead(target, "Transfer-Encoding: chunked");
  constexpr std::size_t kChunk = 100000;
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::string piece = body.substr(at, kChunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    raw += size + piece + "\r\n";
  }
  return raw + "0\r\n\r\n";
}

// The server's temporary files: on POSIX those of the folder TMPDIR names, every entry;
// under wine, whose registry names the temporary folder (an environment cannot move it),
// the files of the prefix's temporary folders whose names the server's files take.
std::size_t TemporaryFilesIn(const std::string& folder) {
  std::size_t count = 0;
  if (!WindowsServer()) {
    for (const auto& entry : fs::directory_iterator(folder)) count += entry.exists() ? 1 : 0;
    return count;
  }
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr || !fs::is_directory(std::string(prefix) + "/drive_c/users")) return 0;
  for (const auto& user : fs::directory_iterator(std::string(prefix) + "/drive_c/users"))
    for (const char* below : {"/AppData/Local/Temp", "/Temp"}) {
      const fs::path temp = user.path().string() + below;
      if (!fs::is_directory(temp)) continue;
      for (const auto& entry : fs::directory_iterator(temp))
        count += entry.path().filename().string().rfind("tvd", 0) == 0 ? 1 : 0;
    }
  return count;
}

// A site whose server makes its temporary files in a folder of the test's own.
class LargeBodySite {
 public:
  explicit LargeBodySite(const std::string& temporary = "", std::vector<std::string> env = {})
      : root(dir / "www"), logs(dir / "logs"), temp(temporary.empty() ? dir / "tmp" : temporary) {
    fs::create_directories(root + "/cgi");
    fs::create_directories(dir / "tmp");
    fs::copy_file(CgiProbe(), root + "/cgi/probe.exe");
    dir.Write("www/page.html", "<p>page</p>\n");
    ServerArgs args;
    args.root = root;
    args.logs = logs;
    args.extraEnv = env;
    args.extraEnv.push_back("TMPDIR=" + temp);
    server = std::make_unique<TestServer>(args);
  }
  int port() const { return server->port(); }
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> lines;
    const std::string log = ReadFile(logs + "/error_log");
    for (std::size_t at = 0; at < log.size();) {
      std::size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      lines.push_back(log.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  // Whether no temporary file is left, waited for a little: the answer may reach the
  // client a moment before the server has closed the file it came from.
  bool TemporaryFolderEmpty() const {
    for (int i = 0; i < 100; ++i) {
      if (TemporaryFilesIn(dir / "tmp") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempDir dir;
  std::string root, logs, temp;
  std::unique_ptr<TestServer> server;
};

TEST(TemporaryFiles, LargeBodiesArriveByteForByteAndLeaveNoFile) {
  LargeBodySite site;
  ASSERT_TRUE(site.server->started());
  const std::string body = Patterned(kLarge);
  struct Case {
    const char* what;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"a body by Content-Length, echoed", PostWithLength("/cgi/probe.exe?echo", body)},
      {"a chunked body, echoed", PostChunked("/cgi/probe.exe?echo", body)},
  };
  for (const Case& c : cases) {
    const HttpResponse answer = Request(site.port(), c.request);
    EXPECT_EQ(answer.status, 200) << c.what;
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(body.size())) << c.what;
    // Compared without printing megabytes on a failure.
    EXPECT_TRUE(answer.body == body) << c.what << ": " << answer.body.size() << " bytes came back";
    EXPECT_TRUE(site.TemporaryFolderEmpty()) << c.what;
  }
  // A program that writes a few MiB before it reads its input: its output goes through a
  // file and out with its length.
  const HttpResponse written =
      Request(site.port(), PostWithLength("/cgi/probe.exe?sizes%205000000", std::string(2000, 'i')));
  EXPECT_EQ(written.status, 200);
  EXPECT_EQ(written.Header("Content-Length"), std::to_string(5000000 + 6));
  ASSERT_EQ(written.body.size(), 5000000u + 6);
  EXPECT_EQ(written.body.substr(0, 52), "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(written.body.substr(5000000), "\n2000\n");
  EXPECT_TRUE(site.TemporaryFolderEmpty());
}

// A page reads no body: a large one is read and dropped, and the connection goes on.
TEST(TemporaryFiles, PageBodyIsReadAndDropped) {
  LargeBodySite site;
  ASSERT_TRUE(site.server->started());
  Client client(site.port());
  ASSERT_TRUE(client.Send(PostHead("/page.html", "Content-Length: " + std::to_string(kLarge) +
                                                     "\r\nConnection: keep-alive") +
                          Patterned(kLarge) + Get("/page.html", "Connection: keep-alive\r\n")));
  const HttpResponse post = client.ReadResponse();
  const HttpResponse next = client.ReadResponse();
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "<p>page</p>\n");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "<p>page</p>\n");
  EXPECT_TRUE(site.TemporaryFolderEmpty());
}

// Output past the limit still fails the run before anything of it is sent, also when most
// of it went to a file.
TEST(TemporaryFiles, OutputLimitStillAnswers500WithNothingSent) {
  LargeBodySite site("", {"TORVID_CGI_OUTPUT_LIMIT=4000000"});
  ASSERT_TRUE(site.server->started());
  const HttpResponse answer = Request(site.port(), Get("/cgi/probe.exe?sizes%205000000"));
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(answer.body.empty()) << answer.body.size() << " bytes came back";
  EXPECT_TRUE(site.TemporaryFolderEmpty());
  const std::vector<std::string> lines = site.ErrorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the program wrote more than 4000000 bytes and was killed"),
            std::string::npos) << lines[0];
}

// A temporary folder that cannot be used fails only the requests that need it: each
// with 500 and one error-log line saying why; what fits in memory is answered as ever.
TEST(TemporaryFiles, UnusableTemporaryFolderAnswers500WithOneErrorLine) {
  SKIP_ON_WINDOWS("wine's registry names the temporary folder; the server's environment cannot move it");
  TempDir elsewhere;
  LargeBodySite site(elsewhere / "missing");
  ASSERT_TRUE(site.server->started());
  EXPECT_EQ(Request(site.port(), PostWithLength("/cgi/probe.exe?echo", "small")).body, "small");

  // Past 1 MiB, with little left to send once the server has refused it.
  const std::string body = Patterned(1024 * 1024 + 200000);
  const HttpResponse input = Request(site.port(), PostWithLength("/cgi/probe.exe?echo", body));
  EXPECT_EQ(input.status, 500);
  EXPECT_TRUE(input.body.empty()) << input.body.size() << " bytes came back";
  std::vector<std::string> lines = site.ErrorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the body of POST /cgi/probe.exe from 127.0.0.1 could not be kept: "
                          "no temporary file could be made in"),
            std::string::npos) << lines[0];

  const HttpResponse output = Request(site.port(), Get("/cgi/probe.exe?sizes%203000000"));
  EXPECT_EQ(output.status, 500);
  EXPECT_TRUE(output.body.empty()) << output.body.size() << " bytes came back";
  lines = site.ErrorLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("the program's output could not be kept: no temporary file could be made in"),
            std::string::npos) << lines[1];
}

}  // namespace
}  // namespace e2e
