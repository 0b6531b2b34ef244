// The command-line settings: port and address parsing, and what ReadCommandLine keeps.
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
      ASSERT_NE(address, -1) << c.text;
      EXPECT_EQ(IPv4ToText(static_cast<std::uint32_t>(address)), c.dotted) << c.text;
    }
  }
}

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
  EXPECT_EQ(Settings.BindAddress, 0u);
  EXPECT_EQ(Settings.LogFolder, "log");
  EXPECT_EQ(Settings.WorkFolder, "");
}

TEST_F(ReadCommandLineTest, EveryArgumentInItsPlace) {
  ReadCommandLine({"www/", "0", "127.0.0.1", "logs", "work"});
  EXPECT_EQ(Settings.DocumentRoot, "www") << "one trailing separator is dropped";
  EXPECT_EQ(Settings.ListenPort, 0);
  EXPECT_EQ(IPv4ToText(Settings.BindAddress), "127.0.0.1");
  EXPECT_EQ(Settings.LogFolder, "logs");
  EXPECT_EQ(Settings.WorkFolder, "work");

  ReadCommandLine({"www//"});
  EXPECT_EQ(Settings.DocumentRoot, "www/") << "only one separator is dropped";
}

TEST_F(ReadCommandLineTest, RefusedPortAndAddressKeepTheDefaults) {
  Settings.ListenPort = 1;
  Settings.BindAddress = 1;
  ReadCommandLine({"www", "80a", "1.2.3"});
  EXPECT_EQ(Settings.ListenPort, 8080);
  EXPECT_EQ(Settings.BindAddress, 0u);
}

}  // namespace
}  // namespace torvid
