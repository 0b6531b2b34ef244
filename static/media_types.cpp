// The media-type table: built once at start-up from the system's media-type database,
// read without locks by every connection thread afterwards.
#include "static/media_types.h"

#include "base/text.h"
#include "platform/mime_source.h"

namespace torvid {

TContentTypeColl* ContentTypes = nullptr;

namespace {

// Owns the table behind ContentTypes, so that loading it again (in tests) frees the old one.
std::unique_ptr<TContentTypeColl>& ContentTypesOwner() {
  static std::unique_ptr<TContentTypeColl> owner;
  return owner;
}

// Adds one pair unless its key or media type is empty or the key is present already: the
// entry that came first keeps its place.
void AddContentType(TContentTypeColl& table, const std::string& mediaType,
                    const std::string& keySource) {
  std::string key = LowerCaseAscii(keySource);
  DeleteFirstChar(key);  // the dot of ".gif"; a value without a dot loses a letter all the same
  if (key.empty() || mediaType.empty()) return;
  std::int32_t index = 0;
  if (table.Search(key, index)) return;
  auto item = std::make_unique<TContentType>();
  item->ContentType = mediaType;
  item->Extension = std::move(key);
  // A full table (32768 entries) takes nothing more; the rest of the database is dropped.
  table.InsertAt(index, std::move(item));
}

}  // namespace

void ReadContentTypes(TContentTypeColl& table,
                      const std::vector<std::pair<std::string, std::string>>& entries,
                      bool swapped) {
  for (const auto& [name, value] : entries) {
    if (swapped) {
      AddContentType(table, value, name);
    } else {
      AddContentType(table, name, value);
    }
  }
}

void LoadContentTypes() {
  auto table = std::make_unique<TContentTypeColl>();
  ReadContentTypes(*table, platform::ReadMimeDatabase(1), false);
  ReadContentTypes(*table, platform::ReadMimeDatabase(2), true);
  ContentTypes = table.get();
  ContentTypesOwner() = std::move(table);
}

std::string_view LookupContentType(const std::string& extension) {
  if (ContentTypes == nullptr || extension.empty()) return {};
  std::int32_t index = 0;
  if (!ContentTypes->Search(extension, index)) return {};
  return ContentTypes->ItemAt(index)->ContentType;
}

}  // namespace torvid
