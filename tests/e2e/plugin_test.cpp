// The plug-in module end to end: the server loads a test module built by the test suite
// (tests/fixtures/plugin/<variant>/libqelcgi.so, found through LD_LIBRARY_PATH; on Windows
// qelcgi.dll of the Windows build, found through the program search path) and
// answers plug-in pages with it, offers every other path to its ReSetUrl, and hands each
// body back to its FreeVcMem. Also: the loading rules, modules lacking entry points, a
// server without a module, and the sample module of examples/qelcgi.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ModuleFolder(const std::string& variant) {
  return FixtureDir() + "/tests/fixtures/plugin/" + variant;
}
std::string SampleModuleFolder() { return FixtureDir() + "/examples"; }

const std::string kKeepAlive = "Connection: keep-alive\r\n";

// A document root and a log folder, with a server whose loader finds the module in
// moduleFolder ("" : no module anywhere on the search path).
class PluginSite {
 public:
  explicit PluginSite(const std::string& moduleFolder, const std::string& workArgument = "",
                      std::vector<std::string> command = {})
      : root(dir / "www"), logs(dir / "logs") {
    fs::create_directories(root);
    args.root = root;
    args.logs = logs;
    args.work = workArgument;
    args.extraEnv = {ModuleSearchEntry(moduleFolder)};
    args.command = std::move(command);
  }
  std::string Put(const std::string& relative, const std::string& content) const {
    return dir.Write("www/" + relative, content);
  }
  TestServer& Server() {
    if (!server) server = std::make_unique<TestServer>(args);
    return *server;
  }
  int port() { return Server().port(); }
  // The access log once it holds the text (bounded wait: the record may still be on
  // its way to the disk when the response has arrived).
  std::string AccessLogWith(const std::string& text) const {
    std::string log;
    for (int i = 0; i < 100; ++i) {
      log = ReadFile(logs + "/access_log");
      if (log.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    return log;
  }

  TempDir dir;
  std::string root, logs;
  ServerArgs args;
  std::unique_ptr<TestServer> server;
};

// The body bytes the full test module sends for "size=N".
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// One request on an open connection, answer read.
HttpResponse Exchange(Client& c, const std::string& raw, bool head = false) {
  if (!c.Send(raw)) return HttpResponse{};
  return c.ReadResponse(head);
}

// The module's own account of its blocks, asked on a connection that carried the earlier
// requests (so every earlier body has been handed back by then).
std::string Stats(Client& c) { return Exchange(c, Get("/s.qel?stats", kKeepAlive)).body; }

class FullModule : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(site.Server().started()); }
  PluginSite site{ModuleFolder("full")};
};

TEST_F(FullModule, InitAfxRunsOnceWithoutAWorkFolder) {
  HttpResponse r = Request(site.port(), Get("/init.qel?init"));
  EXPECT_EQ(r.body, "calls=1\narg=(null)\n");
}

TEST(FullModuleWorkFolder, InitAfxReceivesTheFifthArgumentAsWritten) {
  TempDir work;
  PluginSite site(ModuleFolder("full"), work.path());
  ASSERT_TRUE(site.Server().started());
  HttpResponse r = Request(site.port(), Get("/init.qel?init"));
  EXPECT_EQ(r.body, "calls=1\narg=[" + work.path() + "]\n");
}

