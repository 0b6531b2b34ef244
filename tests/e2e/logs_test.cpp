// Log files end to end: the access record of page requests (and only those), the error
// line of a file that cannot be opened, control bytes written escaped, the connection
// count field, and logs that are appended to across restarts.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The records of a log: every one must end in CR LF.
std::vector<std::string> Records(const std::string& log) {
  std::vector<std::string> records;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a record without its CR LF: " << log.substr(at);
      break;
    }
    records.push_back(log.substr(at, end - at));
    at = end + 2;
  }
  return records;
}

// Splits "Y-M-DD hh:mm:ss" off the front of a record, checks that it names the local time
// within the window, and gives the rest of the record after the separator that follows.
std::string AfterTimeStamp(const std::string& record, std::int64_t before, std::int64_t after) {
  static const std::regex stamp("(\\d{4})-([1-9]|1[0-2])-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2})");
  std::smatch m;
  if (!std::regex_search(record, m, stamp, std::regex_constants::match_continuous)) {
    ADD_FAILURE() << "no time stamp: " << record;
    return "";
  }
  std::tm parts{};
  parts.tm_year = std::stoi(m[1]) - 1900;
  parts.tm_mon = std::stoi(m[2]) - 1;
  parts.tm_mday = std::stoi(m[3]);
  parts.tm_hour = std::stoi(m[4]);
  parts.tm_min = std::stoi(m[5]);
  parts.tm_sec = std::stoi(m[6]);
  parts.tm_isdst = -1;
  std::int64_t t = static_cast<std::int64_t>(std::mktime(&parts));
  EXPECT_TRUE(t >= before - 1 && t <= after + 1) << "time stamp " << m[0] << " is not now";
  return record.substr(static_cast<size_t>(m.length(0)) + 1);
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

TEST(Logs, AccessRecordsOfPageRequestsOnly) {
  Site site;
  site.Put("index.html", "0123456789");
  site.Put("page.htm", "page");
  site.Put("a b.html", "blank");
  site.Put("b.html", "b");
  site.Put("index.HTM", "upper");
  site.Put("index.htmlx", "longer");
  site.Put("pic.gif", "gif");
  ASSERT_TRUE(site.Server().started());
  std::int64_t before = Now();

  struct Case {
    std::string raw;
    const char* record;  // after the time stamp; nullptr: not logged
  };
  const Case cases[] = {
      {Get("/index.html", "User-Agent: Agent/1.0\r\nReferer: http://127.0.0.1/from.html\r\n"),
       "1;127.0.0.1;GET;/index.html;Agent/1.0;200;10"},
      {"HEAD /index.html HTTP/1.1\r\n\r\n", "1;127.0.0.1;HEAD;/index.html;;200;10"},
      {"POST /page.htm HTTP/1.1\r\nUser-Agent: a;b c\r\nContent-Length: 3\r\n\r\nx=1",
       "1;127.0.0.1;POST;/page.htm;a;b c;200;4"},
      {Get("/missing.html", "User-Agent: M\r\n"), "1;127.0.0.1;GET;/missing.html;M;404;-"},
      {Get("/a%20b.html"), "1;127.0.0.1;GET;/a b.html;;200;5"},
      {Get("/index.html?x=1;y"), "1;127.0.0.1;GET;/index.html;;200;10"},
      {Get("/a/../b.html"), "1;127.0.0.1;GET;/a/../b.html;;403;-"},
      {Get("/pic.gif"), nullptr},
      {Get("/missing.gif"), nullptr},
      {Get("/index.HTM"), nullptr},
      {Get("/index.htmlx"), nullptr},
      {Get("/"), nullptr},
      {Get("/docs"), nullptr},
      {Get("/index.html/"), nullptr},
  };
  std::vector<std::string> expected;
  int connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    ++connections;
    HttpResponse r = Request(site.port(), c.raw);
    ASSERT_TRUE(r.ok);
    if (c.record) expected.push_back(c.record);
    // Written before the response is sent: the log is complete when the answer is here.
    std::vector<std::string> records = Records(site.Log("access_log"));
    ASSERT_EQ(records.size(), expected.size());
    // The open-connection count is a momentary value: earlier connections' threads may
    // still be ending (closing gently after their answer). It counts this connection and
    // at most the earlier ones; it is checked exactly in ConnectionCountField.
    std::string rest = AfterTimeStamp(records.back(), before, Now());
    const int open = std::atoi(rest.c_str());
    EXPECT_GE(open, 1) << rest;
    EXPECT_LE(open, connections) << rest;
    EXPECT_EQ(rest.substr(rest.find(';')), std::string(expected.back()).substr(1));
  }
  // Agent and referer logs are kept open but receive no records.
  EXPECT_EQ(site.Log("agent_log"), "");
  EXPECT_EQ(site.Log("referer_log"), "");
}

