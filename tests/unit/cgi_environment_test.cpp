/*
 * Checks the environment block a CGI program is started with: NUL-ended entries in a row, closed
 * by one empty entry. The fixture puts a known document root and port into the shared Settings and
 * restores the old values afterwards. The tests fill a request record and build the block; most
 * then let the fixture strip the part inherited from the server process and compare the rest by
 * position. The order and number of the request's entries are therefore part of what is tested.
 */
#include "cgi/cgi_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "model/request_record.h"
#include "model/settings.h"
#include "platform/file.h"
#include "platform/process.h"

namespace torvid {
namespace {

// The block's entries, each without its NUL, up to the empty entry that ends it.
std::vector<std::string> Entries(const std::string& block) {
  std::vector<std::string> entries;
  std::size_t i = 0;
  while (i < block.size() && block[i] != '\0') {
    // Each entry needs its own NUL, so that end + 1 lands on the next entry or on the closing NUL.
    // For "A=1\0B=2\0\0" i goes 0, 4, 8, and the loop stops at 8.
    const std::size_t end = block.find('\0', i);
    entries.push_back(block.substr(i, end - i));
    i = end + 1;
  }
  return entries;
}

class CgiEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings is global: a root or port left changed here would reach the tests that run later.
    saved_ = Settings;
    Settings.DocumentRoot = "/srv/site";
    Settings.ListenPort = 8080;
  }
  void TearDown() override { Settings = saved_; }

  // The block with the server's own entries taken off the front (they must be there).
  std::vector<std::string> CgiEntries(const std::string& block) {
    const std::string inherited = platform::ProcessEnvironmentBlock();
    // Every inherited entry keeps its own NUL, so the cut falls exactly where the request's
    // entries start.
    const std::string own = inherited.substr(0, inherited.size() - 1);  // its final NUL off
    EXPECT_EQ(block.compare(0, own.size(), own), 0) << "the server's environment comes first";
    // The length is passed because a string made from the literal alone would stop at its first
    // NUL and be empty.
    EXPECT_EQ(block.substr(block.size() - 2), std::string("\0\0", 2));
    return Entries(block.substr(own.size()));
  }

  TSettings saved_;
  THTTPData request_;
};

TEST_F(CgiEnvironmentTest, WritesTheThirtyOneVariablesInOrder) {
  request_.Path = "/cgi/s.pl/a/b.exe";
  request_.Uri = "/cgi/s.pl/a/b.exe?q=%41+b";
  request_.Method = "POST";
  request_.Query = "q=%41+b";
  request_.Version = "HTTP/1.0";
  TRequestHeader& h = request_.RequestHeader;
  h.Accept = "text/*";
  h.AcceptCharset = "gbk";
  h.AcceptEncoding = "gzip";
  h.AcceptLanguage = "zh";
  h.From = "a@b";
  h.Host = "example";
  h.Referer = "http://r/";
  h.UserAgent = "Agent/1";
  h.Cookie = "c=1";
  h.Authorization = "Basic eA==";
  request_.RequestEntity.ContentType = "application/x-www-form-urlencoded";
  request_.RequestEntity.ContentLength = "12";
  const std::vector<std::string> expected = {
      "PATH_INFO=/a/b.exe",
      "PATH_TRANSLATED=/srv/site/a/b.exe",
      "REMOTE_HOST=10.1.2.3",
      "REMOTE_ADDR=10.1.2.4",
      "GATEWAY_INTERFACE=CGI/1.1",
      "SCRIPT_NAME=/cgi/s.pl/a/b.exe",
      "REQUEST_METHOD=POST",
      "HTTP_ACCEPT=text/*",
      "HTTP_ACCEPT_CHARSET=gbk",
      "HTTP_ACCEPT_ENCODING=gzip",
      "HTTP_ACCEPT_LANGUAGE=zh",
      "HTTP_FROM=a@b",
      "HTTP_HOST=example",
      "HTTP_REFERER=http://r/",
      "HTTP_USER_AGENT=Agent/1",
      "HTTP_COOKIE=c=1",
      "QUERY_STRING=q=%41+b",
      "SERVER_SOFTWARE=Torvid/2.0",
      "SERVER_NAME=TORVID",
      "SERVER_PROTOCOL=HTTP/1.0",
      "SERVER_PORT=8080",
      "CONTENT_TYPE=application/x-www-form-urlencoded",
      "CONTENT_LENGTH=12",
      "USER_NAME=",
      "USER_PASSWORD=",
      "AUTH_TYPE=",
      "AUTHORIZATION=Basic eA==",
      "SCRIPT_FILENAME=/srv/site/cgi/s.pl",
      "DOCUMENT_ROOT=/srv/site",
      "REQUEST_URI=/cgi/s.pl/a/b.exe?q=%41+b",
      "REDIRECT_STATUS=200",
  };
  // The extra path goes in without a leading slash and gets one in PATH_INFO, while SCRIPT_NAME
  // keeps the whole request path. The two addresses differ in their last digit, so swapping them
  // would show.
  EXPECT_EQ(CgiEntries(BuildCgiEnvironment("10.1.2.3", "10.1.2.4", request_, "a/b.exe",
                                           "/srv/site/cgi/s.pl")),
            expected);
}

