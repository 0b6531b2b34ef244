// The media-type database on Windows: the registry's HKEY_CLASSES_ROOT
// "MIME\Database\Content Type", read in two passes. Each pass enumerates the sub-keys of
// that key and reads one value of each: pass 1 its "Extension" (name = the sub-key, a
// media type; value = the extension), pass 2 its "Content Type" (name = the sub-key;
// value = the media type). The built-in table of web types follows the second pass: the
// registry of many a system (and wine's) lacks .js, .json, .wasm, .svg, .pdf and more, and
// a browser refuses a module script sent as application/octet-stream. Where both name an
// extension the registry's entry, which comes first, wins.
#include "platform/mime_source.h"

#include <windows.h>

namespace platform {

namespace {

constexpr const char* kContentTypeKey = "MIME\\Database\\Content Type";
// A value is read into a buffer of this size; a longer one reads as empty.
constexpr DWORD kValueBuffer = 250;
// Sub-key names are read into a buffer of this size.
constexpr DWORD kNameBuffer = 1000;

// The value's data as text, whatever its registry type, cut at its first NUL; empty when it
// is missing or longer than the buffer.
std::string ReadRegString(HKEY key, const char* valueName) {
  char data[kValueBuffer];
  DWORD size = sizeof data;
  if (RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size) !=
      ERROR_SUCCESS)
    return std::string();
  std::string text(data, size);
  const std::size_t nul = text.find('\0');
  return nul == std::string::npos ? text : text.substr(0, nul);
}

std::vector<MimeEntry> ReadPass(const char* valueName) {
  std::vector<MimeEntry> entries;
  HKEY root;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kContentTypeKey, 0,
                    KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &root) != ERROR_SUCCESS)
    return entries;
  char className[kNameBuffer];
  DWORD classSize = sizeof className;
  DWORD subKeys = 0;
  if (RegQueryInfoKeyA(root, className, &classSize, nullptr, &subKeys, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    RegCloseKey(root);
    return entries;
  }
  for (DWORD i = 0; i < subKeys; ++i) {
    char name[kNameBuffer];
    DWORD nameSize = sizeof name;
    if (RegEnumKeyExA(root, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      continue;
    const std::string subKey = std::string(kContentTypeKey) + "\\" + std::string(name, nameSize);
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
      continue;
    const std::string value = ReadRegString(key, valueName);
    RegCloseKey(key);
    entries.emplace_back(std::string(name, nameSize), value);
  }
  RegCloseKey(root);
  return entries;
}

}  // namespace

std::vector<MimeEntry> ReadMimeDatabase(int pass) {
  if (pass == 1) return ReadPass("Extension");
  if (pass == 2) {
    std::vector<MimeEntry> entries = ReadPass("Content Type");
    for (MimeEntry& e : WebMediaTypes()) entries.push_back(std::move(e));
    return entries;
  }
  return {};
}

}  // namespace platform