TEST(Logs, ErrorLineForAFileThatCannotBeOpened) {
  Site site;
  fs::create_directories(site.root + "/folder.d");
  ASSERT_TRUE(site.Server().started());
  std::int64_t before = Now();
  EXPECT_EQ(Request(site.port(), Get("/missing.gif")).status, 404);
  EXPECT_EQ(Request(site.port(), Get("/folder.d")).status, 404);
  std::vector<std::string> lines = Records(site.Log("error_log"));
  ASSERT_EQ(lines.size(), 2u) << site.Log("error_log");
  // The reason is the system's sentence: its wording is the platform's own.
  const std::string missing = AfterTimeStamp(lines[0], before, Now());
  const std::string missingPrefix =
      "access to " + ServerPath(site.root, "/missing.gif") + " failed for 127.0.0.1, reason: ";
  if (WindowsServer()) {
    EXPECT_EQ(missing.rfind(missingPrefix, 0), 0u) << missing;
    EXPECT_GT(missing.size(), missingPrefix.size()) << "no reason given";
  } else {
    EXPECT_EQ(missing, missingPrefix + "No such file or directory");
  }
  std::string folder = AfterTimeStamp(lines[1], before, Now());
  const std::string prefix =
      "access to " + ServerPath(site.root, "/folder.d") + " failed for 127.0.0.1, reason: ";
  EXPECT_EQ(folder.rfind(prefix, 0), 0u) << folder;
  EXPECT_GT(folder.size(), prefix.size()) << "no reason given";
  EXPECT_NE(folder.back(), '.');
  EXPECT_NE(folder.back(), ' ');
  EXPECT_EQ(site.Log("access_log"), "");  // neither path names a page
}

// No request can forge a log line: control bytes of logged fields become \xHH, so the log
// holds CR and LF only as record ends.
TEST(Logs, ControlBytesAreEscaped) {
  Site site;
  site.Put("index.html", "i");
  ASSERT_TRUE(site.Server().started());
  std::int64_t before = Now();
  // HTAB is the one control byte a header value may hold; it is logged escaped.
  HttpResponse r = Request(site.port(), Get("/index.html", "User-Agent: c\td\xb9\xa4\r\n"));
  ASSERT_EQ(r.status, 200);
  // Any other control byte in a header line, a lone CR or LF included, refuses the request.
  const std::string agent("a\x01" "b\x7f" "c\td\x00" "e\x1b[0m\xb9\xa4", 15);
  for (const std::string& refused : {agent, std::string("x\ry\nz;200;1")})
    EXPECT_EQ(Request(site.port(), Get("/index.html", "User-Agent: " + refused + "\r\n")).status,
              400);
  // Requests whose decoded path holds control bytes are refused; if they are logged at
  // all, the path is escaped too.
  for (const char* target : {"/x%0d%0a2024-1-01%2000:00:00%3B1%3B6.6.6.6%3BGET%3B/forged.html",
                             "/%00.html", "/a%1b.html", "/a%7f.html"})
    EXPECT_EQ(Request(site.port(), Get(target)).status, 400) << target;

  std::string log = site.Log("access_log");
  std::vector<std::string> records = Records(log);
  ASSERT_GE(records.size(), 1u);
  std::string first = AfterTimeStamp(records[0], before, Now());
  std::regex escaped("1;127\\.0\\.0\\.1;GET;/index\\.html;c\\\\x09d\xb9\xa4;200;1");
  EXPECT_TRUE(std::regex_match(first, escaped)) << first;
  for (size_t i = 0; i < log.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(log[i]);
    bool lineEnd = (c == '\r' && i + 1 < log.size() && log[i + 1] == '\n') ||
                   (c == '\n' && i > 0 && log[i - 1] == '\r');
    if (!lineEnd) {
      EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "raw control byte at " << i;
    }
  }
  for (const std::string& record : records)
    EXPECT_EQ(record.find("6.6.6.6;GET;/forged.html;"), std::string::npos) << record;
}

