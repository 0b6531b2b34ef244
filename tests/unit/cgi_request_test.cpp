/*
 * Runs the CGI gateway against real programs and scripts placed in a scratch document root, and
 * checks the answer, the error text and the error log. The fixture points the global Settings at
 * that root, opens the log and holds one request record that successive runs share, so a test that
 * runs several programs resets the parts it checks for leftovers. Request passes a path to
 * RunCgiRequestFor, and Body or Code reads the returned variant. A redirect to a local URL path
 * comes back into the fixture through answerLocal_, which notes the path and answers in place of
 * the routing.
 */
#include "cgi/cgi_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/text.h"
#include "cgi/cgi_gateway.h"
#include "cgi_test_support.h"
#include "model/request_record.h"
#include "model/settings.h"
#include "log/logs.h"
#include "platform/file.h"

namespace torvid {
namespace {

using torvid_test::ProbePath;
using torvid_test::ScratchFolder;

// A document root in a scratch folder with an error log beside it.
class CgiRequestTest : public ::testing::Test {
 protected:
  // Settings is global to the process, so it is copied before anything changes it. LogFolder has
  // to be set before OpenLogs for the log to land in the scratch folder, where ErrorLog reads it.
  void SetUp() override {
    saved_ = Settings;
    root_ = dir_ / "root";
    dir_.Write("root/index.html", "<p>index</p>");
    Settings.DocumentRoot = root_;
    Settings.LogFolder = dir_ / "log";
    OpenLogs();
    CreateExecutableCache();
    request_.ResponseGeneral.emplace();
    request_.ResponseHeader.emplace();
    request_.Method = "GET";
  }
  // Runs before the members are destroyed, so the log is closed by the time dir_ removes the
  // folder holding it.
  void TearDown() override {
    CloseLogs();
    Settings = saved_;
  }

  // Routes a request path to the gateway as the routing does.
  THttpResponse Request(const std::string& path, const std::string& indexQuery = "") {
    // request_ is the same record on every call. Only Path and IndexQuery are renewed here, while
    // Method, ErrorText and ResponseEntity keep what SetUp or an earlier run put there.
    request_.Path = path;
    request_.IndexQuery = indexQuery;
    return RunCgiRequestFor(client_, request_, root_ + path, answerLocal_, {}, limits_);
  }
  std::string Body(const THttpResponse& response) {
    const auto* entity = std::get_if<THttpResponseDataEntity>(&response);
    // An answer without an entity yields a marker holding the request's error text, so a failed
    // comparison shows why the gateway refused instead of just an empty string.
    return entity != nullptr ? entity->Header->Body : "<no entity: " + request_.ErrorText + ">";
  }
  std::int32_t Code(const THttpResponse& response) {
    const auto* code = std::get_if<THttpResponseErrorCode>(&response);
    // 0 means that the answer was no error code at all but an entity or a file, so it can't be
    // mistaken for a status.
    return code != nullptr ? code->Code : 0;
  }
  std::string ErrorLog() { return torvid_test::ReadWhole(dir_ / "log/error_log"); }
  // A program under the root's cgi folder that writes exactly output (kept outside the
  // root, so no shell quoting or printf format touches it).
  void WriteProgram(const std::string& name, const std::string& output) {
    const std::string data = dir_.Write("output/" + name, output);
    dir_.Write("root/cgi/" + name, "#!/bin/sh\nexec cat '" + data + "'\n", true);
  }

