// Byte ranges end to end: 206 with Content-Range and exactly the bytes asked for (from the
// sender's in-buffer path and from its file-to-socket path), 416, If-Range, HEAD, several
// ranges, headers that are ignored, the access log, and resuming downloads with curl and
// wget.
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::int64_t kClipTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kClipDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// Bytes that differ from offset to offset, so a body from the wrong place never matches.
std::string Noise(std::size_t size, std::uint32_t seed) {
  std::minstd_rand generator(seed);
  std::string bytes;
  bytes.reserve(size);
  while (bytes.size() < size) bytes.push_back(static_cast<char>(generator() >> 7));
  return bytes;
}

class Ranges : public ::testing::Test {
 protected:
  void SetUp() override {
    // 300000 bytes go out file to socket; 1000 bytes travel in one send with the head.
    clip_ = Noise(300000, 11);
    small_ = Noise(1000, 12);
    ASSERT_TRUE(SetModificationTime(site.Put("clip.bin", clip_), kClipTime));
    ASSERT_TRUE(SetModificationTime(site.Put("small.gif", small_), kClipTime));
    ASSERT_TRUE(SetModificationTime(site.Put("page.html", "<p>0123456789</p>"), kClipTime));
    ASSERT_TRUE(site.Server().started());
  }
  void RunTableOfRequests();
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(site.port()) + path;
  }
  Site site;
  std::string clip_, small_;
};

struct RangeCase {
  const char* what;
  const char* path;
  std::string headers;  // extra request lines
  int status;
  std::string contentRange;  // "" when none is expected
  std::size_t first, length;  // of the file, for the expected body
};

// Each request shares its connection with the next one: a body longer or shorter than its
// Content-Length would spoil the response after it.
void Ranges::RunTableOfRequests() {
  const std::string clipSize = std::to_string(clip_.size());
  const RangeCase cases[] = {
      {"first-last", "/clip.bin", "Range: bytes=0-99\r\n", 206, "bytes 0-99/" + clipSize, 0, 100},
      {"first-last inside", "/clip.bin", "Range: bytes=70000-200000\r\n", 206,
       "bytes 70000-200000/" + clipSize, 70000, 130001},
      {"first-", "/clip.bin", "Range: bytes=123457-\r\n", 206,
       "bytes 123457-299999/" + clipSize, 123457, 300000 - 123457},
      {"-suffix", "/clip.bin", "Range: bytes=-500\r\n", 206, "bytes 299500-299999/" + clipSize,
       299500, 500},
      {"last byte past the end", "/clip.bin", "Range: bytes=299990-999999\r\n", 206,
       "bytes 299990-299999/" + clipSize, 299990, 10},
      {"several ranges: one that holds them", "/clip.bin", "Range: bytes=100-199, 5-9,-10\r\n",
       206, "bytes 5-299999/" + clipSize, 5, 300000 - 5},
      {"unsatisfiable range among good ones", "/clip.bin", "Range: bytes=400000-,10-19\r\n", 206,
       "bytes 10-19/" + clipSize, 10, 10},
      {"in-buffer path", "/small.gif", "Range: bytes=2-5\r\n", 206, "bytes 2-5/1000", 2, 4},
      {"in-buffer suffix", "/small.gif", "Range: bytes=-3\r\n", 206, "bytes 997-999/1000", 997, 3},
      {"a page without Last-Modified", "/page.html", "Range: bytes=3-12\r\n", 206, "bytes 3-12/17",
       3, 10},
      {"If-Range equal to Last-Modified", "/clip.bin",
       "Range: bytes=10-19\r\nIf-Range: " + kClipDate + "\r\n", 206, "bytes 10-19/" + clipSize, 10,
       10},
      {"If-Range another date", "/clip.bin",
       "Range: bytes=10-19\r\nIf-Range: Tue, 14 Nov 2023 22:13:21 GMT\r\n", 200, "", 0, 300000},
      {"If-Range an entity tag", "/small.gif", "Range: bytes=10-19\r\nIf-Range: \"v1\"\r\n", 200, "",
       0, 1000},
      {"If-Range on a page, which has no date", "/page.html",
       "Range: bytes=3-12\r\nIf-Range: " + kClipDate + "\r\n", 200, "", 0, 17},
      {"malformed", "/small.gif", "Range: bytes=9-2\r\n", 200, "", 0, 1000},
      {"malformed list", "/small.gif", "Range: bytes=0-1,x\r\n", 200, "", 0, 1000},
      {"another unit", "/small.gif", "Range: lines=0-1\r\n", 200, "", 0, 1000},
      {"no unit", "/small.gif", "Range: 0-1\r\n", 200, "", 0, 1000},
  };
  Client c(site.port());
  for (const RangeCase& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.Send(Get(k.path, "Connection: keep-alive\r\n" + k.headers)));
    const HttpResponse r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.Header("Content-Range"), k.contentRange);
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.Header("Connection"), "Keep-Alive");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(k.length));
    const std::string& file = std::string(k.path) == "/clip.bin"    ? clip_
                              : std::string(k.path) == "/small.gif" ? small_
                                                                    : "<p>0123456789</p>";
    EXPECT_TRUE(r.body == file.substr(k.first, k.length))
        << "body of " << r.body.size() << " bytes differs from bytes " << k.first << "+" << k.length;
  }
}