TEST_F(FullModule, HandsTheRequestToDllExe) {
  const std::string body = "name=Ann&x=%41";
  const std::string raw =
      "POST /forms/page.qel?echo&q=%41+b HTTP/1.1\r\nHost: t\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nCookie: a=1; b=2\r\n"
      "Referer: http://r/\r\nUser-Agent: tester/1\r\nAuthorization: Basic dTpw\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  HttpResponse r = Request(site.port(), raw);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "serverName=[TORVID]\nmethod=[POST]\nquery=[echo&q=%41+b]\nbody=[" + body +
                        "]\nbodyLength=14\ncontentType=[application/x-www-form-urlencoded]\n"
                        "referer=[http://r/]\nremoteAddr=[127.0.0.1]\nuserAgent=[tester/1]\n"
                        "userName=(null)\nattachmentName=[]\nauthorization=[Basic dTpw]\nextra=[]\n"
                        "extraSize=10240\nheaderText=[a=1; b=2]\nheaderTextSize=10240\n"
                        "responseBody=(null)\nresponseBodyLength=0\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
}

TEST_F(FullModule, EveryPathEndingInQelIsAPluginPage) {
  for (const char* path : {"/i-qel", "/x/qel.qel", "/i-qel.qel", "/deep/er/qel", "/a.qel"}) {
    SCOPED_TRACE(path);
    HttpResponse r = Request(site.port(), Get(std::string(path) + "?id=7"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "id=7");
  }
  site.Put("a.QEL", "file");
  EXPECT_EQ(Request(site.port(), Get("/a.QEL?id=7")).body, "file");
}

TEST_F(FullModule, TheHeadComesFromTheModulesBuffers) {
  struct Case {
    const char* query;
    std::string contentType, disposition;
    bool extraLines;
  };
  const Case cases[] = {
      {"id=1&type=text/html%3Bcharset%3Dutf-8", "text/html;charset=utf-8", "", false},
      {"id=2&type=text/csv&attach=report.csv", "text/csv", "attachment; filename=report.csv",
       false},
      {"id=3&header=1", "text/plain", "", true},
      {"id=4&type=", "", "", false},  // an empty buffer: no Content-Type line at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResponse r = Request(site.port(), Get(std::string("/p.qel?") + c.query));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.CountHeader("Content-Type"), c.contentType.empty() ? 0 : 1);
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    EXPECT_EQ(r.Header("Content-Disposition"), c.disposition);
    EXPECT_EQ(r.Header("Content-Length"), "4");
    EXPECT_EQ(r.body, std::string("id=") + c.query[3]);
    if (c.extraLines) {
      // Exactly as the module wrote them, after the last entity line.
      const std::string tail = "X-Plugin-One: 1\r\nX-Plugin-Two: two\r\n\r\n";
      ASSERT_GE(r.head.size(), tail.size());
      EXPECT_EQ(r.head.substr(r.head.size() - tail.size()), tail);
    }
  }
}

TEST_F(FullModule, BodiesOfEverySizeGoOutWholeAndComeBackToFreeVcMem) {
  Client c(site.port());
  ASSERT_TRUE(c.connected());
  for (std::size_t size : {std::size_t{0}, std::size_t{70000}, std::size_t{3 * 1048576 + 17}}) {
    SCOPED_TRACE(size);
    HttpResponse r = Exchange(c, Get("/big.qel?size=" + std::to_string(size), kKeepAlive));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(size));
    EXPECT_TRUE(r.body == Pattern(size)) << "the body differs";
  }
  // HEAD: the same head, no body, and the block is handed back all the same.
  HttpResponse head =
      Exchange(c, "HEAD /big.qel?size=70000 HTTP/1.1\r\nHost: t\r\n" + kKeepAlive + "\r\n", true);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.Header("Content-Length"), "70000");
  EXPECT_FALSE(c.Readable(300ms)) << "a HEAD answer carried a body";
  EXPECT_EQ(Stats(c), "live=0\nunknownFrees=0\nnullFrees=0\nqelRewrites=0\n");
}

TEST_F(FullModule, NullNegativeAndThrownAnswersLeaveTheServerWell) {
  Client c(site.port());
  ASSERT_TRUE(c.connected());
  struct Case {
    const char* query;
    std::string contentType, disposition, body;
  };
  const Case cases[] = {
      {"nullbody=0", "text/plain", "", ""},
      {"nullbody=500", "text/plain", "", ""},  // a length without a body counts as 0
      {"negative", "text/plain", "", ""},      // a negative length counts as 0
      {"throw", "text/x-thrown", "attachment; filename=thrown.txt", "partial"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    HttpResponse r = Exchange(c, Get(std::string("/n.qel?") + k.query, kKeepAlive));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Header("Content-Type"), k.contentType);
    EXPECT_EQ(r.Header("Content-Disposition"), k.disposition);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(k.body.size()));
    EXPECT_EQ(r.body, k.body);
  }
  // The blocks of "negative" and "throw" were handed back too; the null bodies as null.
  EXPECT_EQ(Stats(c), "live=0\nunknownFrees=0\nnullFrees=2\nqelRewrites=0\n");
}

TEST_F(FullModule, ContentTypeAndCookieThatDoNotFitTheirBufferAre400) {
  struct Case {
    const char* name;
    std::string header;
    int status;
  };
  const Case cases[] = {
      {"cookie that fits", "Cookie: " + std::string(10239, 'c') + "\r\n", 200},
      {"cookie of 10240 bytes", "Cookie: " + std::string(10240, 'c') + "\r\n", 400},
      {"content type of 10240 bytes", "Content-Type: " + std::string(10240, 't') + "\r\n", 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HttpResponse r = Request(site.port(), Get("/c.qel?echo", k.header));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 200)
      EXPECT_NE(r.body.find("headerText=[" + std::string(10239, 'c') + "]\n"), std::string::npos);
    else
      EXPECT_EQ(r.head, ErrorReplyHead(r, k.status));
  }
}