  // Declared ahead of the other members, so the folder is destroyed after them.
  ScratchFolder dir_;
  std::string root_;
  TSettings saved_;
  THTTPData request_;
  TCgiClient client_{"10.9.8.7", "10.9.8.7", nullptr};
  TCgiLimits limits_{10000, 16 * 1024 * 1024};
  // Stands in for the routing's answer to a local redirect: none for a program's path, an
  // entity naming the path for any other.
  std::vector<std::string> localPaths_;
  TLocalPathAnswer answerLocal_ = [this](const std::string& path) -> std::optional<THttpResponse> {
    localPaths_.push_back(path);
    // No answer marks the path as a program's, which the gateway must turn into a 500; the
    // "/cgi/other.exe" case below relies on it.
    if (EndsWith(path, ".exe")) return std::nullopt;
    auto entity = std::make_unique<TEntityHeader>();
    entity->Body = "local " + path;
    return THttpResponseDataEntity{std::move(entity)};
  };
};

// The walk goes down the path one part at a time and stops at the first file; what is left becomes
// the path info, without its leading slash. For "/cgi/s.pl/a/b.exe" the script is "/cgi/s.pl" and
// the info "a/b.exe". A path that ends on a folder fails with EISDIR, one with a missing part with
// ENOENT.
TEST_F(CgiRequestTest, LocateScriptWalksToTheFirstFile) {
  dir_.Write("root/cgi/x.exe", "x");
  dir_.Write("root/cgi/s.pl", "s");
  struct Case {
    const char* path;
    bool found;
    const char* script;
    const char* info;
    int error;
  } const cases[] = {
      {"/cgi/x.exe", true, "/cgi/x.exe", "", 0},
      {"/cgi/s.pl/a/b.exe", true, "/cgi/s.pl", "a/b.exe", 0},
      {"/cgi/s.pl/", true, "/cgi/s.pl", "", 0},
      {"/cgi", false, "", "", EISDIR},
      {"/cgi/missing/x.exe", false, "", "", ENOENT},
  };
  for (const Case& c : cases) {
    std::string script, info;
    EXPECT_EQ(LocateScript(root_ + c.path, script, info), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(script, root_ + c.script) << c.path;
      EXPECT_EQ(info, c.info) << c.path;
    } else {
      // The reason for a failure is passed only through the system error, so it is read before
      // other calls can replace it.
      EXPECT_EQ(platform::LastSystemError(), c.error) << c.path;
    }
  }
  // index.html is a file with "x.exe" left over, which would otherwise look like a script with
  // path info. The result must still be false, because the root itself has to be a folder.
  Settings.DocumentRoot = root_ + "/index.html";
  std::string script, info;
  EXPECT_FALSE(LocateScript(root_ + "/index.html/x.exe", script, info)) << "the root is no folder";
}

// The index query is split at its blank, so "args two" arrives as two arguments after the
// program's full path. The probe takes its first argument as the thing to do: "args" makes it
// print its whole command line, one bracketed item a line.
TEST_F(CgiRequestTest, ProgramRunsItselfWithTheIndexQueryAsArguments) {
  dir_.CopyProbe("root/cgi/probe.exe");
  const THttpResponse response = Request("/cgi/probe.exe", "args two");
  EXPECT_EQ(Body(response), "[" + root_ + "/cgi/probe.exe]\n[args]\n[two]\n");
}

TEST_F(CgiRequestTest, ScriptRunsUnderItsInterpreterWithPathInfo) {
  // The probe stands in for an interpreter: it shows the command line it was given.
  dir_.Write("root/cgi/s.pl", "#!" + ProbePath() + " args\n");
  // The expected order is the interpreter, the argument from the "#!" line, the script's path,
  // then the index query. s.pl has no execute permission, so the gateway must read the "#!" line
  // itself instead of leaving that to the system.
  const THttpResponse response = Request("/cgi/s.pl/a/b.exe", "q1");
  EXPECT_EQ(Body(response), "[" + ProbePath() + "]\n[args]\n[" + root_ +
                                "/cgi/s.pl]\n[q1]\n");
  // PATH_INFO carries the leading slash that LocateScript leaves off, and PATH_TRANSLATED is that
  // same path put under the document root. The "A: b" field and the blank line form the header, so
  // only the text after them is the body.
  dir_.Write("root/cgi/e.sh", "#!/bin/sh\nprintf 'A: b\\r\\n\\r\\n%s|%s' \"$PATH_INFO\" \"$PATH_TRANSLATED\"\n");
  EXPECT_EQ(Body(Request("/cgi/e.sh/a/b.exe")), "/a/b.exe|" + root_ + "/a/b.exe");
}

// Each path must arrive as a single argument. Split at its blank, "/my cgi/probe.exe" would show
// up as two bracketed items, or the program would not start at all.
TEST_F(CgiRequestTest, PathsWithSpacesAreQuoted) {
  dir_.CopyProbe("root/my cgi/probe.exe");
  dir_.Write("root/my cgi/s.sh", "#!" + ProbePath() + " args\n");
  EXPECT_EQ(Body(Request("/my cgi/probe.exe", "args")),
            "[" + root_ + "/my cgi/probe.exe]\n[args]\n");
  EXPECT_EQ(Body(Request("/my cgi/s.sh/x.exe")),
            "[" + ProbePath() + "]\n[args]\n[" + root_ + "/my cgi/s.sh]\n");
}

TEST_F(CgiRequestTest, ScriptWithoutHashBangRunsAsAProgram) {
  dir_.CopyProbe("root/cgi/tool.bin");
  // CopyProbe keeps the probe's execute permission, so tool.bin can be started directly. There is
  // no index query here, and without arguments the probe prints just "probe".
  EXPECT_EQ(Body(Request("/cgi/tool.bin/x.exe")), std::string("probe\n"));
  dir_.Write("root/cgi/plain.sh", "echo hi\n");  // neither "#!" nor executable
  EXPECT_EQ(Code(Request("/cgi/plain.sh/x.exe")), 500);
  EXPECT_EQ(request_.ErrorText, "Internal Server Error: the program " + root_ +
                                    "/cgi/plain.sh could not be started: Permission denied");
}

// A script path ending in "qeldos.exe" runs the program of that name found through PATH, not the
// file under the root, which is plain text and could not run. The expected first item is therefore
// the bare "qeldos.exe", and the program starts in the test process's own current folder.
TEST_F(CgiRequestTest, GatewayProgramIsTheOneOnTheSearchPath) {
  ScratchFolder bin;
  bin.CopyProbe("qeldos.exe");
  dir_.Write("root/cgi/myqeldos.exe", "not the program that runs");
  dir_.CopyProbe("root/cgi/QELDOS.exe");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + savedPath).c_str(), 1);
  const std::string viaPath = Body(Request("/cgi/myqeldos.exe", "args"));
  const std::string folder = Body(Request("/cgi/myqeldos.exe", "cwd"));
  const std::string itself = Body(Request("/cgi/QELDOS.exe", "args"));
  // PATH belongs to the whole process, so it is put back as soon as the three runs are done and
  // before their results are compared.
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(viaPath, "[qeldos.exe]\n[args]\n");
  EXPECT_EQ(folder, platform::CurrentFolder() + "\n");
  EXPECT_EQ(itself, "[" + root_ + "/cgi/QELDOS.exe]\n[args]\n")
      << "only the exact lower-case ending is the gateway program";
}

