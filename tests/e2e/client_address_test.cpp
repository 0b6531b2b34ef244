// The client's address behind a load balancer: taken from a PROXY header (v1, v2) or from
// X-Forwarded-For only when the peer is a trusted proxy, and then what the access log,
// CGI programs and the plug-in module see; headers from anyone else change nothing, and
// a PROXY header that breaks the protocol or is not allowed closes the connection.
#include <filesystem>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 PROXY header for a TCP over IPv6 client 2001:db8::7 port 54321.
std::string V2ForIPv6Client() {
  std::string block = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07" +
                      std::string(15, '\0') + "\x01" + std::string("\xD4\x31\x00\x50", 4);
  return kV2Signature + std::string("\x21\x21\x00\x24", 4) + block;
}

// The v2 header a balancer's own health check sends: LOCAL, no address.
std::string V2Local() { return kV2Signature + std::string("\x20\x00\x00\x00", 4); }

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ProxySite {
 public:
  explicit ProxySite(std::vector<std::string> env) {
    dir.Write("www/page.html", "page");
    dir.Write("www/cgi/addr.sh",
              "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s %s' \"$REMOTE_ADDR\" \"$REMOTE_HOST\"\n",
              true);
    fs::create_directories(dir / "www/cgi");
    fs::copy_file(CgiProbe(), dir / "www/cgi/probe.exe");
    args.root = dir / "www";
    args.logs = dir / "logs";
    env.push_back(ModuleSearchEntry(FixtureDir() + "/tests/fixtures/plugin/full"));
    args.extraEnv = env;
    server = std::make_unique<TestServer>(args);
  }
  int port() const { return server->port(); }
  std::string Log(const std::string& name) const { return ReadFile(dir / ("logs/" + name)); }

  // The client's address as the CGI program (REMOTE_ADDR REMOTE_HOST), the plug-in and the
  // access log see it, for a request sent on the connection after prefix.
  std::string SeenBy(Client& c, const std::string& prefix, const std::string& headers = "") {
    const std::string keep = "Connection: keep-alive\r\n" + headers;
    std::string seen;
    if (!WindowsServer()) {
      EXPECT_TRUE(c.Send(prefix + Get("/cgi/addr.sh/x.exe", keep)));
      const HttpResponse program = c.ReadResponse();
      seen = program.body;
    } else {
      EXPECT_TRUE(c.Send(prefix + Get("/cgi/probe.exe?env", keep)));
      const HttpResponse program = c.ReadResponse();
      const std::string env = "\n" + program.body;
      const std::size_t found = env.rfind("\nREMOTE_ADDR=");
      if (found == std::string::npos) {
        // The whole answer, so that a failure shows what came instead.
        ADD_FAILURE() << "no REMOTE_ADDR in the program's answer: status " << program.status
                      << ", head [" << program.head << "], body [" << program.body << "]";
        return "?";
      }
      const std::size_t at = found + 13;
      seen = env.substr(at, env.find('\n', at) - at);
      seen += " " + seen;
    }
    EXPECT_TRUE(c.Send(Get("/p.qel?echo", keep)));
    const std::string module = c.ReadResponse().body;
    const std::size_t at = module.find("remoteAddr=[");
    seen += " " + (at == std::string::npos ? "?" : module.substr(at + 12, module.find(']', at) - at - 12));
    EXPECT_TRUE(c.Send(Get("/page.html", keep)));
    EXPECT_EQ(c.ReadResponse().status, 200);
    const std::string log = Log("access_log");
    const std::size_t end = log.rfind(";GET;/page.html;");
    const std::size_t start = log.rfind(';', end - 1);
    seen += " " + log.substr(start + 1, end - start - 1);
    return seen;
  }

  TempDir dir;
  ServerArgs args;
  std::unique_ptr<TestServer> server;
};

