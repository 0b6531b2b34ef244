// Logs for operators: the files reopened by name on a reload signal after a rotation moved
// them, and a log folder of "-" that writes to the standard streams.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// logrotate's way: the file is renamed, the server signalled; records made after the
// signal go to a new file of the old name, none of them to the moved file.
TEST(LogRotation, ReloadSignalsReopenTheLogsByName) {
  SKIP_ON_WINDOWS("reload signals");
  for (int signal : {SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(signal);
    Site site;
    site.Put("page.html", "p");
    ASSERT_TRUE(site.Server().started());
    ASSERT_EQ(Request(site.port(), Get("/page.html?before")).status, 200);
    fs::rename(site.logs + "/access_log", site.logs + "/access_log.1");
    fs::rename(site.logs + "/error_log", site.logs + "/error_log.1");
    ASSERT_EQ(kill(site.Server().pid(), signal), 0);
    // The reopening is done on the signal thread: the new file appears within a moment.
    for (int i = 0; i < 200 && !fs::exists(site.logs + "/access_log"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(site.logs + "/error_log"));
    ASSERT_EQ(Request(site.port(), Get("/page.html")).status, 200);
    EXPECT_EQ(Request(site.port(), Get("/missing.gif")).status, 404);
    EXPECT_EQ(Occurrences(site.Log("access_log.1"), ";GET;/page.html;"), 1);
    EXPECT_EQ(Occurrences(site.Log("access_log"), ";GET;/page.html;"), 1);
    EXPECT_EQ(Occurrences(site.Log("error_log"), "missing.gif"), 1);
    EXPECT_EQ(site.Log("error_log.1"), "");
    EXPECT_EQ(site.Server().Stop(), 0);
  }
}

// "-": access records and the data block on standard output, error lines on standard
// error, each line ended by LF alone; no folder named "-" is made.
TEST(LogRotation, ADashFolderWritesToTheStandardStreams) {
  Site site;
  site.Put("page.html", "p");
  TempDir work;
  ServerArgs args;
  args.root = site.root;
  args.logs = "-";
  args.folder = work.path();
  TestServer server(args);
  ASSERT_TRUE(server.started());
  ASSERT_EQ(Request(server.port(), Get("/page.html", "User-Agent: UA\r\n")).status, 200);
  EXPECT_EQ(Request(server.port(), Get("/missing.gif")).status, 404);
  ASSERT_EQ(server.Stop(), 0);
  const std::string out = server.StandardOutput();
  const std::string err = server.StandardError();
  EXPECT_NE(out.find(";127.0.0.1;GET;/page.html;UA;200;1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n[Request]\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(Occurrences(err, "missing.gif failed for 127.0.0.1, reason: "), 1) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  EXPECT_EQ(err.find("GET;/page.html"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(work / "-"));
}

}  // namespace
}  // namespace e2e
