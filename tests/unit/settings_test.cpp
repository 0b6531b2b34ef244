// The command-line settings: port and address parsing (IPv4 and IPv6), and what
// ReadCommandLine keeps.
#include "model/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace torvid {
namespace {

TEST(ParsePort, DigitsUpTo65535) {
  struct Case {
    const char* text;
    std::int32_t port;
  };
  // Leading zeros are accepted, while signs, blanks and trailing letters are refused. Since 0 is a
  // valid port, refusal is -1. The long digit strings must be refused too, not wrapped into range.
  const Case cases[] = {
      {"0", 0},       {"80", 80},         {"08080", 8080},  {"65535", 65535},
      {"65536", -1},  {"70000", -1},      {"80a", -1},
      {"-80", -1},    {"+80", -1},        {" 80", -1},      {"1234567890", -1},
      {"999999999", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePort(c.text), c.port) << '"' << c.text << '"';
}

TEST(ParseBindAddress, FourDottedFieldsInNetworkOrder) {
  struct Case {
    const char* text;
    const char* dotted;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},   {"0.0.0.0", "0.0.0.0"},     {"10.1.2.3", "10.1.2.3"},
      {"001.002.003.004", "1.2.3.4"},
      // What follows a fourth field and its dot is ignored.
      {"127.0.0.1.5", "127.0.0.1"}, {"127.0.0.1x", nullptr},
      {"999.1.1.1", nullptr},       {"1.2.3", nullptr},         {"1.2.3.1000", nullptr},
      {"1.2.x.4", nullptr},         {"255.255.255.255", nullptr}, {"", nullptr},
      {"1..2.3", nullptr},          {"::1", nullptr},
  };
  for (const Case& c : cases) {
    const std::int64_t address = ParseBindAddress(c.text);
    if (c.dotted == nullptr) {
      EXPECT_EQ(address, -1) << c.text;
    } else {
      // This must stop the test before the cast below, which would turn -1 into 255.255.255.255.
      ASSERT_NE(address, -1) << c.text;
      EXPECT_EQ(IPv4ToText(static_cast<std::uint32_t>(address)), c.dotted) << c.text;
    }
  }
}

TEST(ParseIPv6BindAddress, LiteralsBareOrInBrackets) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  // Brackets come as one pair or not at all, with nothing after them. A zone such as "%lo" and an
  // IPv4 address are refused; upper-case digits are shown in lower case.
  const Case cases[] = {
      {"::", "::"},          {"[::]", "::"},         {"::1", "::1"},
      {"[::1]", "::1"},      {"[2001:DB8::7]", "2001:db8::7"},
      {"[::1", nullptr},     {"::1]", nullptr},      {"[]", nullptr},
      {"[[::1]]", nullptr},  {"[::1]:80", nullptr},  {"1::2::3", nullptr},
      {"fe80::1%lo", nullptr}, {"127.0.0.1", nullptr}, {"", nullptr},
  };
  for (const Case& c : cases) {
    platform::IpAddress a;
    const bool read = ParseIPv6BindAddress(c.text, a);
    EXPECT_EQ(read, c.shown != nullptr) << c.text;
    // A refused text has no address to show, and a null expected text must not reach the string
    // comparison.
    if (read && c.shown != nullptr) {
      EXPECT_EQ(AddressText(a), c.shown) << c.text;
    }
  }
}

// Settings is shared by the whole process, so each test works on the real object and the fixture
// puts the saved copy back afterwards. Without that, a changed port or label would leak into later
// tests.
class ReadCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Settings; }
  void TearDown() override { Settings = saved_; }
  TSettings saved_;
};

TEST_F(ReadCommandLineTest, DefaultsForMissingArguments) {
  ReadCommandLine({});
  EXPECT_EQ(Settings.DocumentRoot, "models");
  EXPECT_EQ(Settings.ListenPort, 8080);
  EXPECT_FALSE(Settings.BindAddress.IsV6) << "IPv4 unless told otherwise";
  EXPECT_EQ(AddressText(Settings.BindAddress), "0.0.0.0");
  EXPECT_EQ(Settings.LogFolder, "log");
  EXPECT_EQ(Settings.WorkFolder, "");
}

// Port 0 must be kept as given and not be mistaken for a missing or refused one.
TEST_F(ReadCommandLineTest, EveryArgumentInItsPlace) {
  ReadCommandLine({"www/", "0", "127.0.0.1", "logs", "work"});
  EXPECT_EQ(Settings.DocumentRoot, "www") << "one trailing separator is dropped";
  EXPECT_EQ(Settings.ListenPort, 0);
  EXPECT_FALSE(Settings.BindAddress.IsV6);
  EXPECT_EQ(AddressText(Settings.BindAddress), "127.0.0.1");
  EXPECT_EQ(Settings.LogFolder, "logs");
  EXPECT_EQ(Settings.WorkFolder, "work");

  ReadCommandLine({"www//"});
  EXPECT_EQ(Settings.DocumentRoot, "www/") << "only one separator is dropped";
}