TEST_F(CgiEnvironmentTest, ScriptAndRootAreAbsoluteFromARelativeRoot) {
  // A program runs in its script's folder, where a relative path would name nothing.
  Settings.DocumentRoot = "site";
  const std::string cwd = platform::CurrentFolder();
  const std::vector<std::string> entries =
      CgiEntries(BuildCgiEnvironment("h", "a", request_, "", "site/cgi/x.php"));
  ASSERT_EQ(entries.size(), 31u);
  EXPECT_EQ(entries[27], "SCRIPT_FILENAME=" + cwd + "/site/cgi/x.php");
  EXPECT_EQ(entries[28], "DOCUMENT_ROOT=" + cwd + "/site");
}

TEST_F(CgiEnvironmentTest, EmptyValuesAreStillWritten) {
  request_.Path = "/cgi/x.exe";
  request_.Method = "GET";
  const std::vector<std::string> entries =
      CgiEntries(BuildCgiEnvironment("1.2.3.4", "1.2.3.4", request_, "", "/srv/site/cgi/x.exe"));
  ASSERT_EQ(entries.size(), 31u);
  EXPECT_EQ(entries[0], "PATH_INFO=");
  EXPECT_EQ(entries[1], "PATH_TRANSLATED=");
  EXPECT_EQ(entries[21], "CONTENT_TYPE=");
  EXPECT_EQ(entries[22], "CONTENT_LENGTH=0") << "a request without a body says 0";
  for (const std::string& e : entries) EXPECT_NE(e.find('='), std::string::npos) << e;
}

TEST_F(CgiEnvironmentTest, InheritedVariableOfTheSameNameComesFirst) {
  setenv("QUERY_STRING", "inherited", 1);
  request_.Query = "from-request";
  const std::string block = BuildCgiEnvironment("h", "a", request_, "", "/srv/site/x.exe");
  unsetenv("QUERY_STRING");
  // The whole block is split here, not passed to CgiEntries: the variable is unset again by now,
  // so the process environment no longer matches the front of this block.
  const std::vector<std::string> all = Entries(block);
  std::vector<std::string> found;
  for (const std::string& e : all)
    if (e.rfind("QUERY_STRING=", 0) == 0) found.push_back(e);
  EXPECT_EQ(found, (std::vector<std::string>{"QUERY_STRING=inherited", "QUERY_STRING=from-request"}));
}

TEST_F(CgiEnvironmentTest, NulInsideAValueCannotAddAVariable) {
  request_.RequestHeader.UserAgent = std::string("x\0LD_PRELOAD=/tmp/evil.so", 25);
  // The explicit lengths carry the NULs into the values. A value ends at its first NUL, so this
  // one, which starts with it, comes out empty.
  request_.RequestHeader.Cookie = std::string("\0PATH=/tmp", 10);
  const std::vector<std::string> entries =
      CgiEntries(BuildCgiEnvironment("h", "a", request_, "", "/srv/site/x.exe"));
  ASSERT_EQ(entries.size(), 31u);
  EXPECT_EQ(entries[14], "HTTP_USER_AGENT=x");
  EXPECT_EQ(entries[15], "HTTP_COOKIE=");
  for (const std::string& e : entries) {
    EXPECT_NE(e.rfind("LD_PRELOAD=", 0), 0u) << e;
    // The '=' belongs to the prefix, so PATH_INFO= and PATH_TRANSLATED= do not match.
    EXPECT_NE(e.rfind("PATH=", 0), 0u) << e;
  }
}

}  // namespace
}  // namespace torvid