TEST_F(CgiRequestTest, LocationRedirectsOrServesALocalFile) {
  dir_.Write("root/cgi/away.exe",
             "#!/bin/sh\nprintf 'Location: http://example.com/x\\r\\nSet-Cookie: s=1\\r\\n"
             "Cache-Control: no-store\\r\\n\\r\\n'\n", true);
  // A Location with "://" becomes a 302 for the client. Set-Cookie is kept apart from the other
  // fields, which are collected in PassedFields, each as a full line ending in CR LF.
  const THttpResponse away = Request("/cgi/away.exe");
  EXPECT_EQ(Code(away), 302);
  EXPECT_EQ(request_.ResponseHeader->Location, "http://example.com/x");
  ASSERT_TRUE(request_.ResponseEntity);
  EXPECT_EQ(request_.ResponseEntity->SetCookie, "Set-Cookie: s=1\r\n") << "the cookie goes along";
  EXPECT_EQ(request_.ResponseEntity->PassedFields, "Cache-Control: no-store\r\n");

  // Dropped so that the cookie and Cache-Control from the first run can't be taken for the second
  // program's.
  request_.ResponseEntity.reset();
  dir_.Write("root/cgi/local.exe",
             "#!/bin/sh\nprintf 'Location: " + root_ + "/index.html\\nX-Mine: 1\\n\\n'\n", true);
  // This Location is a file system path under the root, so the answer is an open file, not a call
  // to answerLocal_. The size 12 is the length of "<p>index</p>", and the program's X-Mine field
  // must not be passed on.
  THttpResponse local = Request("/cgi/local.exe");
  auto* file = std::get_if<THttpResponseDataFileHandle>(&local);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(request_.FileInfo.Size, 12u);
  EXPECT_EQ(request_.ResponseEntity->PassedFields, "") << "a local file answers for itself";
  // The open handle comes with the answer, so the test has to close it.
  platform::CloseFile(file->Handle);
  EXPECT_TRUE(localPaths_.empty()) << "a file under the root is served as a file path";
}

// A Location starting with "/" that names no existing file is taken as a URL path. Query, fragment
// and ";" parameters are cut off and percent escapes decoded, so "/a%20b/c.html?x=1#top" asks for
// "/a b/c.html". The program's cookie survives such a redirect, its other fields don't.
TEST_F(CgiRequestTest, LocationPathIsAnsweredByTheRouting) {
  struct Case {
    std::string location;
    std::string path;  // given to the routing's answer
  } const cases[] = {
      {"/index.html", "/index.html"},
      {"/a%20b/c.html?x=1#top", "/a b/c.html"},  // decoded as the intake decodes; no query
      {"/x.html;session=1", "/x.html"},
      {root_ + "/missing.html", root_ + "/missing.html"},  // no file there: a URL path
  };
  for (const Case& c : cases) {
    request_.ResponseEntity.reset();
    // Cleared each round, so the comparison below also proves that the routing was asked exactly
    // once.
    localPaths_.clear();
    WriteProgram("url.exe", "Set-Cookie: s=2\nLocation: " + c.location + "\nX-Mine: 1\n\n");
    EXPECT_EQ(Body(Request("/cgi/url.exe")), "local " + c.path) << c.location;
    EXPECT_EQ(localPaths_, std::vector<std::string>{c.path});
    ASSERT_TRUE(request_.ResponseEntity) << c.location;
    EXPECT_EQ(request_.ResponseEntity->SetCookie, "Set-Cookie: s=2\r\n") << c.location;
    EXPECT_EQ(request_.ResponseEntity->PassedFields, "") << c.location;
  }
}