TEST_F(Ranges, TableOfRequestsOnOneConnection) { RunTableOfRequests(); }

// Files unchanged for a while are answered from memory: the same ranges come from there.
TEST_F(Ranges, TableOfRequestsOnFilesHeldInMemory) {
  WaitUntilFilesAreSettled();
  RunTableOfRequests();
}

// 416 names the size, sends nothing of the file and closes like every refusal; an empty
// file has no byte a range could name and goes out whole.
TEST_F(Ranges, StartPastTheEndIsNotSatisfiable) {
  site.Put("empty.bin", "");
  for (const char* range : {"bytes=300000-", "bytes=300000-300010", "bytes=999999-,300001-", "bytes=-0"}) {
    SCOPED_TRACE(range);
    Client c(site.port());
    ASSERT_TRUE(c.Send(Get("/clip.bin", "Connection: keep-alive\r\nRange: " + std::string(range) + "\r\n")));
    const HttpResponse r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 416 Requested range not satisfiable");
    EXPECT_EQ(r.Header("Content-Range"), "bytes */300000");
    EXPECT_EQ(r.Header("Content-Length"), "0");
    EXPECT_FALSE(r.HasHeader("Last-Modified"));
    EXPECT_EQ(c.ReadAll(), "");
    EXPECT_TRUE(c.PeerEnded());
  }
  const HttpResponse empty = Request(site.port(), Get("/empty.bin", "Range: bytes=0-\r\n"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Length"), "0");
}

// HEAD answers as GET would, without the body; the connection goes on.
TEST_F(Ranges, HeadGetsTheHeadOfTheRange) {
  Client c(site.port());
  const std::string range = "Connection: keep-alive\r\nRange: bytes=1000-1999\r\n";
  ASSERT_TRUE(c.Send(Get("/clip.bin", range)));
  const HttpResponse get = c.ReadResponse();
  ASSERT_TRUE(c.Send("HEAD /clip.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + range + "\r\n"));
  const HttpResponse head = c.ReadResponse(true);
  ASSERT_TRUE(get.ok && head.ok);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.Header("Content-Range"), "bytes 1000-1999/300000");
  EXPECT_EQ(head.Header("Content-Length"), "1000");
  EXPECT_EQ(head.headers, get.headers);
  // Nothing of a body came after the head: the next answer follows at once.
  ASSERT_TRUE(c.Send(Get("/small.gif", "Connection: keep-alive\r\nRange: bytes=0-0\r\n")));
  const HttpResponse next = c.ReadResponse();
  EXPECT_EQ(next.status, 206);
  EXPECT_TRUE(next.body == small_.substr(0, 1));
}

// An unchanged file is still answered 304, whatever range is asked for; a POST has no ranges.
TEST_F(Ranges, NotModifiedAndPostKeepTheirAnswers) {
  const HttpResponse same = Request(
      site.port(), Get("/clip.bin", "If-Modified-Since: " + kClipDate + "\r\nRange: bytes=0-9\r\n"));
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  const HttpResponse post = Request(site.port(),
                                    "POST /small.gif HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\n"
                                    "Content-Length: 1\r\n\r\nx");
  EXPECT_EQ(post.status, 200);
  EXPECT_TRUE(post.body == small_);
}

// A program that redirects to a file of the site: its cookie goes with the range answer,
// and with the refusal too.
TEST_F(Ranges, AProgramsCookiesStayWithRangeAnswers) {
  PutPrintfProgram(site.dir / "www/cgi/to.sh", "Set-Cookie: seen=1\\r\\nLocation: /small.gif\\r\\n\\r\\n");
  const HttpResponse part = Request(site.port(), Get("/cgi/to.sh/x.exe", "Range: bytes=0-9\r\n"));
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == small_.substr(0, 10));
  EXPECT_EQ(part.Header("Set-Cookie"), "seen=1");
  const HttpResponse refused = Request(site.port(), Get("/cgi/to.sh/x.exe", "Range: bytes=5000-\r\n"));
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(refused.Header("Content-Range"), "bytes */1000");
  EXPECT_EQ(refused.Header("Set-Cookie"), "seen=1");
}

TEST_F(Ranges, AccessLogRecordsThePartialStatusAndItsLength) {
  EXPECT_EQ(Request(site.port(), Get("/page.html", "Range: bytes=-4\r\n")).status, 206);
  EXPECT_EQ(Request(site.port(), Get("/page.html", "Range: bytes=17-\r\n")).status, 416);
  const std::string log = site.Log("access_log");
  EXPECT_NE(log.find(";GET;/page.html;;206;4\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(";GET;/page.html;;416;-\r\n"), std::string::npos) << log;
}

TEST_F(Ranges, CurlResumesAndFetchesRanges) {
  // A download cut after 123457 bytes is finished by "curl -C -", byte-exact.
  const std::string out = site.dir / "clip.part";
  site.dir.Write("clip.part", clip_.substr(0, 123457));
  ProcessResult resume = Curl({"-sS", "-C", "-", "-o", out, "--write-out", "%{http_code}", Url("/clip.bin")});
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_EQ(resume.out, "206");
  EXPECT_TRUE(ReadFile(out) == clip_) << "resumed file differs";
  // Resuming a download that is already whole asks for nothing: curl takes the 416 as done.
  ProcessResult again = Curl({"-sS", "-C", "-", "-o", out, Url("/clip.bin")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(ReadFile(out) == clip_);

  ProcessResult part = Curl({"-sS", "-r", "250000-250099", Url("/clip.bin")});
  EXPECT_EQ(part.status, 0) << part.err;
  EXPECT_TRUE(part.out == clip_.substr(250000, 100));
}

TEST_F(Ranges, WgetContinuesACutDownload) {
  if (!fs::exists("/usr/bin/wget")) GTEST_SKIP() << "wget is not installed";
  TempDir folder;
  folder.Write("clip.bin", clip_.substr(0, 200001));
  ProcessResult wget = RunProgram({"/usr/bin/wget", "-nv", "--server-response", "-c", Url("/clip.bin")},
                                  std::chrono::seconds(30), "", {}, folder.path());
  EXPECT_EQ(wget.status, 0) << wget.err;
  // A whole new download would end with the same bytes: the status shows it continued.
  EXPECT_NE(wget.err.find("HTTP/1.1 206 Partial Content"), std::string::npos) << wget.err;
  EXPECT_TRUE(ReadFile(folder / "clip.bin") == clip_) << "continued file differs";
}

}  // namespace
}  // namespace e2e
