// A folder name of its own below the system's temporary folder, for a test's files: the
// clock's count makes it new for each test, also when tests run side by side.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>

namespace torvid_test {

inline std::filesystem::path FreshTempPath(const std::string& prefix) {
  return std::filesystem::temp_directory_path() /
         (prefix + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
}

}  // namespace torvid_test
