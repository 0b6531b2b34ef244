// The table from file extension (lower case, no dot) to media type.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/collections.h"

namespace torvid {

struct TContentType {
  std::string ContentType;
  std::string Extension;  // the key
};

struct ContentTypeTraits {
  static const std::string& KeyOf(const std::unique_ptr<TContentType>& item) {
    return item->Extension;
  }
  static int Compare(const std::string& a, const std::string& b) { return CompareBytes(a, b); }
};
using TContentTypeColl = TSortedColl<std::unique_ptr<TContentType>, std::string, ContentTypeTraits>;

extern TContentTypeColl* ContentTypes;

// Builds ContentTypes from the system's media-type database, in its two passes.
void LoadContentTypes();
// Adds one pass's entries (name, value) to a table; swapped: the value is the media type.
void ReadContentTypes(TContentTypeColl& table,
                      const std::vector<std::pair<std::string, std::string>>& entries,
                      bool swapped);
// The media type for a lower-case extension, or the empty string; it lives as long as the
// table (loaded once at start-up).
std::string_view LookupContentType(const std::string& extension);

}  // namespace torvid