TEST_F(FullModule, ReSetUrlRewritesOtherPathsBeforeRouting) {
  site.Put("o.htm", "the short one");
  site.Put("old.htm", "the old one");
  site.Put("long.htm", "long");
  HttpResponse r = Request(site.port(), Get("/old.htm"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "the short one");
  const std::string log = site.AccessLogWith(";GET;/o.htm;");
  EXPECT_NE(log.find(";127.0.0.1;GET;/o.htm;"), std::string::npos) << log;
  EXPECT_EQ(log.find("/old.htm"), std::string::npos) << log;

  // A result beyond the path keeps the whole path; one below 0 keeps none of it.
  EXPECT_EQ(Request(site.port(), Get("/long.htm")).body, "long");
  EXPECT_EQ(Request(site.port(), Get("/negative.htm")).status, 403);
  // Plug-in pages are never offered to ReSetUrl.
  Client c(site.port());
  ASSERT_TRUE(c.connected());
  EXPECT_NE(Stats(c).find("qelRewrites=0\n"), std::string::npos);
}

TEST_F(FullModule, AReSetUrlThatThrowsLeavesThePathAsItWas) {
  site.Put("throw.htm", "thrown");
  EXPECT_EQ(Request(site.port(), Get("/throw.htm")).body, "thrown");
  EXPECT_EQ(Request(site.port(), Get("/p.qel?id=1")).body, "id=1");
}

TEST_F(FullModule, ManyConcurrentPluginRequests) {
  constexpr int kClients = 16, kRequests = 12;
  std::vector<std::thread> clients;
  std::vector<int> failures(kClients, 0);
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      Client c(site.port());
      if (!c.connected()) {
        failures[t] = kRequests;
        return;
      }
      for (int i = 0; i < kRequests; ++i) {
        const std::size_t size = random() % 200000;
        const std::string query = "size=" + std::to_string(size) +
                                  "&sleep=" + std::to_string(random() % 5) +
                                  "&id=" + std::to_string(i);
        HttpResponse r = Exchange(c, Get("/con.qel?" + query, kKeepAlive));
        if (!r.ok || r.status != 200 || r.body != Pattern(size)) ++failures[t];
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int t = 0; t < kClients; ++t) EXPECT_EQ(failures[t], 0) << "client " << t;
  // Every block comes back; a connection's last FreeVcMem may still be under way when
  // its client has read the answer, so ask a few times (bounded).
  Client c(site.port());
  ASSERT_TRUE(c.connected());
  std::string stats;
  for (int i = 0; i < 50 && (stats = Stats(c)).rfind("live=0\n", 0) != 0; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stats, "live=0\nunknownFrees=0\nnullFrees=0\nqelRewrites=0\n");
}

// ---- Without the module, and modules lacking entry points ----

void ExpectNotFoundWithNothingOfTheRequest(int port) {
  HttpResponse r =
      Request(port, Get("/a.qel?echo", "Cookie: secret=1\r\nContent-Type: text/x-in\r\n"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.head, ErrorReplyHead(r, 404));
  EXPECT_EQ(r.head.find("secret"), std::string::npos);
  EXPECT_EQ(r.head.find("text/x-in"), std::string::npos);
}

TEST(NoModule, PluginPagesAre404AndPathsStayAsTheyAre) {
  PluginSite site("");
  site.Put("o.htm", "short");
  ASSERT_TRUE(site.Server().started());
  ExpectNotFoundWithNothingOfTheRequest(site.port());
  EXPECT_EQ(Request(site.port(), Get("/old.htm")).status, 404);
}

TEST(ModuleWithoutDllExe, PluginPagesAre404ButPathsAreStillRewritten) {
  PluginSite site(ModuleFolder("no_page"));
  site.Put("o.htm", "short");
  ASSERT_TRUE(site.Server().started());
  ExpectNotFoundWithNothingOfTheRequest(site.port());
  EXPECT_EQ(Request(site.port(), Get("/old.htm")).body, "short");
}

TEST(ModuleWithDllExeAlone, ServesPagesWithoutTheOtherEntryPoints) {
  PluginSite site(ModuleFolder("page_only"));
  site.Put("o.htm", "short");
  ASSERT_TRUE(site.Server().started());
  Client c(site.port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 2; ++i) {  // no FreeVcMem: the connection goes on all the same
    HttpResponse r = Exchange(c, Get("/a.qel", kKeepAlive));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "page only");
  }
  EXPECT_EQ(Request(site.port(), Get("/old.htm")).status, 404);  // no ReSetUrl
}

// ---- Where the module is loaded from ----

// A copy of the server binary in its own folder, so that a module can sit beside it.
// Only for the binary this build made, or the Windows build run by wine: another server
// command has other rules.
class LoadingRules : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* other = std::getenv("TORVID_SERVER");
    if (other != nullptr && *other != '\0' && !WindowsServer())
      GTEST_SKIP() << "TORVID_SERVER names another server";
    command = ServerCommand();
    ASSERT_EQ(command.size(), WindowsServer() ? 2u : 1u);  // "wine torvid.exe"
    fs::create_directories(bin.path() + "/server");
    const std::string server = bin.path() + (WindowsServer() ? "/server/torvid.exe" : "/server/torvid");
    fs::copy_file(command.back(), server);
    fs::permissions(server, fs::perms::owner_all, fs::perm_options::add);
    command.back() = server;
  }
  TempDir bin;
  std::vector<std::string> command;  // the copy's
};