TEST(ClientAddress, TrustedProxyNamesTheClientByProxyHeaderOrForwardedFor) {
  ProxySite site({"TORVID_TRUSTED_PROXIES=10.0.0.0/8, 127.0.0.1 ::1"});
  ASSERT_TRUE(site.server->started());
  {
    Client c(site.port());
    EXPECT_EQ(site.SeenBy(c, "PROXY TCP4 192.0.2.7 127.0.0.1 40000 80\r\n"),
              "192.0.2.7 192.0.2.7 192.0.2.7 192.0.2.7");
    // The header holds for the whole connection; a forwarded field no longer counts.
    EXPECT_EQ(site.SeenBy(c, "", "X-Forwarded-For: 203.0.113.9\r\n"),
              "192.0.2.7 192.0.2.7 192.0.2.7 192.0.2.7");
  }
  {
    Client c(site.port());
    EXPECT_EQ(site.SeenBy(c, V2ForIPv6Client()), "2001:db8::7 2001:db8::7 2001:db8::7 2001:db8::7");
  }
  {
    // The header alone, the first request a moment later: the connection waits for it
    // with its client already settled.
    Client c(site.port());
    ASSERT_TRUE(c.Send("PROXY TCP4 192.0.2.8 127.0.0.1 40001 80\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(site.SeenBy(c, ""), "192.0.2.8 192.0.2.8 192.0.2.8 192.0.2.8");
  }
  {
    Client c(site.port());
    EXPECT_EQ(site.SeenBy(c, V2Local()), "127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1");
  }
  {
    // Without a header, X-Forwarded-For per request: the right-most untrusted address.
    Client c(site.port());
    EXPECT_EQ(site.SeenBy(c, "", "X-Forwarded-For: 198.51.100.1, 203.0.113.9\r\nX-Forwarded-For: 10.0.0.5\r\n"),
              "203.0.113.9 203.0.113.9 203.0.113.9 203.0.113.9");
    EXPECT_EQ(site.SeenBy(c, ""), "127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1");
    EXPECT_EQ(site.SeenBy(c, "", "X-Forwarded-For: not-an-address\r\n"),
              "127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1");
  }
  // curl's own PROXY v1 header (it names curl's real address).
  const ProcessResult r = Curl({"-sS", "--haproxy-protocol",
                                "http://127.0.0.1:" + std::to_string(site.port()) + "/page.html"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "page");
  EXPECT_EQ(site.server->Stop(), 0);
  EXPECT_EQ(site.Log("error_log"), "");
}

TEST(ClientAddress, NobodyElseCanNameAClient) {
  ProxySite site({"TORVID_TRUSTED_PROXIES=10.0.0.0/8"});
  ASSERT_TRUE(site.server->started());
  Client c(site.port());
  EXPECT_EQ(site.SeenBy(c, "", "X-Forwarded-For: 203.0.113.9\r\n"), "127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1");
  // A PROXY line from an untrusted peer is no request the server knows.
  EXPECT_EQ(Request(site.port(), "PROXY TCP4 192.0.2.7 127.0.0.1 40000 80\r\n" + Get("/page.html")).status, 400);
  EXPECT_EQ(site.server->Stop(), 0);
  EXPECT_EQ(site.Log("access_log").find("192.0.2.7"), std::string::npos);
  EXPECT_EQ(site.Log("access_log").find("203.0.113.9"), std::string::npos);
}

// TORVID_PROXY_PROTOCOL=1: a trusted peer must send a header, nobody else may; a header
// that breaks the protocol closes the connection. Each refusal is one error line.
TEST(ClientAddress, RequiredHeadersAndMalformedOnesCloseTheConnection) {
  struct Case {
    const char* trusted;
    std::string bytes;
    const char* logged;
  };
  const Case cases[] = {
      {"127.0.0.1", Get("/page.html"), "a trusted proxy sent no PROXY header"},
      {"10.0.0.0/8", "PROXY TCP4 192.0.2.7 127.0.0.1 40000 80\r\n" + Get("/page.html"),
       "a PROXY header from a peer that is not a trusted proxy"},
      {"127.0.0.1", "PROXY TCP4 192.0.2.07 127.0.0.1 40000 80\r\n" + Get("/page.html"),
       "malformed PROXY header: "},
      {"127.0.0.1", kV2Signature + std::string("\x21\x11\x00\x04", 4) + "abcd" + Get("/page.html"),
       "malformed PROXY header: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    ProxySite site({std::string("TORVID_TRUSTED_PROXIES=") + c.trusted, "TORVID_PROXY_PROTOCOL=1"});
    ASSERT_TRUE(site.server->started());
    Client client(site.port());
    ASSERT_TRUE(client.Send(c.bytes));
    EXPECT_EQ(client.ReadAll(), "");
    EXPECT_TRUE(client.PeerEnded());
    // The server goes on serving those it may.
    const std::string good = std::string(c.trusted) == "127.0.0.1" ? "PROXY UNKNOWN\r\n" : "";
    EXPECT_EQ(Request(site.port(), good + Get("/page.html")).status, 200);
    EXPECT_EQ(site.server->Stop(), 0);
    const std::string errors = site.Log("error_log");
    EXPECT_EQ(Occurrences(errors, "\r\n"), 1) << errors;
    EXPECT_NE(errors.find("Connection from 127.0.0.1 closed: " + std::string(c.logged)), std::string::npos) << errors;
  }
}

// A setting that cannot be read is named in one line on standard error; the server starts
// with the default (no proxy trusted, headers optional, the default drain).
TEST(ClientAddress, ASettingThatCannotBeReadIsNamedAndTheDefaultStays) {
  const struct {
    const char* entry;
    const char* line;
  } cases[] = {
      {"TORVID_TRUSTED_PROXIES=10.0.0.0/8,proxy.example",
       "ignoring TORVID_TRUSTED_PROXIES=\"10.0.0.0/8,proxy.example\" (\"proxy.example\" is no address or range"},
      {"TORVID_PROXY_PROTOCOL=yes", "ignoring TORVID_PROXY_PROTOCOL=\"yes\" (1 or 0 is needed)"},
      {"TORVID_DRAIN_MS=-5", "ignoring TORVID_DRAIN_MS=\"-5\" (milliseconds from 0 to 2147483647 are needed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ProxySite site({c.entry});
    ASSERT_TRUE(site.server->started());
    Client client(site.port());
    EXPECT_EQ(site.SeenBy(client, "", "X-Forwarded-For: 203.0.113.9\r\n"), "127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1");
    EXPECT_EQ(site.server->Stop(), 0);
    const std::string err = site.server->StandardError();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(Occurrences(err, "\n"), 1) << err;
  }
}

}  // namespace
}  // namespace e2e
