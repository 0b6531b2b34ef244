// Decoder results by name in failure messages, for the tests of the chunked decoder.
#pragma once
#include <ostream>

#include "http/chunked_body.h"

namespace torvid {

inline void PrintTo(TChunkedDecoder::Result r, std::ostream* os) {
  static const char* const kNames[] = {"NeedMore", "Complete", "Malformed", "TooLarge"};
  *os << kNames[static_cast<int>(r)];
}

}  // namespace torvid
