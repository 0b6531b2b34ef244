// The TLS port: the same site as the plain port through curl and Python's ssl, CGI told
// that the request came over TLS, the handshakes that fail (old versions, plain HTTP,
// clients that stall) closed soon and logged sparingly, the settings that stop the start,
// handshakes that stall hold no thread, and SIGHUP's reload of the certificate and key.
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Pattern(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

// An answer without its Date lines, which differ from one exchange to the next.
std::string WithoutDates(const std::string& answer) {
  return std::regex_replace(answer, std::regex("Date: [^\r]*\r\n"), "");
}

using Clock = std::chrono::steady_clock;

// A TLS client driven by hand over a plain connection through OpenSSL's memory buffers:
// the test decides when each of its flights goes out, and how much of it.
class SteppedTlsClient {
 public:
  explicit SteppedTlsClient(int port)
      : connection(port, 20s), ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
  }
  ~SteppedTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  SteppedTlsClient(const SteppedTlsClient&) = delete;
  SteppedTlsClient& operator=(const SteppedTlsClient&) = delete;

  // The bytes the handshake has for the server now: the ClientHello at first, the
  // Finished once the server's flight is in.
  std::string Flight() {
    SSL_do_handshake(ssl_);
    return Outgoing();
  }
  // Takes the server's bytes until the handshake has its answer ready (bounded).
  bool TakeServerFlight() {
    while (SSL_do_handshake(ssl_) != 1) {
      if (SSL_get_error(ssl_, -1) != SSL_ERROR_WANT_READ || !Receive(5s)) return false;
    }
    return true;
  }
  // Sends the request over the finished handshake and gives what comes back until the
  // server ends the connection.
  std::string Exchange(const std::string& request) {
    SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
    connection.Send(Outgoing());
    std::string plain;
    char piece[16384];
    while (Receive(10s))
      for (int n; (n = SSL_read(ssl_, piece, sizeof piece)) > 0;) plain.append(piece, static_cast<std::size_t>(n));
    return plain;
  }
  // Whether the server has ended the connection (an end of stream or a reset), after
  // taking what else waits; false when it is still open.
  bool Ended() {
    char piece[16384];
    for (;;) {
      const ssize_t n = recv(connection.fd(), piece, sizeof piece, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || errno == ECONNRESET;
    }
  }

  Client connection;
  Clock::time_point connectedAt = Clock::now();

 private:
  std::string Outgoing() {
    std::string bytes;
    char piece[4096];
    for (int n; (n = BIO_read(out_, piece, sizeof piece)) > 0;) bytes.append(piece, static_cast<std::size_t>(n));
    return bytes;
  }
  // The server's next bytes into the client's buffer; false at the end or after the limit.
  bool Receive(std::chrono::milliseconds limit) {
    pollfd p{connection.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char piece[16384];
    const ssize_t n = recv(connection.fd(), piece, sizeof piece, 0);
    if (n <= 0) return false;
    BIO_write(in_, piece, static_cast<int>(n));
    return true;
  }

  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// How many threads the process runs now.
std::size_t ThreadCount(int pid) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
       it.increment(error))
    ++count;
  return count;
}

class TlsSite : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SCHANNEL_SERVER();
    site.Put("a.txt", "alpha");
    site.Put("index.html", "<p>home</p>");
    site.Put("docs/page.html", "<p>docs</p>");
    site.Put("big.bin", big);
    fs::create_directories(site.root + "/cgi");
    fs::copy_file(CgiProbe(), site.root + "/cgi/probe.exe");
    ASSERT_TRUE(site.Server(&tls).started());
    ASSERT_GT(site.Server().tlsPort(), 0) << site.Server().banner();
  }
  int tlsPort() { return site.Server().tlsPort(); }
  std::string Url(const std::string& path) {
    return "https://localhost:" + std::to_string(tlsPort()) + path;
  }

  TlsFiles tls;
  Site site;
  const std::string big = Pattern(300000);
};

