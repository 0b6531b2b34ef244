// CGI folders and script interpreters end to end: with TORVID_CGI_FOLDERS set, every file
// in those folders runs (compiled programs, "#!" scripts, scripts with an interpreter set
// for their extension) and none is ever sent as it is, while outside them nothing runs;
// and PHP's redirect after a form post reaches the client as PHP wrote it.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

bool HasPhpCgi() { return fs::exists("/usr/bin/php-cgi"); }

std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A document root with the CGI folders /cgi and /cgi-bin, a log folder, and a server
// started on them with the given settings.
class FolderSite {
 public:
  FolderSite() : root(dir / "www"), logs(dir / "logs") { fs::create_directories(root + "/cgi"); }
  std::string Put(const std::string& relative, const std::string& content,
                  bool executable = false) const {
    return dir.Write("www/" + relative, content, executable);
  }
  TestServer& Server(std::vector<std::string> env) {
    if (!server_) {
      ServerArgs args;
      args.root = root;
      args.logs = logs;
      args.extraEnv = std::move(env);
      server_ = std::make_unique<TestServer>(args);
    }
    return *server_;
  }
  std::string ErrorLog() const { return ReadFile(logs + "/error_log"); }

  TempDir dir;
  std::string root, logs;

 private:
  std::unique_ptr<TestServer> server_;
};

const char* const kFolders = "TORVID_CGI_FOLDERS=/cgi /cgi-bin/";
const char* const kPhp = "TORVID_CGI_INTERPRETERS=.php=/usr/bin/php-cgi";

// What a request gets with folders set. A body of "" with status 200 is not checked; any
// answer from a CGI folder is checked never to hold a script's source.
struct FolderCase {
  const char* target;
  int status;
  std::string body;
  bool posixOnly;  // a script kind or a file name only POSIX runs
};