TEST_F(LoadingRules, AModuleBesideTheExecutableComesFirst) {
  fs::copy_file(ModuleFolder("full") + "/" + ModuleFile(), bin.path() + "/server/" + ModuleFile());
  PluginSite site(ModuleFolder("page_only"), "", command);
  ASSERT_TRUE(site.Server().started());
  EXPECT_EQ(Request(site.port(), Get("/a.qel?id=5")).body, "id=5");
}

TEST_F(LoadingRules, ABrokenModuleBesideTheExecutableIsReportedAndTheSearchGoesOn) {
  bin.Write("server/" + ModuleFile(), "this is not a shared object\n");
  PluginSite site(ModuleFolder("page_only"), "", command);
  ASSERT_TRUE(site.Server().started());
  EXPECT_EQ(Request(site.port(), Get("/a.qel")).body, "page only");
  const std::string err = site.Server().StandardError();
  EXPECT_NE(err.find("warning: plug-in module " + ModuleFile() + " beside the server not loaded"),
            std::string::npos)
      << err;
}

TEST(LoadingRulesCurrentFolder, AModuleInTheCurrentFolderIsNeverLoaded) {
  TempDir start;
  fs::copy_file(ModuleFolder("full") + "/" + ModuleFile(), start.path() + "/" + ModuleFile());
  PluginSite site("");
  site.args.folder = start.path();
  ASSERT_TRUE(site.Server().started());
  ExpectNotFoundWithNothingOfTheRequest(site.port());
}

// ---- The sample module ----

class SampleModule : public ::testing::Test {
 protected:
  void SetUp() override {
    site.Put("page.htm", "moved page");
    ASSERT_TRUE(site.Server().started());
  }
  PluginSite site{SampleModuleFolder()};
};

TEST_F(SampleModule, HelloPageShowsTheRequestEscaped) {
  HttpResponse r = Request(site.port(), Get("/hello.qel?name=%3Cb%3EAnn%3C/b%3E",
                                            "Cookie: qelvisits=4; theme=<dark>\r\n"
                                            "User-Agent: agent\"x\r\n"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Set-Cookie"), "qelvisits=5; Path=/; SameSite=Lax");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  for (const char* shown :
       {"Hello, &lt;b&gt;Ann&lt;/b&gt;!", "<td>GET</td>", "<td>127.0.0.1</td>",
        "<th>theme</th><td>&lt;dark&gt;</td>", "agent&quot;x", "Visit number 5"})
    EXPECT_NE(r.body.find(shown), std::string::npos) << shown;
  EXPECT_EQ(r.body.find("<dark>"), std::string::npos);
  EXPECT_NE(site.Server().StandardError().find("qelcgi: sample module ready"), std::string::npos);
}

TEST_F(SampleModule, GreetsAPostedName) {
  const std::string body = "name=Bo+Lee";
  HttpResponse r = Request(site.port(),
                           "POST /hello.qel HTTP/1.1\r\nHost: t\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(r.body.find("Hello, Bo Lee!"), std::string::npos);
  EXPECT_NE(r.body.find("<td>POST</td>"), std::string::npos);
}

TEST_F(SampleModule, ReportDownloadsUnderItsAttachmentName) {
  TempDir downloads;
  const std::string url = "http://127.0.0.1:" + std::to_string(site.port()) + "/hello.qel?report";
  ProcessResult curl = RunProgram({"curl", "-sS", "--max-time", "20", "-O", "-J", "-b", "k=v", url},
                                  30s, "", {}, downloads.path());
  ASSERT_EQ(curl.status, 0) << curl.err;
  const std::string csv = ReadFile(downloads / "request-report.csv");
  EXPECT_EQ(csv.rfind("\"field\",\"value\"\r\n\"method\",\"GET\"\r\n", 0), 0u) << csv;
  EXPECT_NE(csv.find("\"cookie k\",\"v\"\r\n"), std::string::npos) << csv;
}

TEST_F(SampleModule, OldPathsAreRewritten) {
  EXPECT_EQ(Request(site.port(), Get("/old/page.htm")).body, "moved page");
}

}  // namespace
}  // namespace e2e
