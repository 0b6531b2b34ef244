// The remembered answers to "which program runs this script?", one per script path, kept
// for the life of the process: successful and failed look-ups alike.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/collections.h"

namespace torvid {

struct TExecutableCache {
  std::string FileName;        // the script's path exactly as asked for (the key)
  std::string ExecutablePath;  // the program's path; empty when the look-up failed
  std::int32_t ResultCode = 0;  // above 32: found; 31: no program; other: an error code
  std::string Argument;        // the program's own argument from the script's "#!" line
};

struct TExecutableCacheTraits {
  static const std::string& KeyOf(const std::unique_ptr<TExecutableCache>& entry) {
    return entry->FileName;
  }
  // Byte for byte and case-sensitive, as the script path was asked for.
  static int Compare(const std::string& a, const std::string& b) { return CompareBytes(a, b); }
};

class TExecutableCacheColl
    : public TSortedColl<std::unique_ptr<TExecutableCache>, std::string, TExecutableCacheTraits> {
 public:
  // The remembered answer for scriptPath, or the system's, then remembered; under the
  // collection's lock, so two threads never ask the system about one new script at once.
  // programPath and argument are filled only for a result above 32. A full collection
  // still answers but stops remembering.
  std::int32_t Find(const std::string& scriptPath, const std::string& scriptFolder,
                    std::string& programPath, std::string& argument);
};

// The process's one cache (CreateExecutableCache makes it at start-up).
std::int32_t FindScriptExecutable(const std::string& scriptPath, const std::string& scriptFolder,
                                  std::string& programPath, std::string& argument);

}  // namespace torvid
