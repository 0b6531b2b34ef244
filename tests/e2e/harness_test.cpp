// The harness itself: a sanitizer's report on a server's standard error fails the test
// that ran the server, however the server ended. The sanitized builds rely on it, as most
// tests never look at the server's exit status.
#include <cstdlib>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

constexpr const char* kRaceReport =
    "==4711==WARNING: ThreadSanitizer: data race (pid=4711)\n"
    "  Write of size 4 at 0x7b0400000010 by thread T2:\n";

TEST(SanitizerReport, FindsEachSanitizersFirstLine) {
  EXPECT_EQ(SanitizerReport(std::string("serving\n") + kRaceReport), kRaceReport);
  EXPECT_EQ(SanitizerReport("==9==ERROR: AddressSanitizer: heap-use-after-free on address\n"),
            "==9==ERROR: AddressSanitizer: heap-use-after-free on address\n");
  EXPECT_EQ(SanitizerReport("a\n==9==ERROR: LeakSanitizer: detected memory leaks\n"),
            "==9==ERROR: LeakSanitizer: detected memory leaks\n");
  EXPECT_EQ(SanitizerReport("core/x.cpp:10:5: runtime error: signed integer overflow\n"),
            "core/x.cpp:10:5: runtime error: signed integer overflow\n");
}

TEST(SanitizerReport, IgnoresTheServersOwnWarnings) {
  EXPECT_EQ(SanitizerReport(""), "");
  EXPECT_EQ(SanitizerReport("torvid: warning: plug-in module libqelcgi.so beside the server "
                            "not loaded: invalid ELF header\n"),
            "");
  EXPECT_EQ(SanitizerReport("warning: TORVID_CGI_TIME_LIMIT_MS=soon is not a number\n"), "");
}

// A stand-in for the server: writes the given text on standard error, then prints the
// banner and waits to be ended (or, with exitAtOnce, ends by itself with status 1). The
// text comes first so that it is in the pipe before the harness, having seen the banner,
// can end the stand-in.
std::string FakeServer(const TempDir& dir, const std::string& err, bool exitAtOnce = false) {
  return dir.Write("fake-server",
                   "#!/bin/sh\n"
                   "printf '%s' '" + err + "' >&2\n"
                   "echo 'Torvid/2.0 listening on 127.0.0.1:9, document root x, log folder y'\n" +
                       (exitAtOnce ? "exit 1\n" : "exec sleep 30\n"),
                   true);
}

void RunAndStop(const std::string& err) {
  TempDir dir;
  ServerArgs args;
  args.command = {FakeServer(dir, err)};
  TestServer server(args);
  EXPECT_TRUE(server.started());
  server.Stop();
}

void RunAndLeave(const std::string& err) {
  TempDir dir;
  ServerArgs args;
  args.command = {FakeServer(dir, err)};
  TestServer server(args);
  EXPECT_TRUE(server.started());
}  // the harness ends the server here

void RunToItsEnd(const std::string& err) {
  TempDir dir;
  const std::string fake = FakeServer(dir, err, true);
  const char* before = std::getenv("TORVID_SERVER");
  const std::string saved = before ? before : "";
  setenv("TORVID_SERVER", fake.c_str(), 1);
  const ProcessResult result = RunServer({});
  if (before)
    setenv("TORVID_SERVER", saved.c_str(), 1);
  else
    unsetenv("TORVID_SERVER");
  EXPECT_EQ(result.status, 1);
}

TEST(HarnessSanitizerCheck, AReportFailsAServerThatWasStopped) {
  EXPECT_NONFATAL_FAILURE(RunAndStop(kRaceReport), "the server reported a sanitizer fault");
}

TEST(HarnessSanitizerCheck, AReportFailsAServerThatTheHarnessEnded) {
  EXPECT_NONFATAL_FAILURE(RunAndLeave(kRaceReport), "WARNING: ThreadSanitizer: data race");
}

TEST(HarnessSanitizerCheck, AReportFailsAServerRunToItsEnd) {
  EXPECT_NONFATAL_FAILURE(RunToItsEnd(kRaceReport), "the server reported a sanitizer fault");
}

TEST(HarnessSanitizerCheck, PlainWarningsPass) {
  // Each of these would add a failure of its own if the harness took the text for a report.
  RunAndStop("torvid: warning: something the operator should know\n");
  RunAndLeave("torvid: warning: something the operator should know\n");
  RunToItsEnd("torvid: cannot open the log file\n");
  EXPECT_FALSE(::testing::Test::HasFailure());
}

}  // namespace
}  // namespace e2e
