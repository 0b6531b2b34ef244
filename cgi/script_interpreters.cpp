#include "cgi/script_interpreters.h"

#include <string_view>

#include "base/text.h"
#include "model/settings.h"
#include "platform/file.h"

namespace torvid {

namespace {

// The script's extension with its dot: the text after the last dot of the last
// component, or empty.
std::string_view ExtensionOf(std::string_view path) {
  const std::size_t component = path.find_last_of(platform::kPathSeparators);
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (component != std::string_view::npos && dot < component))
    return {};
  return path.substr(dot);
}

}  // namespace

bool InterpreterFor(const std::string& scriptPath, std::string& program) {
  const std::string_view extension = ExtensionOf(scriptPath);
  if (extension.empty()) return false;
  for (const auto& [known, interpreter] : Settings.CgiInterpreters) {
    if (SameIgnoringCase(extension, known)) {
      program = interpreter;
      return true;
    }
  }
  return false;
}

}  // namespace torvid