TEST_F(TlsSite, CurlGetsTheSiteOverOneKeptConnection) {
  // Two files and a range on one kept connection, with ALPN settling on HTTP/1.1.
  const std::string keep = "Connection: keep-alive";
  const ProcessResult r =
      Curl({"--cacert", tls.ca, "-H", keep, "-w", "%{http_code} %{http_version} %{num_connects}\\n", Url("/a.txt"),
            "-o", tls.dir / "a", Url("/big.bin"), "-o", tls.dir / "big", "--next", "--cacert", tls.ca, "-H", keep,
            "-w", "%{http_code} %{http_version} %{num_connects}\\n", "-r", "10-19", Url("/big.bin"),
            "-o", tls.dir / "range"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200 1.1 1\n200 1.1 0\n206 1.1 0\n");
  EXPECT_EQ(ReadFile(tls.dir / "a"), "alpha");
  EXPECT_EQ(ReadFile(tls.dir / "big"), big);
  EXPECT_EQ(ReadFile(tls.dir / "range"), big.substr(10, 10));
  // A certificate no trusted CA signed is refused by the client, as it should be.
  EXPECT_NE(Curl({Url("/a.txt")}).status, 0);
}

TEST_F(TlsSite, EveryExchangeIsTheSameOverTlsAsOverThePlainPort) {
  const std::string host = "Host: localhost\r\n";
  const std::string body = Pattern(70000);
  // Past a megabyte a program's output goes out from a temporary file.
  const std::string large = Pattern(1500000);
  const std::vector<std::string> cases = {
      Get("/a.txt", "Connection: close\r\n"),
      "HEAD /big.bin HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      Get("/big.bin", "Range: bytes=-5\r\nConnection: close\r\n"),
      Get("/big.bin", "Range: bytes=400000-\r\nConnection: close\r\n"),
      Get("/missing.html", "Connection: close\r\n"),
      Get("/docs", "Connection: close\r\n"),
      Get("/a.txt", "Bad Name: x\r\n"),
      "GET /a.txt HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n" + Get("/docs/page.html", "Connection: close\r\n"),
      "POST /cgi/probe.exe?echo HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body,
      "POST /cgi/probe.exe?echo HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(large.size()) +
          "\r\nConnection: close\r\n\r\n" + large,
      "POST /cgi/probe.exe?echo HTTP/1.1\r\n" + host +
          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const std::string& request : cases) {
    Client plain(site.port());
    ASSERT_TRUE(plain.Send(request));
    const std::string expected = WithoutDates(plain.ReadAll());
    const ProcessResult overTls = TlsExchange(tlsPort(), tls, request);
    ASSERT_EQ(overTls.status, 0) << overTls.err;
    EXPECT_FALSE(expected.empty());
    EXPECT_TRUE(WithoutDates(overTls.out) == expected) << request.substr(0, 60);
  }
  // TLS 1.2 serves as well, and ALPN names HTTP/1.1 to a client that offers h2 first.
  const ProcessResult v12 = TlsExchange(tlsPort(), tls, cases[0], {"--tls1.2", "--alpn"});
  EXPECT_EQ(v12.status, 0);
  EXPECT_NE(v12.err.find("TLSv1.2 http/1.1"), std::string::npos) << v12.err;
}

// Between requests a TLS connection waits in the event set like a plain one; requests in
// records right behind each other (a head longer than a record, a body, pipelined ones) are
// each answered, none left in the session unseen while the connection waits; and so are
// requests whose records come in two parts, the connection waiting between them.
TEST_F(TlsSite, AKeptConnectionWaitsBetweenRequestsAndRecordsInARowAreAllServed) {
  const std::string keep = "Connection: keep-alive\r\n";
  const std::string body = Pattern(40000);
  const std::string sep(1, '\0');
  const std::string request =
      Get("/a.txt", keep) + sep + Get("/docs/page.html", keep) + sep + sep +
      Get("/a.txt", keep + "X-Pad: " + Pattern(30000) + "\r\n") + sep +
      "POST /cgi/probe.exe?echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body + sep + Get("/docs/page.html", keep) + sep + sep + Get("/a.txt", "Connection: close\r\n");
  for (const std::string mode : {"--records", "--halves"}) {
    const ProcessResult r = TlsExchange(tlsPort(), tls, request, {mode});
    ASSERT_EQ(r.status, 0) << mode << ": " << r.err;
    EXPECT_EQ(r.err.find("timeout"), std::string::npos) << mode << ": " << r.err;
    std::vector<std::string> bodies;
    for (std::size_t at = 0; (at = r.out.find("HTTP/1.1 ", at)) != std::string::npos;) {
      EXPECT_EQ(r.out.compare(at, 12, "HTTP/1.1 200"), 0) << r.out.substr(at, 40);
      const std::size_t lengthAt = r.out.find("Content-Length: ", at);
      const std::size_t bodyAt = r.out.find("\r\n\r\n", at);
      ASSERT_NE(lengthAt, std::string::npos);
      ASSERT_NE(bodyAt, std::string::npos);
      const std::size_t length = std::stoul(r.out.substr(lengthAt + 16));
      bodies.push_back(r.out.substr(bodyAt + 4, length));
      at = bodyAt + 4 + length;
    }
    const std::vector<std::string> expected = {"alpha", "<p>docs</p>", "alpha", body, "<p>docs</p>", "alpha"};
    EXPECT_TRUE(bodies == expected) << mode << ": " << bodies.size() << " answers\n" << r.out.substr(0, 400);
  }
}

TEST_F(TlsSite, CgiProgramsAreToldTheRequestCameOverTls) {
  const ProcessResult overTls = TlsExchange(tlsPort(), tls, Get("/cgi/probe.exe?env", "Connection: close\r\n"));
  EXPECT_NE(overTls.out.find("\nHTTPS=on\n"), std::string::npos) << overTls.out;
  EXPECT_NE(overTls.out.find("\nREQUEST_SCHEME=https\n"), std::string::npos);
  EXPECT_NE(overTls.out.find("\nSERVER_PORT=" + std::to_string(tlsPort()) + "\n"), std::string::npos);
  const HttpResponse plain = Request(site.port(), Get("/cgi/probe.exe?env"));
  EXPECT_EQ(plain.body.find("HTTPS="), std::string::npos);
  EXPECT_EQ(plain.body.find("REQUEST_SCHEME="), std::string::npos);
  EXPECT_NE(plain.body.find("\nSERVER_PORT=" + std::to_string(site.port()) + "\n"), std::string::npos);
}

TEST_F(TlsSite, FailedHandshakesEndSoonAndLogOneLineAMinute) {
  // openssl s_client offering TLS 1.1 only: refused with a protocol-version alert.
  const ProcessResult old = RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(tlsPort()),
                                        "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
                                       20s);
  EXPECT_NE(old.status, 0);
  EXPECT_NE((old.out + old.err).find("alert protocol version"), std::string::npos) << old.out << old.err;
  // Plain HTTP on the TLS port, garbage, and a client that starts a handshake and stalls:
  // each is closed, the stall once the handshake's time is up.
  for (const std::string& bytes : {Get("/a.txt"), std::string("\x01\x02garbage\r\n\r\n"), std::string("\x16\x03\x01\x02\x00\x01")}) {
    Client client(tlsPort(), 20s);
    ASSERT_TRUE(client.Send(bytes));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.PeerClosed(15s));
    EXPECT_EQ(client.ReadAll().find("HTTP/1.1"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 13s);
  }
  // The server still serves, and wrote one line for the four failures.
  const ProcessResult after = TlsExchange(tlsPort(), tls, Get("/a.txt", "Connection: close\r\n"));
  EXPECT_NE(after.out.find("alpha"), std::string::npos) << after.err;
  const std::string log = site.Log("error_log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("TLS handshake with 127.0.0.1 failed: unsupported protocol"), std::string::npos) << log;
}

// Clients that stall in their handshakes, more of them than the server has workers, each
// wait without a thread: one that connected and sent nothing, one that sent part of its
// ClientHello, one that sent its ClientHello and never its Finished. Meanwhile a handshake
// spread over pauses goes on where it stopped, and a fresh client is served. At the
// handshake's limit, counted from the accept, the stalled ones are closed, with one
// error_log line for all of them.
TEST_F(TlsSite, StalledHandshakesHoldNoThreadAndEndAtTheLimitWithOneLogLine) {
  const int pid = site.Server().pid();
  const std::size_t threadsBefore = ThreadCount(pid);
  constexpr int kEachKind = 12;
  std::vector<std::unique_ptr<SteppedTlsClient>> stalled;
  for (int i = 0; i < kEachKind; ++i) {
    stalled.push_back(std::make_unique<SteppedTlsClient>(tlsPort()));  // sends nothing
    auto& partial = *stalled.emplace_back(std::make_unique<SteppedTlsClient>(tlsPort()));
    const std::string hello = partial.Flight();
    ASSERT_GT(hello.size(), 100u);
    ASSERT_TRUE(partial.connection.Send(hello.substr(0, hello.size() / 2)));
    auto& unfinished = *stalled.emplace_back(std::make_unique<SteppedTlsClient>(tlsPort()));
    ASSERT_TRUE(unfinished.connection.Send(unfinished.Flight()));
    ASSERT_TRUE(unfinished.TakeServerFlight()) << i;  // its Finished stays here
  }
  std::size_t threadsMost = ThreadCount(pid);

  // A slow client: half its ClientHello, a pause, the rest; a pause before its Finished and
  // another before its request. Each pause puts the connection back to wait in the set.
  SteppedTlsClient slow(tlsPort());
  const std::string hello = slow.Flight();
  ASSERT_TRUE(slow.connection.Send(hello.substr(0, 50)));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(slow.connection.Send(hello.substr(50)));
  ASSERT_TRUE(slow.TakeServerFlight());
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(slow.connection.Send(slow.Flight()));
  std::this_thread::sleep_for(400ms);
  threadsMost = std::max(threadsMost, ThreadCount(pid));
  EXPECT_NE(slow.Exchange(Get("/a.txt", kClose)).find("\r\n\r\nalpha"), std::string::npos);

  const auto freshStart = Clock::now();
  const ProcessResult fresh = TlsExchange(tlsPort(), tls, Get("/a.txt", kClose));
  EXPECT_NE(fresh.out.find("alpha"), std::string::npos) << fresh.err;
  EXPECT_LT(Clock::now() - freshStart, 3s);
  threadsMost = std::max(threadsMost, ThreadCount(pid));
  // A thread per stalled handshake would be twice this many.
  EXPECT_LT(threadsMost, threadsBefore + kEachKind) << threadsBefore << " threads before";

  // Not one is closed before its time (the first to connect has the earliest), and every
  // one soon after it.
  std::this_thread::sleep_until(stalled.front()->connectedAt + 8s);
  for (std::size_t i = 0; i < stalled.size(); ++i) EXPECT_FALSE(stalled[i]->Ended()) << i;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SteppedTlsClient& client = *stalled[i];
    pollfd p{client.connection.fd(), POLLIN, 0};
    while (!client.Ended() && Clock::now() < client.connectedAt + 13s) poll(&p, 1, 100);
    EXPECT_TRUE(client.Ended()) << i;
  }
  const std::string log = site.Log("error_log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("TLS handshake with 127.0.0.1 failed: the handshake did not finish within 10 s"),
            std::string::npos)
      << log;
}

TEST_F(TlsSite, SighupLoadsANewPairAndAFailedLoadKeepsTheOld) {
  SKIP_ON_WINDOWS("SIGHUP");
  const auto subject = [&] {
    const ProcessResult r = RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(tlsPort()),
                                        "-CAfile", tls.ca, "-verify_return_error"},
                                       20s, "");
    const auto at = r.out.find("subject=");
    return at == std::string::npos ? std::string("no subject: ") + r.err : r.out.substr(at, r.out.find('\n', at) - at);
  };
  EXPECT_NE(subject().find("O = Torvid test,"), std::string::npos);
  tls.Reissue("Second");
  ASSERT_EQ(kill(site.Server().pid(), SIGHUP), 0);
  std::string seen;
  for (int i = 0; i < 50 && seen.find("O = Second,") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    seen = subject();
  }
  EXPECT_NE(seen.find("O = Second,"), std::string::npos) << seen;
  // A key that does not match: the pair in use stays, with one error line.
  const std::string secondCert = ReadFile(tls.cert);
  tls.Reissue("Third");
  tls.dir.Write("cert.pem", secondCert);
  ASSERT_EQ(kill(site.Server().pid(), SIGHUP), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(subject().find("O = Second,"), std::string::npos);
  const std::string log = site.Log("error_log");
  EXPECT_NE(log.find("TLS reload failed, the certificate in use stays: the key in " + tls.key +
                     " does not match the certificate in " + tls.cert),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A TLS port whose certificate or key cannot serve stops the start with one line.
TEST(TlsStartup, UnusableSettingsEndTheStartWithOneLine) {
  if (WindowsServer()) GTEST_SKIP() << "wine's crypt32 decodes no PKCS #8 key, which openssl req writes";
  TlsFiles tls;
  TlsFiles other("Other");
  TempDir dir;
  const std::string garbage = dir.Write("garbage.pem", "no PEM here\n");
  struct Case {
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{"TORVID_TLS_PORT=0", "TORVID_TLS_CERT=" + tls.cert, "TORVID_TLS_KEY=" + other.key},
       "the key in " + other.key + " does not match the certificate in " + tls.cert},
      {{"TORVID_TLS_PORT=0", "TORVID_TLS_CERT=" + dir / "none.pem", "TORVID_TLS_KEY=" + tls.key},
       "cannot read the certificate file " + dir / "none.pem"},
      {{"TORVID_TLS_PORT=0", "TORVID_TLS_CERT=" + garbage, "TORVID_TLS_KEY=" + tls.key}, "no PEM certificate in " + garbage},
      {{"TORVID_TLS_PORT=0", "TORVID_TLS_CERT=" + tls.cert}, "TORVID_TLS_PORT needs TORVID_TLS_CERT"},
      {{"TORVID_TLS_PORT=99999", "TORVID_TLS_CERT=" + tls.cert, "TORVID_TLS_KEY=" + tls.key},
       "TORVID_TLS_PORT=\"99999\" is not a port"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = RunServer({dir.path(), "0", "127.0.0.1", dir / "logs"}, 20s, c.env);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_NE(r.err.find("TLS: " + c.line), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
}  // namespace e2e