// The logged text quotes the Location as the program wrote it, still encoded. "%0d%0a" therefore
// stays visible as six characters and can't break the log record into two lines.
TEST_F(CgiRequestTest, LocationThatIsNoPathGives500AndALogLine) {
  struct Case {
    const char* location;
    const char* logged;
  } const cases[] = {
      {"index.html", "the Location \"index.html\" is neither an absolute URL (with \"://\"), a "
                     "file under the document root, nor a URL path starting with \"/\""},
      {"mailto:a@b", "the Location \"mailto:a@b\" is neither"},
      {"/bad%zz.html", "the Location \"/bad%zz.html\" is not a valid URL path"},
      {"/cut%0d%0aX: 1", "the Location \"/cut%0d%0aX: 1\" is not a valid URL path"},
      {"/cgi/other.exe", "the Location \"/cgi/other.exe\" names a program; a local redirect is "
                         "answered only with a file or a folder, never by running a program"},
  };
  for (const Case& c : cases) {
    WriteProgram("url.exe", std::string("Location: ") + c.location + "\r\n\r\n");
    EXPECT_EQ(Code(Request("/cgi/url.exe")), 500) << c.location;
    // rfind with position 0 matches only at the start of the text, so a case may give just the
    // beginning of the message, as the "mailto:a@b" one does.
    EXPECT_EQ(request_.ErrorText.rfind("Internal Server Error: " + std::string(c.logged), 0), 0u)
        << request_.ErrorText;
  }
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("CGI /cgi/url.exe for 10.9.8.7: Internal Server Error: the Location "
                     "\"/cut%0d%0aX: 1\" is not a valid URL path\r\n"),
            std::string::npos) << log;
}

