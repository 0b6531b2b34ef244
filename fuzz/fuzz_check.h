// Shared by the fuzz targets: a broken invariant is reported and ends the run, so that
// libFuzzer records the input as a crash.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

namespace torvid::fuzz {

// A byte string in C escape form, for messages.
inline std::string Escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] inline void Broken(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace torvid::fuzz

#define FUZZ_CHECK(cond)                                                 \
  do {                                                                   \
    if (!(cond)) ::torvid::fuzz::Broken(__FILE__, __LINE__, #cond);      \
  } while (0)