// "Y-M-DD hh:mm:ss" of a time value shifted by an offset, as a server in that zone writes it.
std::string StampAt(std::int64_t t, std::int64_t offsetSeconds) {
  time_t shifted = static_cast<time_t>(t + offsetSeconds);
  std::tm parts{};
  gmtime_r(&shifted, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%d-%d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// Log time stamps are the server's local time, HTTP dates stay GMT: a server in a zone
// eight hours east of UTC (a fixed-offset zone, no daylight saving).
TEST(Logs, TimeStampsInLocalTime) {
  Site site;
  site.Put("index.html", "i");
  site.Put("pic.gif", "g");
  ServerArgs args;
  args.root = site.root;
  args.logs = site.logs;
  args.extraEnv = {"TZ=XYZ-8"};
  std::int64_t before = Now();
  TestServer server(args);
  ASSERT_TRUE(server.started());
  HttpResponse page = Request(server.port(), Get("/index.html"));
  HttpResponse gif = Request(server.port(), Get("/pic.gif"));
  std::int64_t after = Now();
  ASSERT_EQ(page.status, 200);

  auto stampedNow = [&](const std::string& text, std::int64_t offset) {
    for (std::int64_t t = before - 1; t <= after + 1; ++t)
      if (text.rfind(StampAt(t, offset), 0) == 0) return true;
    return false;
  };
  std::vector<std::string> records = Records(site.Log("access_log"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(stampedNow(records[0], 8 * 3600)) << records[0];
  std::string data = site.Log("data_log");
  EXPECT_TRUE(stampedNow(data, 8 * 3600)) << data;
  EXPECT_EQ(gif.Header("Date"), CurrentDate(gif));  // in GMT, whatever the zone
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Logs, ConnectionCountField) {
  Site site;
  site.Put("index.html", "i");
  ASSERT_TRUE(site.Server().started());
  std::int64_t before = Now();
  Client held(site.port());
  ASSERT_TRUE(held.Send(Get("/index.html", "Connection: keep-alive\r\n")));
  ASSERT_EQ(held.ReadResponse().status, 200);
  // The held connection is open while the second one asks.
  HttpResponse r = Request(site.port(), Get("/index.html"));
  ASSERT_EQ(r.status, 200);
  // The first connection of the server counts 1; the second, with the first still open,
  // counts 2 (no other connection can be ending meanwhile).
  std::vector<std::string> records = Records(site.Log("access_log"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(AfterTimeStamp(records[0], before, Now()), "1;127.0.0.1;GET;/index.html;;200;1");
  EXPECT_EQ(AfterTimeStamp(records[1], before, Now()), "2;127.0.0.1;GET;/index.html;;200;1");
}

// A client that asked for the close and left nothing unread is let go as soon as its
// answer is out: it no longer counts while it keeps its end open. (A server that waited
// for the client's end, up to two seconds, would count it for all that time.)
TEST(Logs, AConnectionThatAskedForTheCloseEndsAtOnce) {
  Site site;
  site.Put("index.html", "i");
  ASSERT_TRUE(site.Server().started());
  Client closing(site.port());
  ASSERT_TRUE(closing.Send(Get("/index.html", "Connection: close\r\n")));
  ASSERT_EQ(closing.ReadResponse().status, 200);
  ASSERT_TRUE(closing.PeerClosed());  // the client keeps its own end open from here on
  // The closed connection leaves the count a moment after its end was sent.
  std::string counted;
  for (int attempt = 0; attempt < 10 && counted != "1"; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t before = Now();
    ASSERT_EQ(Request(site.port(), Get("/index.html")).status, 200);
    const std::vector<std::string> records = Records(site.Log("access_log"));
    ASSERT_FALSE(records.empty());
    const std::string rest = AfterTimeStamp(records.back(), before, Now());
    counted = rest.substr(0, rest.find(';'));
  }
  EXPECT_EQ(counted, "1") << "the connection that asked for the close is still counted";
}

// Logs are appended to, never truncated: a restart over the same log folder keeps every
// record and adds a second start-up block. A keep-alive connection that the client
// closes between requests adds nothing.
// The logs of a running server may be read by others (on Windows: a reader that lets
// writers go on, as the system's copy does), and a second server started on the same log
// folder fails on the port, not on a log.
TEST(Logs, ReadWhileServingAndSharedWithASecondServer) {
  Site site;
  site.Put("index.html", "page");
  ASSERT_TRUE(site.Server().started());
  ASSERT_EQ(Request(site.port(), Get("/index.html")).status, 200);
  const std::string record = ";GET;/index.html;";
  if (WindowsServer()) {
    const auto windowsPath = [](std::string path) {
      std::replace(path.begin(), path.end(), '/', '\\');
      return "Z:" + path;
    };
    const ProcessResult copy =
        RunProgram({"wine", "cmd", "/c", "copy", windowsPath(site.logs + "/access_log"),
                    windowsPath(site.dir / "copied_log")});
    EXPECT_EQ(copy.status, 0) << copy.out << copy.err;
    EXPECT_NE(ReadFile(site.dir / "copied_log").find(record), std::string::npos) << copy.out;
  } else {
    EXPECT_NE(site.Log("access_log").find(record), std::string::npos);
  }
  const ProcessResult second =
      RunServer({site.root, std::to_string(site.port()), "127.0.0.1", site.logs});
  ASSERT_FALSE(second.timedOut) << "the second server is listening too";
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Failed to bind the socket"), std::string::npos) << second.err;
  // The first server goes on serving and logging.
  ASSERT_EQ(Request(site.port(), Get("/index.html")).body, "page");
  const std::string log = site.Log("access_log");
  EXPECT_NE(log.find(record, log.find(record) + 1), std::string::npos) << log;
}

TEST(Logs, AppendedAcrossRestarts) {
  Site site;
  site.Put("index.html", "i");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ServerArgs args;
    args.root = site.root;
    args.logs = site.logs;
    TestServer server(args);
    ASSERT_TRUE(server.started());
    {
      Client c(server.port());
      ASSERT_TRUE(c.Send(Get("/index.html", "Connection: keep-alive\r\n")));
      ASSERT_EQ(c.ReadResponse().status, 200);
    }  // closed by the client
    EXPECT_EQ(Request(server.port(), Get("/missing.gif")).status, 404);
    EXPECT_EQ(server.Stop(), 0);  // waits for the connection threads
    EXPECT_EQ(Records(site.Log("access_log")).size(), 1u + round);
    EXPECT_EQ(Records(site.Log("error_log")).size(), 1u + round);
    std::string data = site.Log("data_log");
    size_t blocks = 0;
    for (size_t at = data.find("[Start Param]"); at != std::string::npos;
         at = data.find("[Start Param]", at + 1))
      ++blocks;
    EXPECT_EQ(blocks, 1u + round);
    EXPECT_EQ(Records(data).size(), 5u * (1 + round));
  }
}

}  // namespace
}  // namespace e2e
