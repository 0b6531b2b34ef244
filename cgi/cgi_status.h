// The Status field of a CGI program's output (RFC 3875 section 6.3.3): the code and the
// reason the answer's status line carries.
#pragma once
#include <cstdint>
#include <string_view>

namespace torvid {

// Reads a Status value: three digits from 100 to 599, then nothing or a blank and a reason
// without control bytes. False for anything else; a program that writes such a value has
// not said what its answer is, and the status line must never carry its bytes.
bool ParseCgiStatus(std::string_view value, std::int32_t& code, std::string_view& reason);

}  // namespace torvid
