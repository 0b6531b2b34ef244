// The drain on SIGTERM: the listening socket closes at once, requests in flight finish
// whole (with "Connection: close" when their head is sent after the drain began), a kept
// connection closes once its answer is over, idle keep-alive connections close at once,
// the server exits 0 within the limit; a second stop request ends the drain at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether a new connection to the port is refused (nothing listens there any more).
bool Refused(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// Waits (bounded) for the server to end by itself and gives its exit status.
int AwaitExit(TestServer& server, std::chrono::seconds limit) {
  for (const auto deadline = Clock::now() + limit; !server.Exited() && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server.Stop();  // the status, when it has ended; else the stop's own
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  return bytes;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(Drain, RequestsInFlightFinishWholeAndNewConnectionsAreRefused) {
  SKIP_ON_WINDOWS("SIGTERM");
  Site site;
  const std::string big = Pattern(100u << 20);
  site.Put("big.bin", big);
  // Writes a mark once it runs, then answers after a second and a half.
  site.Put("cgi/slow.exe", "#!/bin/sh\n: > " + site.dir / "cgi.started" +
                               "\nsleep 1.5\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nseq 1 20000\n");
  ASSERT_EQ(RunProgram({"/bin/chmod", "755", site.root + "/cgi/slow.exe"}).status, 0);
  std::string expectedCgi;
  for (int i = 1; i <= 20000; ++i) expectedCgi += std::to_string(i) + "\n";
  ServerArgs args;
  args.root = site.root;
  args.logs = site.logs;
  TestServer server(args);
  ASSERT_TRUE(server.started());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  // An idle keep-alive connection, after one answer.
  Client idle(server.port());
  ASSERT_TRUE(idle.Send(Get("/big.bin", "Range: bytes=0-9\r\nConnection: keep-alive\r\n")));
  ASSERT_EQ(idle.ReadResponse().status, 206);

  // The download takes about four seconds at 25 MB/s.
  ProcessResult download, program;
  std::thread downloading([&] {
    download = Curl({"-sS", "--limit-rate", "25M", "-D", site.dir / "big.head", "-o",
                     site.dir / "big.out", base + "/big.bin"});
  });
  std::thread running([&] {
    program = Curl({"-sS", "-D", site.dir / "cgi.head", "-o", site.dir / "cgi.out", base + "/cgi/slow.exe"});
  });
  // A kept connection whose answer is in flight when the drain begins: its head said the
  // connection stays, so it must be closed once the answer is over, not wait for more.
  Client kept(server.port(), std::chrono::seconds(20));
  ASSERT_TRUE(kept.Send(Get("/big.bin", "Connection: keep-alive\r\n")));
  ASSERT_TRUE(kept.Readable(std::chrono::seconds(5)));
  const bool inFlight = WaitFor([&] {
    return fs::exists(site.dir / "cgi.started") && fs::exists(site.dir / "big.out") &&
           fs::file_size(site.dir / "big.out") > 0;
  }, std::chrono::seconds(10));
  EXPECT_TRUE(inFlight);

  const auto start = Clock::now();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return Refused(server.port()); }, std::chrono::seconds(2)))
      << "the listening socket is still open";
  EXPECT_TRUE(idle.PeerClosed(std::chrono::seconds(2))) << "the idle connection was kept";
  const HttpResponse keptAnswer = kept.ReadResponse();
  EXPECT_EQ(keptAnswer.status, 200);
  EXPECT_TRUE(keptAnswer.body == big) << "the kept connection's answer is not byte-exact";
  EXPECT_TRUE(kept.PeerClosed(std::chrono::seconds(2))) << "the kept connection stayed open";
  EXPECT_EQ(AwaitExit(server, std::chrono::seconds(15)), 0);
  const auto took = Clock::now() - start;
  downloading.join();
  running.join();

  EXPECT_LT(took, std::chrono::seconds(10)) << "longer than the drain's limit";
  EXPECT_EQ(download.status, 0) << download.err;
  EXPECT_EQ(program.status, 0) << program.err;
  EXPECT_TRUE(ReadFile(site.dir / "big.out") == big) << "the download is not byte-exact";
  EXPECT_EQ(ReadFile(site.dir / "cgi.out"), expectedCgi);
  // The program's head goes out after the drain began; the download's went out before.
  EXPECT_NE(ReadFile(site.dir / "cgi.head").find("Connection: close\r\n"), std::string::npos)
      << ReadFile(site.dir / "cgi.head");
}

// A second request during the drain stops the server at once: the CGI run in flight is
// ended as the stop ends it, its client gets the 500 of a killed run.
TEST(Drain, ASecondStopRequestEndsTheDrainAtOnce) {
  SKIP_ON_WINDOWS("SIGTERM");
  for (int second : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(second);
    Site site;
    site.Put("cgi/slow.exe", "#!/bin/sh\n: > " + site.dir / "cgi.started" + "\nsleep 60\n");
    ASSERT_EQ(RunProgram({"/bin/chmod", "755", site.root + "/cgi/slow.exe"}).status, 0);
    ServerArgs args;
    args.root = site.root;
    args.logs = site.logs;
    args.extraEnv = {"TORVID_DRAIN_MS=30000"};
    TestServer server(args);
    ASSERT_TRUE(server.started());
    Client client(server.port(), std::chrono::seconds(20));
    ASSERT_TRUE(client.Send(Get("/cgi/slow.exe")));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(site.dir / "cgi.started"); }, std::chrono::seconds(10)));
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(server.Exited()) << "the drain did not wait for the run";
    const auto start = Clock::now();
    ASSERT_EQ(kill(server.pid(), second), 0);
    EXPECT_EQ(AwaitExit(server, std::chrono::seconds(15)), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(client.ReadResponse().status, 500);
  }
}

}  // namespace
}  // namespace e2e
