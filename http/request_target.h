// The syntax of what names the resource and its host in a request: the Host value and the
// absolute form of a request target (RFC 9112 sections 3.2 and 3.2.2). A request whose
// Host a proxy in front would route differently, or read at all where the server does
// not, is refused rather than guessed at.
#pragma once
#include <string>
#include <string_view>

namespace torvid {

// A host with an optional ":port" (RFC 3986): a reg-name (unreserved bytes, sub-delims,
// %XX escapes; an IPv4 address is one), or an IPv6 literal in brackets; the port digits
// only. Not empty.
bool IsHostAndPort(std::string_view value);

enum class TTargetForm {
  Origin,    // anything not written "scheme://": left to the path's own checks
  Absolute,  // "http://authority/path?query" or https: authority and rest are set
  Refused,   // another scheme, or an authority that is not a host[:port]
};

// Splits a target in absolute form: authority receives the host[:port], originForm what
// follows it as a target in origin form ("/" when nothing does, "/" put before a bare
// "?query").
TTargetForm SplitAbsoluteTarget(std::string_view target, std::string_view& authority,
                                std::string& originForm);

}  // namespace torvid
