// The system's database of media types, read in two passes.
//
// Each entry pairs a name with a value, as the media-type table reads them:
//  - pass 1 ("Extension" pass): name = a media type, value = an extension with its dot;
//    read from /etc/mime.types on POSIX (every extension of a type line, file order).
//  - pass 2 ("Content Type" pass): name = an extension with its dot, value = a media type;
//    the built-in table of common web types (WebMediaTypes) on POSIX; on Windows the
//    registry's entries followed by that table, so that the table answers only the
//    extensions the registry lacks.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace platform {

using MimeEntry = std::pair<std::string, std::string>;  // name, value
std::vector<MimeEntry> ReadMimeDatabase(int pass);
// The built-in table of common web types, in the pass-2 form (".css", "text/css").
std::vector<MimeEntry> WebMediaTypes();
// For tests: pass 1 read from another file.
std::vector<MimeEntry> ReadMimeTypesFile(const std::string& path);

}  // namespace platform
