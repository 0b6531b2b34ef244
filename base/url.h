// URL byte classes, the request-path decoder and the request-line filter.
#pragma once
#include <string>
#include <string_view>

namespace torvid {

bool IsAlpha(unsigned char c);
bool IsDigit(unsigned char c);
bool IsControl(unsigned char c);
bool IsSafe(unsigned char c);
bool IsExtra(unsigned char c);
bool IsReserved(unsigned char c);
bool IsUnsafe(unsigned char c);
bool IsNational(unsigned char c);
bool IsUrlChar(unsigned char c);
bool IsPathChar(unsigned char c);

// In place: true and s decoded, or false and s unchanged.
bool DecodeUrlPath(std::string& s);
// In place: true and line filtered, or false and line unchanged.
bool EscapeQuoted(std::string& line);
// Whether EscapeQuoted would accept line and leave it as it is (no quote, no byte it
// refuses): such a line is read without a copy.
bool EscapeQuotedKeeps(std::string_view line);

}  // namespace torvid