// The first two cases fail while the script is being located and report the system's error text.
// The next two start but print nothing to standard output; the exit code 3 of silent.exe doesn't
// change the message. In the last two the script is found but its interpreter isn't: a missing
// "#!" program is named, while one looked up through env gets a message without a name.
TEST_F(CgiRequestTest, FailuresAnswer500AndAreLogged) {
  dir_.Write("root/cgi/folder/inner.txt", "x");
  // The "h" is no hex digit, so the escape ends after 01 and the program prints a single control
  // byte. The log must show it as the four characters \x01.
  dir_.Write("root/cgi/empty.exe", "#!/bin/sh\necho 'bad thing\x01happened' >&2\n", true);
  dir_.Write("root/cgi/silent.exe", "#!/bin/sh\nexit 3\n", true);
  dir_.Write("root/cgi/php.sh", "#!/nowhere/php-cgi\n<?php echo 1;\n");
  dir_.Write("root/cgi/env.sh", "#!/usr/bin/env torvid-no-such-interpreter\nx\n");
  const std::string kNothing = "the program wrote nothing to its standard output";
  struct Case {
    const char* path;
    std::string errorText;
  } const cases[] = {
      {"/cgi/missing.exe", "No such file or directory"},
      {"/cgi/folder", "Is a directory"},
      {"/cgi/empty.exe", kNothing},
      {"/cgi/silent.exe", kNothing},
      {"/cgi/php.sh/x.exe", "the program /nowhere/php-cgi that the script's \"#!\" line names "
                            "could not be started: No such file or directory"},
      {"/cgi/env.sh/x.exe", "the program that the script's \"#!\" line names was not found: "
                            "No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Code(Request(c.path)), 500) << c.path;
    EXPECT_EQ(request_.ErrorText, "Internal Server Error: " + c.errorText) << c.path;
  }
  const std::string log = ErrorLog();
  EXPECT_NE(log.find(" CGI /cgi/missing.exe for 10.9.8.7: Internal Server Error: No such file"),
            std::string::npos) << log;
  // The failure's line, then what the program wrote to its standard error, a record of its
  // own with its control bytes escaped.
  EXPECT_NE(log.find("CGI /cgi/empty.exe for 10.9.8.7: Internal Server Error: " + kNothing +
                     "\r\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find(" CGI " + root_ + "/cgi/empty.exe: bad thing\\x01happened\r\n"),
            std::string::npos) << "control bytes are escaped: " << log;
  EXPECT_NE(log.find("CGI /cgi/silent.exe for 10.9.8.7: Internal Server Error: " + kNothing + "\r\n"),
            std::string::npos) << log;
}

// Each line of a run's standard error is a record naming the script, in a run that answers
// as well; past the kept bytes one record says how much more was dropped.
TEST_F(CgiRequestTest, StandardErrorLinesAreRecordsUpToTheCap) {
  // Writes 14 bytes in two lines, then 70000 times "e" with no line end, all to standard error,
  // and only then a normal answer.
  dir_.Write("root/cgi/noisy.exe",
             "#!/bin/sh\nprintf 'first\\nsecond\\r\\n' >&2\nhead -c 70000 /dev/zero | tr '\\0' e >&2\n"
             "printf 'A: b\\r\\n\\r\\nanswered'\n",
             true);
  EXPECT_EQ(Body(Request("/cgi/noisy.exe")), "answered");
  const std::string log = ErrorLog();
  const std::string script = "CGI " + root_ + "/cgi/noisy.exe: ";
  // The two short lines use 14 of the 65536 kept bytes, line ends included, which leaves 65522 for
  // the "e" run. The other 4478 bytes are the count the last record must give.
  const std::size_t kept = 65536 - std::string("first\nsecond\r\n").size();
  EXPECT_NE(log.find(" " + script + "first\r\n"), std::string::npos) << log.substr(0, 300);
  EXPECT_NE(log.find(" " + script + "second\r\n"), std::string::npos) << log.substr(0, 300);
  EXPECT_NE(log.find(" " + script + std::string(kept, 'e') + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(" " + script + "standard error beyond its first 65536 bytes dropped: " +
                     std::to_string(70000 - kept) + " bytes more\r\n"),
            std::string::npos) << log.substr(log.size() - std::min<std::size_t>(log.size(), 300));
  // One record each for "first", "second", the cut "e" run and the note on dropped bytes.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << "nothing else is logged";
}

TEST_F(CgiRequestTest, RelativeDocumentRootStillFindsScripts) {
  dir_.Write("root/cgi/s.sh", "#!/bin/sh\nprintf 'A: b\\r\\n\\r\\n%s' \"$PATH_TRANSLATED\"\n");
  const std::string saved = platform::CurrentFolder();
  // The current folder is shared by the whole process, so it is changed just for the run and put
  // back before the result is checked.
  ASSERT_TRUE(platform::SetCurrentFolder(dir_.path()));
  Settings.DocumentRoot = "root";
  request_.Path = "/cgi/s.sh/p.exe";
  // Called directly because Request would put the absolute root_ in front of the path. With the
  // root given as "root", PATH_TRANSLATED stays relative too.
  const THttpResponse response =
      RunCgiRequestFor(client_, request_, "root/cgi/s.sh/p.exe", answerLocal_, {}, limits_);
  ASSERT_TRUE(platform::SetCurrentFolder(saved));
  EXPECT_EQ(Body(response), "root/p.exe");
}

// Only a blank inside the text calls for quotes. An absolute URL is recognised by "://", so
// "mailto:a@b" with its lone colon is none.
TEST(CgiHelpers, QuoteIfSpacedAndIsAbsoluteUrl) {
  EXPECT_EQ(QuoteIfSpaced("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(QuoteIfSpaced("/ab/c"), "/ab/c");
  EXPECT_EQ(QuoteIfSpaced(" /ab "), " /ab ") << "outer blanks alone do not count";
  EXPECT_EQ(QuoteIfSpaced(""), "");
  EXPECT_TRUE(IsAbsoluteUrl("https://x/"));
  EXPECT_TRUE(IsAbsoluteUrl("ftp://x"));
  EXPECT_FALSE(IsAbsoluteUrl("/x.html"));
  EXPECT_FALSE(IsAbsoluteUrl("mailto:a@b"));
}

TEST(CgiHelpers, RedirectToSetsLocation) {
  THTTPData request;
  // RedirectTo writes the Location into this optional header, so the header has to exist first;
  // the returned answer itself carries just the 302.
  request.ResponseHeader.emplace();
  const THttpResponse response = RedirectTo("/docs/", request);
  ASSERT_TRUE(std::holds_alternative<THttpResponseErrorCode>(response));
  EXPECT_EQ(std::get<THttpResponseErrorCode>(response).Code, 302);
  EXPECT_EQ(request.ResponseHeader->Location, "/docs/");
}

}  // namespace
}  // namespace torvid
