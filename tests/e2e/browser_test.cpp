// A real browser over the TLS port: headless Chromium, trusting the test's CA through its
// own certificate database and nothing else, shows the sample site's front page over HTTPS
// pixel for pixel as it shows it over plain HTTP, style sheet and logo included; the same
// browser without the CA shows no page at all, so a broken chain of trust cannot pass.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The colours the page owes to its style sheet (the page's background) and to its logo
// (the dot of the "T"): a screenshot that holds them got both files over the same scheme
// as the page, since the page names them by absolute path on its own origin.
const std::string kStyleSheetPaper = "f7f9fa";
const std::string kLogoDot = "9be7c4";

// The program a setting names, else the first of the names found on PATH ("" if none).
std::string FindProgram(const char* setting, const std::vector<std::string>& names) {
  if (const char* named = std::getenv(setting); named != nullptr && *named != '\0') return named;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path == nullptr ? "" : path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    for (const std::string& name : names) {
      const fs::path candidate = fs::path(folder) / name;
      std::error_code error;
      if (!folder.empty() && fs::is_regular_file(candidate, error)) return candidate.string();
    }
  }
  return "";
}

// A throw-away home folder for the browser, whose certificate database
// (HOME/.pki/nssdb) trusts the given CA to identify servers, or is left empty.
class BrowserHome {
 public:
  explicit BrowserHome(const std::string& certutil, const std::string& trustedCa = "") {
    const std::string db = "sql:" + dir / ".pki/nssdb";
    fs::create_directories(dir / ".pki/nssdb");
    Run({certutil, "-N", "-d", db, "--empty-password"});
    if (!trustedCa.empty()) Run({certutil, "-A", "-d", db, "-n", "Torvid test CA", "-t", "C,,", "-i", trustedCa});
  }
  const std::string& path() const { return dir.path(); }
  std::string BrowserLog() const { return ReadFile(dir / "browser.log"); }

 private:
  static void Run(const std::vector<std::string>& argv) {
    const ProcessResult r = RunProgram(argv, 30s);
    if (r.status != 0) ADD_FAILURE() << argv[0] << " " << argv[1] << " failed: " << r.out << r.err;
  }
  TempDir dir;
};

// What png_pixels.py tells of a picture: "size" (width), "colours", "differing" and the
// "count RRGGBB" lines, by their first word (and colour).
std::map<std::string, long> Pixels(const std::string& png, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"python3", SourceDir() + "/tests/e2e/png_pixels.py", png};
  argv.insert(argv.end(), options.begin(), options.end());
  const ProcessResult r = RunProgram(argv, 60s);
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, long> facts;
  std::istringstream lines(r.out);
  for (std::string word; lines >> word;) {
    if (word == "count") lines >> word;
    lines >> facts[word];
    lines.ignore(1 << 20, '\n');
  }
  return facts;
}

// The access log's records from the given line on.
std::vector<std::string> RecordsFrom(const std::string& log, std::size_t first) {
  std::vector<std::string> records;
  std::istringstream lines(log);
  std::size_t at = 0;
  for (std::string line; std::getline(lines, line); ++at)
    if (at >= first) records.push_back(line);
  return records;
}

class SampleSiteInABrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SCHANNEL_SERVER();
    if (chromium.empty())
      GTEST_SKIP() << "no chromium on PATH (TORVID_BROWSER=1 scripts/setup.sh installs it; TORVID_CHROMIUM names another)";
    if (certutil.empty())
      GTEST_SKIP() << "no certutil on PATH (TORVID_BROWSER=1 scripts/setup.sh installs libnss3-tools)";
    ServerArgs args;
    args.root = SourceDir() + "/models";
    args.logs = logs.path();
    args.extraEnv = tls.Environment();
    // The sample pages are UTF-8 and say so, as scripts/run.sh serves them.
    args.extraEnv.push_back("TORVID_HTML_CHARSET=utf-8");
    server = std::make_unique<TestServer>(args);
    ASSERT_TRUE(server->started());
    ASSERT_GT(server->tlsPort(), 0) << server->banner();
  }

  // Chromium's screenshot of the URL at the path given, taken with the home folder given;
  // fails the test when the browser fails or runs out of time.
  void Screenshot(const BrowserHome& home, const std::string& url, const std::string& png) {
    const ProcessResult r =
        RunProgram({"python3", SourceDir() + "/tests/e2e/browser_screenshot.py", chromium, home.path(), url, png, "1024,768"},
                   90s);
    EXPECT_EQ(r.status, 0) << r.err << home.BrowserLog();
  }
  std::string Url(const std::string& scheme, int port) {
    return scheme + "://localhost:" + std::to_string(port) + "/index.html";
  }
  std::string AccessLog() { return ReadFile(logs / "access_log"); }
  std::size_t AccessRecords() {
    const std::string log = AccessLog();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  const std::string chromium = FindProgram("TORVID_CHROMIUM", {"chromium", "chromium-browser"});
  const std::string certutil = FindProgram("TORVID_CERTUTIL", {"certutil"});
  TlsFiles tls;
  TempDir logs;
  TempDir shots;
  std::unique_ptr<TestServer> server;
};

TEST_F(SampleSiteInABrowser, TheTrustedCaShowsThePageAsPlainHttpDoesAndNoCaShowsNone) {
  const BrowserHome trusting(certutil, tls.ca);
  Screenshot(trusting, Url("http", server->port()), shots / "plain.png");
  const std::size_t plainRecords = AccessRecords();
  ASSERT_TRUE(fs::exists(shots / "plain.png")) << trusting.BrowserLog();
  ASSERT_EQ(plainRecords, 1u) << AccessLog();

  // Over TLS: the page's record is the only one since the plain run, answered 200, and the
  // picture is the plain one, which the browser's error page for a refused certificate
  // could never be.
  Screenshot(trusting, Url("https", server->tlsPort()), shots / "tls.png");
  ASSERT_TRUE(fs::exists(shots / "tls.png")) << trusting.BrowserLog();
  const std::vector<std::string> tlsRecords = RecordsFrom(AccessLog(), plainRecords);
  ASSERT_EQ(tlsRecords.size(), 1u) << AccessLog();
  EXPECT_NE(tlsRecords[0].find(";GET;/index.html;"), std::string::npos) << tlsRecords[0];
  EXPECT_NE(tlsRecords[0].find("HeadlessChrome"), std::string::npos) << tlsRecords[0];
  EXPECT_NE(tlsRecords[0].find(";200;"), std::string::npos) << tlsRecords[0];
  auto facts = Pixels(shots / "tls.png",
                      {"--compare", shots / "plain.png", "--count", kStyleSheetPaper, "--count", kLogoDot});
  EXPECT_EQ(facts["size"], 1024);
  EXPECT_GT(facts["colours"], 16) << "a blank picture";
  // One browser, one machine, the same fonts and the same bytes of page, style sheet and
  // logo: no pixel may differ, and none did in any run seen.
  EXPECT_EQ(facts["differing"], 0);
  EXPECT_GT(facts[kStyleSheetPaper], 100000) << "no style sheet came over TLS";
  EXPECT_GT(facts[kLogoDot], 10) << "no logo came over TLS";

  // Without the CA the browser refuses the certificate: no page request reaches the
  // server, whose error log names the refused handshake, and no picture of the page
  // comes out (a picture, if any, differs from the page's).
  const BrowserHome doubting(certutil);
  Screenshot(doubting, Url("https", server->tlsPort()), shots / "untrusted.png");
  EXPECT_EQ(AccessRecords(), plainRecords + 1) << AccessLog();
  if (fs::exists(shots / "untrusted.png")) {
    EXPECT_GT(Pixels(shots / "untrusted.png", {"--compare", shots / "plain.png"})["differing"], 0);
  }
  EXPECT_NE(ReadFile(logs / "error_log").find("TLS handshake with 127.0.0.1 failed"), std::string::npos)
      << ReadFile(logs / "error_log");
  EXPECT_NE(doubting.BrowserLog().find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos) << doubting.BrowserLog();
}

}  // namespace
}  // namespace e2e
