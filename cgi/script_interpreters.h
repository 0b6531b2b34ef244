// The programs the operator names for script extensions (".php=/usr/bin/php-cgi"): they
// run scripts that name no program of their own.
#pragma once
#include <string>

namespace torvid {

// The program set for the script's extension (compared without regard to the case of
// ASCII letters); false when none is.
bool InterpreterFor(const std::string& scriptPath, std::string& program);

}  // namespace torvid
