/*
 * Checks that a script's first look-up, found or failed, is kept and answers the later ones,
 * whatever happens to the file meanwhile. The tests write or remove scripts in a scratch folder,
 * ask through Find, and then count or list the entries. Each test has a cache of its own, so the
 * counts start from nothing.
 */
#include "cgi/executable_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cgi_test_support.h"
#include "platform/process.h"

namespace torvid {
namespace {

using torvid_test::ScratchFolder;

struct Answer {
  std::int32_t code;
  std::string program, argument;
};

// Program and argument start as "none", so a caller can tell a Find that left them alone from one
// that wrote an empty text.
Answer Ask(TExecutableCacheColl& cache, const std::string& script) {
  Answer a{0, "none", "none"};
  a.code = cache.Find(script, "", a.program, a.argument);
  return a;
}

TEST(ExecutableCache, RemembersFailedAnswersUntilRestart) {
  ScratchFolder dir;
  TExecutableCacheColl cache;
  const std::string first = dir.Write("a.pl", "print 1;\n");
  EXPECT_EQ(Ask(cache, first).code, platform::kNoScriptProgram);
  // The script gains a "#!" line: the remembered answer still holds.
  dir.Write("a.pl", "#!/usr/bin/perl -w\n");
  EXPECT_EQ(Ask(cache, first).code, platform::kNoScriptProgram);
  // A script not asked about yet gets the new answer.
  const std::string second = dir.Write("b.pl", "#!/usr/bin/perl -w\n");
  const Answer b = Ask(cache, second);
  EXPECT_EQ(b.code, platform::kScriptProgramFound);
  EXPECT_EQ(b.program, "/usr/bin/perl");
  EXPECT_EQ(b.argument, "-w");
  // A missing script is remembered as missing, even once it appears.
  const std::string later = dir / "c.pl";
  EXPECT_EQ(Ask(cache, later).code, platform::kScriptNotFound);
  EXPECT_EQ(Ask(cache, later).program, "none") << "a failed answer names no program";
  dir.Write("c.pl", "#!/bin/sh\n");
  EXPECT_EQ(Ask(cache, later).code, platform::kScriptNotFound);
  // Six questions about three paths: a hit adds no entry, and failed answers count as entries too.
  EXPECT_EQ(cache.Count(), 3);
}

TEST(ExecutableCache, HitIsAnsweredFromMemory) {
  ScratchFolder dir;
  TExecutableCacheColl cache;
  const std::string script = dir.Write("s.py", "#!/bin/sh -e\n");
  const Answer before = Ask(cache, script);
  // With the script gone, a fresh look at the disk could not find the program, so the answer below
  // can only be the remembered one.
  std::filesystem::remove(script);
  const Answer after = Ask(cache, script);
  EXPECT_EQ(after.code, before.code);
  EXPECT_EQ(after.program, "/bin/sh");
  EXPECT_EQ(after.argument, "-e");
}

TEST(ExecutableCache, KeysAreCaseSensitiveAndSorted) {
  ScratchFolder dir;
  TExecutableCacheColl cache;
  const std::string lower = dir.Write("s.py", "#!/bin/sh\n");
  const std::string upper = dir / "S.PY";  // no such file: its own entry and answer
  // Asked in the order z, s, S but listed by byte value: the paths share their folder, so 'S'
  // (0x53) comes before 's' (0x73) and 'z' (0x7A).
  Ask(cache, dir / "z.py");
  Ask(cache, lower);
  Ask(cache, upper);
  EXPECT_EQ(Ask(cache, lower).code, platform::kScriptProgramFound);
  EXPECT_EQ(Ask(cache, upper).code, platform::kScriptNotFound);
  ASSERT_EQ(cache.Count(), 3);
  EXPECT_EQ(cache.ItemAt(0)->FileName, upper);
  EXPECT_EQ(cache.ItemAt(1)->FileName, lower);
  EXPECT_EQ(cache.ItemAt(2)->FileName, dir / "z.py");
  EXPECT_EQ(cache.ItemAt(2)->ExecutablePath, "") << "a failed look-up stores no program";
}

TEST(ExecutableCache, ConcurrentLookUpsMakeOneEntryPerScript) {
  ScratchFolder dir;
  TExecutableCacheColl cache;
  std::vector<std::string> scripts;
  for (int i = 0; i < 4; ++i)
    scripts.push_back(dir.Write("s" + std::to_string(i), "#!/bin/sh\n"));
  std::vector<std::thread> threads;
  // Each thread adds only to its own element, so the counts need no lock; they are read after the
  // joins.
  std::vector<int> found(16, 0);
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      // In round 0, threads 0, 4, 8 and 12 all ask for script 0, and the other scripts likewise
      // get four threads each, so first look-ups of one script can overlap. Each right answer adds
      // 1, hence 50 per thread.
      for (int round = 0; round < 50; ++round)
        found[static_cast<std::size_t>(t)] +=
            Ask(cache, scripts[static_cast<std::size_t>((t + round) % 4)]).program == "/bin/sh";
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.Count(), 4);
  for (int n : found) EXPECT_EQ(n, 50);
}

}  // namespace
}  // namespace torvid
