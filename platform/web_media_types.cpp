// The built-in table of common web media types, the same on every platform: the last
// source of the media-type database, for the extensions the system's own sources leave out.
#include "platform/mime_source.h"

namespace platform {

namespace {

struct BuiltInType {
  const char* extension;
  const char* type;
};

// Registered (IANA) types of what web sites commonly serve.
constexpr BuiltInType kBuiltInTypes[] = {
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"png", "image/png"},
    {"apng", "image/apng"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
    {"xhtml", "application/xhtml+xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
};

}  // namespace

std::vector<MimeEntry> WebMediaTypes() {
  std::vector<MimeEntry> entries;
  for (const BuiltInType& t : kBuiltInTypes)
    entries.emplace_back(std::string(".") + t.extension, t.type);
  return entries;
}

}  // namespace platform
