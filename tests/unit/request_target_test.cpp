/*
 * Checks the two steps that take a host from a request target: IsHostAndPort judges the text of an
 * authority, and SplitAbsoluteTarget divides an absolute target into authority and origin form.
 * Both tests run tables of accepted and refused texts.
 */
#include "http/request_target.h"

#include <gtest/gtest.h>

#include <string>

namespace torvid {
namespace {

TEST(IsHostAndPort, RegNameIpv4OrBracketedIpv6WithDigitsForThePort) {
  for (const char* value : {"a", "example.com", "example.com:8080", "127.0.0.1", "127.0.0.1:80",
                            "[::1]", "[::1]:8080", "[2001:db8::7:1.2.3.4]", "a_b~c-d!$&'()*+,;=",
                            "%41b", "x:0"})
    EXPECT_TRUE(IsHostAndPort(value)) << value;
  // A port needs at least one digit, and an IPv6 address needs its brackets, since a bare "::1"
  // could not be told from a host and port.
  for (const char* value : {"", "a b/c", "a b", "a/b", "a:b", "a:", ":80", "[::1", "::1", "[::1]x",
                            "[]", "[g::1]", "a@b", "%4", "%zz", "a\tb", "a?b", "a#b", "[::1]:8x"})
    EXPECT_FALSE(IsHostAndPort(value)) << value;
}

TEST(SplitAbsoluteTarget, HttpTargetsGiveTheirAuthorityAndOriginForm) {
  struct Case {
    std::string target;
    TTargetForm form;
    std::string authority, originForm;
  };
  const Case cases[] = {
      {"http://127.0.0.1/small.txt", TTargetForm::Absolute, "127.0.0.1", "/small.txt"},
      {"HTTPS://example.com:8443/a/b?x=1", TTargetForm::Absolute, "example.com:8443", "/a/b?x=1"},
      {"http://[::1]:80", TTargetForm::Absolute, "[::1]:80", "/"},
      {"http://h?x", TTargetForm::Absolute, "h", "/?x"},
      {"http://h//a", TTargetForm::Absolute, "h", "//a"},  // the path's own checks refuse it
      {"/a?u=http://x/", TTargetForm::Origin, "", ""},
      {"*", TTargetForm::Origin, "", ""},
      {"", TTargetForm::Origin, "", ""},
      {"a:b", TTargetForm::Origin, "", ""},
      {"ftp://h/a", TTargetForm::Refused, "", ""},
      {"git+ssh://h/a", TTargetForm::Refused, "", ""},
      {"http:///a", TTargetForm::Refused, "", ""},
      {"http://u@h/a", TTargetForm::Refused, "", ""},
      {"http://h:x/a", TTargetForm::Refused, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view authority;
    std::string originForm;
    EXPECT_EQ(SplitAbsoluteTarget(c.target, authority, originForm), c.form) << c.target;
    // For the other forms the outputs are not compared, so the table leaves them empty.
    if (c.form != TTargetForm::Absolute) continue;
    EXPECT_EQ(authority, c.authority) << c.target;
    EXPECT_EQ(originForm, c.originForm) << c.target;
  }
}

}  // namespace
}  // namespace torvid
