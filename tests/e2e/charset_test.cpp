// The charset that text/html answers are labelled with: gb2312 by default, the one
// TORVID_HTML_CHARSET names, a refused name, and the sample site against the run command.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A site with pages, a text file and a CGI script with its own type, served with the
// environment given.
struct CharsetSite {
  explicit CharsetSite(const std::vector<std::string>& env) {
    dir.Write("www/page.html", "<p>page</p>");
    dir.Write("www/old.htm", "<p>old</p>");
    dir.Write("www/notes.txt", "notes");
    PutPrintfProgram(dir / "www/cgi/own.sh", "Content-Type: text/html; charset=koi8-r\\r\\n\\r\\nx");
    args.root = dir / "www";
    args.logs = dir / "logs";
    args.extraEnv = env;
    server = std::make_unique<TestServer>(args);
  }
  std::string TypeOf(const std::string& target) {
    return Request(server->port(), Get(target)).Header("Content-Type");
  }
  TempDir dir;
  ServerArgs args;
  std::unique_ptr<TestServer> server;
};

TEST(Charset, PagesAndErrorRepliesCarryTheLabel) {
  struct Case {
    std::vector<std::string> env;
    std::string label;
  };
  const Case cases[] = {
      {{}, "text/html;charset=gb2312"},
      {{"TORVID_HTML_CHARSET="}, "text/html;charset=gb2312"},  // empty counts as unset
      {{"TORVID_HTML_CHARSET=utf-8"}, "text/html;charset=utf-8"},
      {{"TORVID_HTML_CHARSET=ISO-8859-1"}, "text/html;charset=ISO-8859-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "no variable" : c.env[0]);
    CharsetSite site(c.env);
    ASSERT_TRUE(site.server->started());
    EXPECT_EQ(site.TypeOf("/page.html"), c.label);
    EXPECT_EQ(site.TypeOf("/old.htm"), c.label);
    EXPECT_EQ(site.TypeOf("/missing.html"), c.label) << "an error reply is a page too";
    EXPECT_EQ(site.TypeOf("/a/../b.html"), c.label);
    // Other files, and a program's own type, are not the server's pages.
    EXPECT_EQ(site.TypeOf("/notes.txt"), "text/plain");
    EXPECT_EQ(site.TypeOf("/cgi/own.sh/x.exe"), "text/html; charset=koi8-r");
    EXPECT_EQ(site.server->Stop(), 0);
    EXPECT_EQ(site.server->StandardError(), "");
  }
}

// A name that is not a token is refused in one line on standard error, and gb2312 stays;
// a line break in it can neither split that line nor reach a response head.
TEST(Charset, ANameThatIsNotATokenIsRefused) {
  for (const char* value : {"utf 8", "utf-8;x=1", "utf-8\r\nX-Injected: 1"}) {
    SCOPED_TRACE(value);
    CharsetSite site({std::string("TORVID_HTML_CHARSET=") + value});
    ASSERT_TRUE(site.server->started());
    const HttpResponse page = Request(site.server->port(), Get("/page.html"));
    EXPECT_EQ(page.Header("Content-Type"), "text/html;charset=gb2312");
    EXPECT_FALSE(page.HasHeader("X-Injected"));
    EXPECT_EQ(site.server->Stop(), 0);
    const std::string err = site.server->StandardError();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    EXPECT_NE(err.find("TORVID_HTML_CHARSET"), std::string::npos) << err;
    EXPECT_NE(err.find("gb2312"), std::string::npos) << err;
  }
}

// The run command serves the sample site with a label, and every page of the site declares
// the same charset in its meta element: a browser then reads them as they were written.
TEST(Charset, SampleSitePagesAgreeWithTheRunCommand) {
  const std::string run = ReadFile(SourceDir() + "/scripts/run.sh");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run, m, std::regex(R"(TORVID_HTML_CHARSET:-([A-Za-z0-9_.-]+)\})")))
      << "scripts/run.sh sets no TORVID_HTML_CHARSET";
  const std::string charset = m[1];
  TempDir logs;
  ServerArgs args;
  args.root = SourceDir() + "/models";
  args.logs = logs.path();
  args.extraEnv = {"TORVID_HTML_CHARSET=" + charset};
  TestServer server(args);
  ASSERT_TRUE(server.started());
  int pages = 0;
  for (const auto& entry : fs::recursive_directory_iterator(SourceDir() + "/models")) {
    if (entry.path().extension() != ".html") continue;
    ++pages;
    const std::string path = "/" + fs::relative(entry.path(), SourceDir() + "/models").string();
    SCOPED_TRACE(path);
    const HttpResponse r = Request(server.port(), Get(path));
    EXPECT_EQ(r.Header("Content-Type"), "text/html;charset=" + charset);
    EXPECT_NE(r.body.find("<meta charset=\"" + charset + "\">"), std::string::npos);
  }
  EXPECT_GT(pages, 0);
}

}  // namespace
}  // namespace e2e
