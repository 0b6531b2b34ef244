// IPv6 end to end on ::1: binding an IPv6 literal (bare or in brackets), the banner, and the
// client's address as CGI programs, the plug-in module and the access log see it; "::"
// takes IPv4 clients too and shows them dotted. Skipped where the machine has no ::1.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../unit/os_test_support.h"
#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

#define REQUIRE_IPV6_LOOPBACK() \
  if (!torvid_test::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)"

// A site with a page and a CGI script that answers with the client's address; its server
// loads the test module that echoes what it is handed.
class V6Site {
 public:
  explicit V6Site(const std::string& bind) {
    dir.Write("www/page.html", "<p>six</p>");
    dir.Write("www/cgi/addr.sh",
              "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s' \"$REMOTE_ADDR\"\n", true);
    // A Windows server runs no sh script: the probe reports the address in its list.
    fs::create_directories(dir / "www/cgi");
    fs::copy_file(CgiProbe(), dir / "www/cgi/probe.exe");
    args.root = dir / "www";
    args.logs = dir / "logs";
    args.bind = bind;
    args.extraEnv = {ModuleSearchEntry(FixtureDir() + "/tests/fixtures/plugin/full")};
    server = std::make_unique<TestServer>(args);
  }
  // curl on the given host ("[::1]" or "127.0.0.1"); gives the body.
  std::string Fetch(const std::string& host, const std::string& target) {
    const ProcessResult r =
        Curl({"-sS", "-g", "http://" + host + ":" + std::to_string(server->port()) + target});
    EXPECT_EQ(r.status, 0) << host << target << ": " << r.err;
    return r.out;
  }
  // The client's address as a CGI program sees it (REMOTE_ADDR).
  std::string ProgramSeenAddress(const std::string& host) {
    if (!WindowsServer()) return Fetch(host, "/cgi/addr.sh/x.exe");
    const std::string env = "\n" + Fetch(host, "/cgi/probe.exe?env");
    const size_t at = env.rfind("\nREMOTE_ADDR=");
    if (at == std::string::npos) return "(no REMOTE_ADDR)";
    const size_t start = at + 13;
    return env.substr(start, env.find('\n', start) - start);
  }
  TempDir dir;
  ServerArgs args;
  std::unique_ptr<TestServer> server;
};

TEST(IPv6, LoopbackBindServesAndNamesTheClient) {
  REQUIRE_IPV6_LOOPBACK();
  for (const char* bind : {"::1", "[::1]"}) {
    SCOPED_TRACE(bind);
    V6Site site(bind);
    ASSERT_TRUE(site.server->started());
    EXPECT_NE(site.server->banner().find("listening on [::1]:" + std::to_string(site.server->port()) + ","),
              std::string::npos)
        << site.server->banner();
    EXPECT_EQ(site.Fetch("[::1]", "/page.html"), "<p>six</p>");
    EXPECT_EQ(site.ProgramSeenAddress("[::1]"), "::1");
    EXPECT_NE(site.Fetch("[::1]", "/p.qel?echo").find("remoteAddr=[::1]\n"), std::string::npos);
    // Bound to ::1 alone, the server is not reachable over IPv4.
    const ProcessResult v4 = Curl({"-sS", "http://127.0.0.1:" + std::to_string(site.server->port()) + "/page.html"});
    EXPECT_NE(v4.status, 0);
    EXPECT_EQ(site.server->Stop(), 0);
    EXPECT_EQ(site.server->StandardError(), "");
    const std::string log = ReadFile(site.dir / "logs/access_log");
    EXPECT_NE(log.find(";::1;GET;/page.html;curl/"), std::string::npos) << log;
  }
}

TEST(IPv6, EveryAddressTakesBothFamilies) {
  REQUIRE_IPV6_LOOPBACK();
  V6Site site("::");
  ASSERT_TRUE(site.server->started());
  EXPECT_NE(site.server->banner().find("listening on [::]:"), std::string::npos) << site.server->banner();
  EXPECT_EQ(site.ProgramSeenAddress("[::1]"), "::1");
  // An IPv4 client arrives IPv4-mapped and is shown as the IPv4 address it is.
  EXPECT_EQ(site.ProgramSeenAddress("127.0.0.1"), "127.0.0.1");
  EXPECT_NE(site.Fetch("127.0.0.1", "/p.qel?echo").find("remoteAddr=[127.0.0.1]\n"), std::string::npos);
  EXPECT_EQ(site.Fetch("127.0.0.1", "/page.html"), "<p>six</p>");
  EXPECT_EQ(site.server->Stop(), 0);
  const std::string log = ReadFile(site.dir / "logs/access_log");
  EXPECT_NE(log.find(";127.0.0.1;GET;/page.html;"), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