TEST(CgiFolders, ProgramsRunInTheFoldersAndNowhereElse) {
  FolderSite site;
  const std::string probe = ReadFile(CgiProbe());
  site.Put("cgi/probe.exe", probe, true);
  site.Put("index.html", "<p>index</p>");
  site.Put("cgi/sub/inner.txt", "in a subfolder");
  site.Put("prog.exe", probe, true);  // outside: a file like any other
  site.Put("docs/page.html", "<p>page</p>");
  const bool windows = WindowsServer();
  if (!windows) {
    site.Put("cgi/probe", probe, true);  // a compiled program whatever its name
    site.Put("cgi/hello.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nsh %s' \"$PATH_INFO\"\n");
    site.Put("cgi/hello.pl", "#!/usr/bin/perl\nprint \"Content-Type: text/plain\\n\\nperl\";\n");
    site.Put("cgi/hello.py", "#!/usr/bin/env python3\nprint('Content-Type: text/plain\\n')\nprint('python', end='')\n");
    site.Put("cgi/app.php", "<?php $secret = 'db-password'; echo 'php ', $_SERVER['PATH_INFO'];\n");
    site.Put("cgi/readme.txt", "db-password: plain text in a CGI folder\n");
    site.Put("cgi-bin/env.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n%s' \"$SCRIPT_NAME\"\n");
    // An uploaded text file that names a program: outside the folders it is never run.
    site.Put("uploads/evil.txt", "#!/bin/sh\ntouch " + site.dir / "evil-ran" + "\n", true);
  }
  ASSERT_TRUE(site.Server({kFolders, kPhp}).started());
  const int port = site.Server({}).port();
  const bool php = HasPhpCgi();
  const FolderCase cases[] = {
      {"/cgi/probe.exe", 200, "probe\n", false},
      {"/cgi/probe", 200, "probe\n", true},
      {"/cgi/hello.sh", 200, "sh ", true},
      {"/cgi/hello.sh/a/b", 200, "sh /a/b", true},
      {"/cgi/./hello.sh", 200, "sh ", true},
      {"/cgi/hello.pl", 200, "perl", true},
      {"/cgi/hello.py", 200, "python", true},
      {"/cgi/app.php", php ? 200 : 500, php ? "php " : "", true},
      {"/cgi/app.php/x.exe", php ? 200 : 500, php ? "php /x.exe" : "", true},
      {"/cgi/readme.txt", 500, "", true},
      {"/cgi-bin/env.sh", 200, "/cgi-bin/env.sh", true},
      // A folder or a missing file answers as anywhere else, never with a file's bytes.
      {"/cgi/sub/", 200, "<p>index</p>", false},
      {"/cgi/sub", 302, "", false},
      {"/cgi/missing.exe", 404, "", false},
      {"/cgi/sub/missing.txt", 404, "", false},
      // Outside the folders nothing runs: ".exe" is a file (or 404).
      {"/prog.exe", 200, probe, false},
      {"/missing.exe", 404, "", false},
      {"/docs/page.html", 200, "<p>page</p>", false},
      {"/uploads/evil.txt/x.exe", 404, "", true},
      {"/uploads/evil.txt", 200, "#!/bin/sh\ntouch " + site.dir / "evil-ran" + "\n", true},
  };
  for (const FolderCase& c : cases) {
    if (c.posixOnly && windows) continue;
    const HttpResponse r = Request(port, Get(c.target));
    EXPECT_EQ(r.status, c.status) << c.target << "\n" << site.ErrorLog();
    if (!c.body.empty() || c.status != 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(r.body.find("db-password"), std::string::npos) << c.target << ": a source was sent";
    if (c.status == 302) {
      EXPECT_EQ(r.Header("Location"), std::string(c.target) + "/");
    }
  }
  EXPECT_FALSE(fs::exists(site.dir / "evil-ran")) << "a text file outside the folders ran";
}

// A script without a "#!" line runs under the program the setting names for its
// extension (here the probe); on POSIX a "#!" line wins over the setting.
TEST(CgiFolders, InterpreterRunsScriptsOfItsExtension) {
  FolderSite site;
  const std::string program = site.Put("bin/probe.exe", ReadFile(CgiProbe()), true);
  site.Put("cgi/page.tvq", "no program line\n");
  if (!WindowsServer()) site.Put("cgi/own.tvq", "#!/bin/sh\nprintf 'A: b\\n\\nits own'\n");
  ASSERT_TRUE(site.Server({kFolders, "TORVID_CGI_INTERPRETERS=.php=/nowhere/php .TVQ=" + program}).started());
  const int port = site.Server({}).port();
  const HttpResponse r = Request(port, Get("/cgi/page.tvq/more"));
  EXPECT_EQ(r.status, 200) << site.ErrorLog();
  // The script stands first among the probe's arguments, where it looks for its mode.
  EXPECT_EQ(r.body, "probe\n");
  if (!WindowsServer()) {
    EXPECT_EQ(Request(port, Get("/cgi/own.tvq")).body, "its own");
  }
}

// A CGI folder's files are no answer to a program's local redirect either: neither as a
// URL path nor as a file path.
TEST(CgiFolders, LocalRedirectNeverSendsAFileOfAFolder) {
  SKIP_ON_WINDOWS("the program is a sh script");
  FolderSite site;
  site.Put("cgi/secret.pl", "#!/usr/bin/perl\n# db-password\n");
  site.Put("cgi/go.sh", "#!/bin/sh\nprintf 'Location: %s\\n\\n' \"$QUERY_STRING\"\n");
  site.Put("page.html", "<p>page</p>");
  ASSERT_TRUE(site.Server({kFolders}).started());
  const int port = site.Server({}).port();
  EXPECT_EQ(Request(port, Get("/cgi/go.sh?/page.html")).body, "<p>page</p>");
  for (const std::string& location : {std::string("/cgi/secret.pl"), site.root + "/cgi/secret.pl"}) {
    const HttpResponse r = Request(port, Get("/cgi/go.sh?" + location));
    EXPECT_EQ(r.status, 500) << location;
    EXPECT_EQ(r.body.find("db-password"), std::string::npos) << location;
  }
  EXPECT_NE(site.ErrorLog().find("names a file in a CGI folder, which is never sent as it is"),
            std::string::npos) << site.ErrorLog();
}

// PHP after a form post: header('Location: ...') makes php-cgi write "Status: 302 Found"
// and the Location as given; the client gets both as written, with the cookie set beside
// them, and a browser-like client follows to a script or a file.
TEST(CgiFolders, PhpRedirectAfterAPostKeepsItsCookie) {
  SKIP_ON_WINDOWS("php-cgi of the Linux host");
  if (!HasPhpCgi()) GTEST_SKIP() << "php-cgi is not installed (Debian: apt-get install php-cgi)";
  FolderSite site;
  site.Put("cgi/form.php",
           "<?php\n"
           "if ($_SERVER['REQUEST_METHOD'] === 'POST') {\n"
           "  setcookie('flash', 'saved-' . $_POST['name']);\n"
           "  if (isset($_GET['created'])) http_response_code(201);\n"
           "  header('Location: ' . $_GET['to']);\n"
           "  exit;\n"
           "}\n"
           "echo 'the form';\n");
  site.Put("cgi/done.php", "<?php echo 'done: ', $_COOKIE['flash'] ?? 'no cookie';\n");
  site.Put("thanks.html", "<p>thanks</p>");
  ASSERT_TRUE(site.Server({kFolders, kPhp}).started());
  const int port = site.Server({}).port();
  struct Case {
    const char* query;
    int status;
    const char* location;
  } const cases[] = {
      {"to=/cgi/done.php", 302, "/cgi/done.php"},
      {"to=done.php", 302, "done.php"},
      {"to=/thanks.html", 302, "/thanks.html"},
      {"to=/item/7&created=1", 201, "/item/7"},
  };
  for (const Case& c : cases) {
    const HttpResponse r = Request(port, Post(std::string("/cgi/form.php?") + c.query, "name=ada"));
    EXPECT_EQ(r.status, c.status) << c.query << "\n" << site.ErrorLog();
    EXPECT_EQ(r.Header("Location"), c.location) << c.query;
    EXPECT_EQ(r.Header("Set-Cookie").rfind("flash=saved-ada", 0), 0u) << c.query << "\n" << r.head;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string jar = site.dir / "cookies";
  for (const auto& [to, body] : {std::pair<std::string, std::string>{"/cgi/done.php", "done: saved-grace"},
                                 {"/thanks.html", "<p>thanks</p>"}}) {
    const ProcessResult curl = Curl({"-s", "-L", "-c", jar, "-b", jar, "-d", "name=grace",
                                     base + "/cgi/form.php?to=" + to});
    EXPECT_EQ(curl.out, body) << to << curl.err << "\n" << site.ErrorLog();
  }
}

}  // namespace
}  // namespace e2e
