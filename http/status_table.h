// Status codes and their reason phrases.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace torvid {

struct TStatusEntry {
  std::int32_t Code;
  const char* Reason;
};
extern const std::array<TStatusEntry, 38> StatusTable;

// The reason phrase of the first entry with this code; nullptr when the table has none.
const char* ReasonPhrase(std::int32_t code);

}  // namespace torvid