TEST_F(ReadCommandLineTest, AnIPv6AddressArgument) {
  for (const char* text : {"::1", "[::1]"}) {
    ReadCommandLine({"www", "80", text});
    EXPECT_TRUE(Settings.BindAddress.IsV6) << text;
    EXPECT_EQ(AddressText(Settings.BindAddress), "::1") << text;
  }
  // The IPv6 wildcard has to stay IPv6, apart from the IPv4 default 0.0.0.0.
  ReadCommandLine({"www", "80", "::"});
  EXPECT_TRUE(Settings.BindAddress.IsV6);
  EXPECT_EQ(AddressText(Settings.BindAddress), "::");
}

// A refused port keeps the default; a refused address is a failure for the caller to end
// start-up with, never every local address.
TEST_F(ReadCommandLineTest, RefusedPortKeepsTheDefaultRefusedAddressFails) {
  // Starting from 1 shows that the call itself writes 8080 back, rather than leaving the earlier
  // value in place.
  Settings.ListenPort = 1;
  EXPECT_TRUE(ReadCommandLine({"www", "80a", "127.0.0.1"}));
  EXPECT_EQ(Settings.ListenPort, 8080);
  // Stricter than ParseBindAddress, which ignores a fifth field: here "1.2.3.4.5" fails. An empty
  // argument fails as well, unlike a missing one, which gets the default.
  for (const char* address : {"1.2.3", "1.2.3.4.5", "1.2.3.4.", "[::1", "::g", "fe80::1%lo", "localhost", ""}) {
    EXPECT_FALSE(ReadCommandLine({"www", "80", address})) << address;
  }
}

TEST_F(ReadCommandLineTest, HtmlCharsetMustBeAToken) {
  EXPECT_EQ(Settings.HtmlContentType, "text/html;charset=gb2312") << "the default label";
  for (const char* name : {"utf-8", "UTF-8", "iso-8859-1", "Shift_JIS", "x-user+defined"}) {
    ASSERT_TRUE(SetHtmlCharset(name)) << name;
    EXPECT_EQ(Settings.HtmlContentType, std::string("text/html;charset=") + name);
  }
  // Anything that is not a token would break or extend the Content-Type field.
  for (const char* name : {"", "utf 8", "utf-8;q=1", "\"utf-8\"", "utf/8", "utf-8\r\nX-Set: 1",
                           "utf-8\t", "\xe4\xb8\xad", "(x)"}) {
    // A marker no call would produce, so a refused name that still touched the setting would show.
    Settings.HtmlContentType = "unchanged";
    EXPECT_FALSE(SetHtmlCharset(name)) << name;
    EXPECT_EQ(Settings.HtmlContentType, "unchanged") << name;
  }
}

TEST_F(ReadCommandLineTest, CgiFoldersAreUrlFoldersBelowTheRoot) {
  std::string why;
  // Blanks separate the folders, quotes keep a blank inside one, and a trailing slash is dropped:
  // "/cgi-bin/" is stored as "/cgi-bin".
  ASSERT_TRUE(SetCgiFolders("/cgi  /cgi-bin/ \"/my scripts\" /a/b", why)) << why;
  EXPECT_EQ(Settings.CgiFolders, (std::vector<std::string>{"/cgi", "/cgi-bin", "/my scripts", "/a/b"}));
  ASSERT_TRUE(SetCgiFolders("   ", why));
  EXPECT_TRUE(Settings.CgiFolders.empty()) << "blanks alone set no folder";
  // Each refused text must leave this list whole. "/cgi /a//b" shows that one bad folder refuses
  // the entire text: the valid "/cgi" before it is not stored either.
  Settings.CgiFolders = {"/kept"};
  for (const char* text : {"cgi", "/", "//cgi", "/cgi /a//b", "/a/../b", "/./cgi", "/cgi/.",
                           "/c:/x", "/a\\b", "/a\x01b", "\"\""}) {
    EXPECT_FALSE(SetCgiFolders(text, why)) << text;
    EXPECT_NE(why.find("is not a folder of the site"), std::string::npos) << why;
    EXPECT_EQ(Settings.CgiFolders, std::vector<std::string>{"/kept"}) << text;
  }
}

TEST_F(ReadCommandLineTest, CgiInterpretersAreExtensionsAndPrograms) {
  std::string why;
  // The quotes enclose the whole pair, extension included, so the program path may hold a blank.
  ASSERT_TRUE(SetCgiInterpreters(".php=/usr/bin/php-cgi \".py=C:\\Program Files\\py.exe\"", why)) << why;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Settings.CgiInterpreters,
            (Pairs{{".php", "/usr/bin/php-cgi"}, {".py", "C:\\Program Files\\py.exe"}}));
  // A pair needs an extension of one dot and a name, then a program: ".=/x" lacks the name,
  // ".a.b=/x" has a second dot and ".php=" names no program. The two pairs set above must survive
  // each refusal.
  for (const char* text : {"php=/usr/bin/php-cgi", ".php", ".php=", "=/x", ".=/x", ".a.b=/x", ".a/b=/x"}) {
    EXPECT_FALSE(SetCgiInterpreters(text, why)) << text;
    EXPECT_EQ(Settings.CgiInterpreters.size(), 2u) << text;
  }
}

}  // namespace
}  // namespace torvid
