/*
 * Answers which program runs a script, asking the system on the first request for a path and the
 * collection afterwards. FindScriptExecutable passes each request to the one shared collection,
 * which CreateExecutableCache must have made first. A remembered answer is not checked again, so a
 * changed script keeps its old one.
 */
#include "cgi/executable_cache.h"

#include "base/fatal.h"
#include "cgi/cgi_process.h"
#include "cgi/cgi_request.h"
#include "platform/process.h"

namespace torvid {

namespace {

// Made once at start-up and never freed: connection threads may still use it while the
// process ends.
TExecutableCacheColl* ExecutableCache = nullptr;

std::unique_ptr<TExecutableCache> AskSystem(const std::string& scriptPath,
                                            const std::string& scriptFolder) {
  auto entry = std::make_unique<TExecutableCache>();
  entry->FileName = scriptPath;
  std::string program, argument;
  entry->ResultCode = platform::FindScriptProgram(scriptPath, scriptFolder, program, argument);
  if (entry->ResultCode > 32) {
    entry->ExecutablePath = program;
    entry->Argument = argument;
  }
  return entry;
}

}  // namespace

std::int32_t TExecutableCacheColl::Find(const std::string& scriptPath,
                                        const std::string& scriptFolder,
                                        std::string& programPath, std::string& argument) {
  // The lock is held through the system's look-up too, so a slow one also delays requests for
  // other scripts.
  Lock();
  std::int32_t index = 0;
  const TExecutableCache* answer = nullptr;
  std::unique_ptr<TExecutableCache> unstored;
  if (Search(scriptPath, index)) {
    answer = ItemAt(index).get();
  } else {
    std::unique_ptr<TExecutableCache> entry = AskSystem(scriptPath, scriptFolder);
    answer = entry.get();
    // The answer pointer stays good either way, as the entry itself does not move: the collection
    // owns it, or unstored keeps it until the return. This relies on a refused insertion leaving
    // entry unmoved.
    if (!InsertAt(index, std::move(entry))) unstored = std::move(entry);  // full
  }
  // Copied out before Unlock, while no other thread can change the collection.
  const std::int32_t code = answer->ResultCode;
  if (code > 32) {
    programPath = answer->ExecutablePath;
    argument = answer->Argument;
  }
  Unlock();
  return code;
}

std::int32_t FindScriptExecutable(const std::string& scriptPath, const std::string& scriptFolder,
                                  std::string& programPath, std::string& argument) {
  if (ExecutableCache == nullptr) FatalExit("the executable cache is used before start-up made it");
  return ExecutableCache->Find(scriptPath, scriptFolder, programPath, argument);
}

void CreateExecutableCache() {
  if (ExecutableCache != nullptr) return;
  ExecutableCache = new TExecutableCacheColl;
  // Taken once so that the lock is ready before the first connection thread runs.
  ExecutableCache->Lock();
  ExecutableCache->Unlock();
}

}  // namespace torvid
