/*
 * Starts real child processes and checks what reaches them: arguments, environment, folder,
 * descriptors and signal state, along with the pipes that join them to the server. Most spawn
 * tests go through RunChild, which creates three pipes, spawns, closes the child's ends, feeds the
 * input and reads both outputs before it takes the exit status. The probe program answers with a
 * fixed header and a report of what it sees, and the tests compare that text. Tests that change
 * the signal state, the search path, the current folder or descriptor 0 change it for the whole
 * test process, so they put it back before their main checks.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "cgi_test_support.h"
#include "platform/file.h"

namespace platform {
namespace {

using torvid_test::ProbePath;
using torvid_test::ScratchFolder;

// The defaults stand for a child that never ran: when a pipe or the spawn fails, started stays
// false and status stays -1.
struct ChildResult {
  bool started = false;
  int status = -1;
  std::string out, err;
};

// Reads a server-side pipe end to its end, with a bound far beyond any honest child.
std::string ReadToEnd(PipeHandle end) {
  std::string text;
  char block[4096];
  // Every read uses up one slice, whether it brings data or times out, so the text cannot grow
  // past 200 * 4096 = 819200 bytes.
  for (int slices = 0; slices < 200; ++slices) {
    const long n = ReadPipe(end, block, sizeof block, 100);
    // A time-out has to be told apart before the test below: the pipe is still open then, while 0
    // is its end and a negative result a failure.
    if (n == kPipeTimedOut) continue;
    if (n <= 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  return text;
}

// Spawns the command line with three fresh pipes, writes input, collects both outputs.
ChildResult RunChild(const std::string& commandLine, const std::string& environment,
                     const std::string& folder = "", const std::string& input = "") {
  ChildResult result;
  PipeHandle inR, inW, outR, outW, errR, errW;
  // The last argument says which end the server keeps: true for the write end of the child's
  // input, false for the read end of an output.
  if (!CreatePipe(inR, inW, true) || !CreatePipe(outR, outW, false) ||
      !CreatePipe(errR, errW, false))
    return result;
  SpawnRequest request{commandLine, environment, folder, inR, outW, errW};
  ChildProcess* child = SpawnProcess(request);
  // The server's copies of the child's ends must go before any reading: as long as outW or errW is
  // open here, the pipe has a writer and ReadToEnd sees no end.
  ClosePipe(inR);
  ClosePipe(outW);
  ClosePipe(errW);
  result.started = child != nullptr;
  if (child != nullptr) {
    if (!input.empty()) WritePipe(inW, input.data(), input.size(), 5000);
    // A child that reads its input to the end gets that end only now, so this must come before its
    // output is collected.
    ClosePipe(inW);
    result.out = ReadToEnd(outR);
    result.err = ReadToEnd(errR);
    result.status = CloseProcess(child);
  } else {
    ClosePipe(inW);
  }
  ClosePipe(outR);
  ClosePipe(errR);
  return result;
}

// Every entry keeps a NUL of its own and one more closes the block: {"A=1"} becomes A=1 and two
// NULs, and an empty list becomes a single NUL.
std::string Block(const std::vector<std::string>& entries) {
  std::string block;
  for (const auto& e : entries) block += e + '\0';
  return block + '\0';
}

// The probe puts this header before its answers, so the expected outputs start with it.
const std::string kHead = "Content-Type: text/plain\r\n\r\n";

TEST(SplitCommandLine, SplitsAsWindowsDoes) {
  struct Case {
    const char* line;
    std::vector<std::string> arguments;
  };
  // Quotes group characters but do not split a word, so a"b c"d is one argument, and an unclosed
  // quote runs to the end of the line. A backslash is an ordinary character, also before a quote:
  // \"x gives \x, because the quote still opens a quoted part.
  const Case cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"prog", {"prog"}},
      {"  prog   a\tb  ", {"prog", "a", "b"}},
      {"\"/my dir/prog\" \"an arg\" x", {"/my dir/prog", "an arg", "x"}},
      {"a\"b c\"d", {"ab cd"}},
      {"prog \"\" last", {"prog", "", "last"}},
      {"prog \"unclosed tail", {"prog", "unclosed tail"}},
      {"back\\slash \\\"x", {"back\\slash", "\\x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << c.line;
}

TEST(FindScriptProgram, ReadsTheFirstLine) {
  ScratchFolder dir;
  struct Case {
    const char* content;
    int code;
    const char* program;
    const char* argument;
  };
  // All that follows the program is one argument, inner spaces kept and the white space at the end
  // of the line cut. The line counts only when #! are the very first characters and a program
  // follows. An env line with -S is not resolved further, so env itself stays the program.
  const Case cases[] = {
      {"#!/bin/sh\necho\n", kScriptProgramFound, "/bin/sh", ""},
      {"#! /bin/sh -e \nx", kScriptProgramFound, "/bin/sh", "-e"},
      {"#!/usr/bin/perl -w -T\r\n", kScriptProgramFound, "/usr/bin/perl", "-w -T"},
      {"#!/usr/bin/env -S sh -e\n", kScriptProgramFound, "/usr/bin/env", "-S sh -e"},
      {"#!/bin/sh", kScriptProgramFound, "/bin/sh", ""},
      {"echo no association\n", kNoScriptProgram, "", ""},
      {"", kNoScriptProgram, "", ""},
      {"#!\n", kNoScriptProgram, "", ""},
      {" #!/bin/sh\n", kNoScriptProgram, "", ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = dir.Write("s" + std::to_string(i++), c.content);
    // These values show whether the call wrote to its output arguments; it may do so only when it
    // finds a program.
    std::string program = "untouched", argument = "untouched";
    EXPECT_EQ(FindScriptProgram(path, dir.path() + "/", program, argument), c.code) << c.content;
    if (c.code == kScriptProgramFound) {
      EXPECT_EQ(program, c.program) << c.content;
      EXPECT_EQ(argument, c.argument) << c.content;
    } else {
      EXPECT_EQ(program, "untouched") << "only a found program is reported";
    }
  }
}

TEST(FindScriptProgram, EnvNameIsFoundOnTheSearchPath) {
  ScratchFolder dir;
  const std::string tool = dir.CopyProbe("bin/probe-tool");
  const std::string script = dir.Write("s.py", "#!/usr/bin/env probe-tool\n");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The slash binds tighter than the plus, so this is the "empty" folder, then "bin", then the old
  // path. The search has to go on past the first folder, which does not hold the tool.
  setenv("PATH", (dir / "empty:" + dir / "bin:" + saved).c_str(), 1);
  std::string program, argument;
  EXPECT_EQ(FindScriptProgram(script, "", program, argument), kScriptProgramFound);
  // The env step is gone from the result: the program is the full path of the tool itself, with no
  // argument left over.
  EXPECT_EQ(program, tool);
  EXPECT_EQ(argument, "");
  const std::string missing = dir.Write("m.py", "#!/usr/bin/env no-such-tool-anywhere\n");
  EXPECT_EQ(FindScriptProgram(missing, "", program, argument), kScriptNotFound);
  setenv("PATH", saved.c_str(), 1);
}

// A script that cannot be read gives kScriptNotFound, which keeps it apart from a readable file
// without a #! line, for which the code is kNoScriptProgram.
TEST(FindScriptProgram, UnreadableScriptsGiveTwo) {
  ScratchFolder dir;
  std::string program, argument;
  EXPECT_EQ(FindScriptProgram(dir / "missing", "", program, argument), kScriptNotFound);
  EXPECT_EQ(FindScriptProgram(dir.path(), "", program, argument), kScriptNotFound)
      << "a folder cannot be read";
}

TEST(SpawnProcess, GivesArgumentsEnvironmentAndFolder) {
  ScratchFolder dir;
  const std::string probe = dir.CopyProbe("my dir/probe");
  const std::string env = Block({"B=2", "A=1", "A=again", "EMPTY="});
  // The quotes keep the space in the program's path. The probe prints its own name first and then
  // each argument in brackets, so the empty argument must show up as [].
  ChildResult args = RunChild("\"" + probe + "\" args \"two words\" \"\"", env);
  ASSERT_TRUE(args.started);
  EXPECT_EQ(args.out, kHead + "[" + probe + "]\n[args]\n[two words]\n[]\n");

  ChildResult environment = RunChild("\"" + probe + "\" env", env);
  EXPECT_EQ(environment.out, kHead + "B=2\nA=1\nA=again\nEMPTY=\n")
      << "exactly the block, in its order, duplicates included";

  ChildResult folder = RunChild("\"" + probe + "\" cwd", env, dir / "my dir");
  EXPECT_EQ(folder.out, kHead + dir / "my dir" + "\n");
  EXPECT_EQ(folder.status, 0);
}

TEST(SpawnProcess, ChildHoldsOnlyItsThreeStandardHandles) {
  // A descriptor opened without close-on-exec must not reach the child either.
  const int leaky = open("/dev/null", O_RDONLY);
  // open takes the lowest free descriptor; one below 3 would coincide with a standard handle and
  // the test would prove nothing.
  ASSERT_GE(leaky, 3);
  ChildResult fds = RunChild(ProbePath() + " fds", Block({}));
  close(leaky);
  EXPECT_EQ(fds.out, kHead + "0\n1\n2\n");
}

TEST(SpawnProcess, ChildStartsWithDefaultSignals) {
  // The server blocks its stop signals and may ignore SIGPIPE; a child must not inherit it.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // A blocked signal mask and ignored signals both survive exec, so the child has clean ones only
  // if the spawn resets them.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  ChildResult signals = RunChild(ProbePath() + " signals", Block({}));
  // Both are restored before the first assertion, so a failed check cannot leave the test process
  // with SIGPIPE ignored or its stop signals blocked.
  sigaction(SIGPIPE, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The low 31 bits are the ordinary signals 1 to 31; from 32 on the C library keeps
  // real-time signals of its own.
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(signals.out.c_str(), "Content-Type: text/plain\r\n\r\nSigBlk:\t%llx\nSigIgn:\t%llx",
                        &blocked, &ignored), 2) << signals.out;
  // Signal n is bit n - 1 of the mask: SIGTERM, 15, would show as 0x4000, and SIGPIPE, 13, as
  // 0x1000 in the ignored set.
  EXPECT_EQ(blocked & 0x7FFFFFFFull, 0u);
  EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u);
}

// Reads the child's ignored set from the probe's "signals" answer.
unsigned long long IgnoredSignals(const ChildResult& signals) {
  // All bits start set, so an answer that cannot be parsed reads as everything ignored and fails
  // the caller's check as well.
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  EXPECT_EQ(std::sscanf(signals.out.c_str(),
                        "Content-Type: text/plain\r\n\r\nSigBlk:\t%llx\nSigIgn:\t%llx", &blocked,
                        &ignored),
            2)
      << signals.out;
  return ignored;
}

TEST(SpawnProcess, SignalsIgnoredAfterAnEarlierStartAreUndoneToo) {
  // Which actions the child sets back is read for every start, not once: an action the
  // server takes up later still stays behind, a real-time signal (past the 31 that some
  // reports of the system cover) included.
  ASSERT_TRUE(RunChild(ProbePath(), Block({})).started);
  const int signals[] = {SIGUSR1, SIGRTMIN + 3};
  struct sigaction ignore {}, previous[2];
  ignore.sa_handler = SIG_IGN;
  for (int i = 0; i < 2; ++i) sigaction(signals[i], &ignore, &previous[i]);
  ChildResult child = RunChild(ProbePath() + " signals", Block({}));
  for (int i = 0; i < 2; ++i) sigaction(signals[i], &previous[i], nullptr);
  const unsigned long long ignored = IgnoredSignals(child);
  // The shift needs a 64-bit one: where SIGRTMIN is 34, the second signal is 37 and its bit is 36.
  for (int signal : signals) EXPECT_EQ(ignored & (1ull << (signal - 1)), 0u) << "signal " << signal;
}

TEST(SpawnProcess, ChildSeesBlockingStandardHandles) {
  // The server's ends of the pipes are non-blocking; the child's own ends must not be,
  // or an ordinary program would take "try again" for a failed read or write.
  ChildResult r = RunChild(ProbePath() + " blocking", Block({}));
  EXPECT_EQ(r.out, kHead + "0 blocking\n1 blocking\n2 blocking\n");
}

TEST(SpawnProcess, RelativeProgramIsAnchoredAtTheServersFolder) {
  ScratchFolder dir;
  // Taken from the child's own folder, sub/probe would mean sub/sub/probe, which is not there, so
  // the spawn succeeds only if the path is resolved against the server's folder.
  dir.CopyProbe("sub/probe");
  const std::string saved = CurrentFolder();
  ASSERT_TRUE(SetCurrentFolder(dir.path()));
  // The child's own folder is another one; the program is still found.
  ChildResult r = RunChild("sub/probe cwd", Block({}), dir / "sub");
  // The current folder belongs to the whole process, so it is set back before a failed check can
  // end the test.
  ASSERT_TRUE(SetCurrentFolder(saved));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out, kHead + dir / "sub" + "\n");
}

TEST(SpawnProcess, BareNameIsSearchedOnThePath) {
  ScratchFolder dir;
  dir.CopyProbe("bin/gateway-tool");
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir / "bin:" + saved).c_str(), 1);
  ChildResult r = RunChild("gateway-tool args", Block({}));
  setenv("PATH", saved.c_str(), 1);
  // The child sees the bare name as its first argument, just as the command line gave it, not the
  // path where it was found.
  EXPECT_EQ(r.out, kHead + "[gateway-tool]\n[args]\n");
}

TEST(SpawnProcess, FailuresSayWhy) {
  ScratchFolder dir;
  const std::string notExecutable = dir.Write("plain.txt", "just text\n");
  // The last argument makes the file executable, so this case gets past the permission check and
  // fails on its content; no shell steps in to run it.
  const std::string noHashBang = dir.Write("script", "echo hi\n", true);
  struct Case {
    std::string line, folder;
    int error;
  } const cases[] = {
      {dir / "missing", "", ENOENT},
      {notExecutable, "", EACCES},
      {noHashBang, "", ENOEXEC},
      {ProbePath(), dir / "no-such-folder", ENOENT},
      {"   ", "", ENOENT},
  };
  for (const Case& c : cases) {
    SpawnRequest request{c.line, Block({}), c.folder, 0, 1, 2};
    // Cleared so that an error left by an earlier case cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(SpawnProcess(request), nullptr) << c.line;
    EXPECT_EQ(LastSystemError(), c.error) << c.line;
  }
}

TEST(SpawnProcess, StandardHandlesBelowThreeStillReachTheChild) {
  // A server whose standard input is closed gets descriptor 0 for its next pipe.
  const int savedInput = dup(0);
  ASSERT_GE(savedInput, 0);
  // A new descriptor takes the lowest free number, so the read end of the next pipe lands on 0.
  close(0);
  PipeHandle inR, inW;
  // Kept in a variable and asserted only after standard input is back, since an assertion here
  // would leave the test process without it.
  const bool created = CreatePipe(inR, inW, true);
  PipeHandle outR, outW, errR, errW;
  CreatePipe(outR, outW, false);
  CreatePipe(errR, errW, false);
  ChildProcess* child = nullptr;
  if (created) {
    SpawnRequest request{ProbePath() + " echo", Block({}), "", inR, outW, errW};
    child = SpawnProcess(request);
  }
  // dup2 also closes what was on descriptor 0, the server's copy of inR, so that end must not be
  // closed a second time below.
  dup2(savedInput, 0);
  close(savedInput);
  ASSERT_TRUE(created);
  EXPECT_EQ(inR, 0) << "the test needs the child's end on descriptor 0";
  if (inR != 0) ClosePipe(inR);  // descriptor 0 is standard input again
  ClosePipe(outW);
  ClosePipe(errW);
  ASSERT_NE(child, nullptr);
  WritePipe(inW, "ping", 4, 5000);
  ClosePipe(inW);
  EXPECT_EQ(ReadToEnd(outR), kHead + "ping");
  EXPECT_EQ(CloseProcess(child), 0);
  ClosePipe(outR);
  ClosePipe(errR);
}

// A child script that leaves a background process holding its output and error open,
// then runs its last line; the test keeps the server's pipe ends.
struct THeldChild {
  // Stays null when a pipe or the spawn fails, and the tests assert on it before they use the
  // rest.
  ChildProcess* child = nullptr;
  PipeHandle inW = kInvalidPipe, outR = kInvalidPipe;
  pid_t background = -1;
};
// The last line decides how long the script itself lives, while the background sleep stays for 60
// seconds unless it is killed.
THeldChild SpawnLeavingAHolder(const ScratchFolder& dir, const std::string& lastLine) {
  const std::string script = dir.Write(
      "holder", "#!/bin/sh\nsleep 60 &\necho $! > " + dir / "pid" + "\n" + lastLine + "\n", true);
  THeldChild held;
  PipeHandle inR, outW;
  if (!CreatePipe(inR, held.inW, true) || !CreatePipe(held.outR, outW, false)) return held;
  // The block is the child's whole environment, so it needs a PATH for the script to find sleep.
  // Output and error share one pipe, so outR ends only when every holder of either has gone.
  SpawnRequest request{script, Block({"PATH=/usr/bin:/bin"}), "", inR, outW, outW};
  held.child = SpawnProcess(request);
  ClosePipe(inR);
  ClosePipe(outW);
  if (held.child != nullptr) held.background = torvid_test::ReadPidFile(dir / "pid");
  return held;
}

TEST(ProcessWait, TimesOutThenTerminateKillsTheWholeGroup) {
  ScratchFolder dir;
  const auto [child, inW, outR, background] = SpawnLeavingAHolder(dir, "sleep 60");
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(WaitForProcess(child, 50));
  char c;
  // The script writes only to its pid file, so the pipe is open but empty: a time-out, not an end.
  EXPECT_EQ(ReadPipe(outR, &c, 1, 20), kPipeTimedOut);
  TerminateProcess(child);
  EXPECT_TRUE(WaitForProcess(child, 10000));
  // The background sleep also holds the write end, so reading an end here proves that it was
  // killed along with the script.
  EXPECT_EQ(ReadPipe(outR, &c, 1, 10000), 0) << "every holder of the output has gone";
  // A child ended by a signal reports 128 plus its number: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(CloseProcess(child), 128 + SIGKILL);
  EXPECT_TRUE(torvid_test::WaitGone(background));
  if (torvid_test::ProcessAlive(background)) torvid_test::EndLeftover(background);
  ClosePipe(inW);
  ClosePipe(outR);
}

TEST(Pipes, WritingToAGoneReaderFailsWithoutASignal) {
  PipeHandle r, w;
  ASSERT_TRUE(CreatePipe(r, w, true));
  ClosePipe(r);
  EXPECT_EQ(WritePipe(w, "x", 1, 100), -1);
  EXPECT_EQ(LastSystemError(), EPIPE);
  ClosePipe(w);
}

TEST(Pipes, FullPipeAndEmptyPipeTimeOut) {
  PipeHandle r, w;
  ASSERT_TRUE(CreatePipe(r, w, true));
  char block[65536] = {};
  long total = 0;
  // The time-out is the expected way out of the loop; 100 rounds only bound it should the pipe
  // never fill.
  for (int i = 0; i < 100; ++i) {
    const long n = WritePipe(w, block, sizeof block, 10);
    if (n == kPipeTimedOut) break;
    ASSERT_GT(n, 0);
    total += n;
  }
  EXPECT_GT(total, 0);
  EXPECT_EQ(WritePipe(w, block, sizeof block, 10), kPipeTimedOut) << "a full pipe never blocks";
  ClosePipe(w);
  ClosePipe(r);

  ASSERT_TRUE(CreatePipe(r, w, false));
  EXPECT_EQ(ReadPipe(r, block, sizeof block, 10), kPipeTimedOut);
  ClosePipe(w);
  // With the last writer gone, the same read gives 0, the end, instead of timing out.
  EXPECT_EQ(ReadPipe(r, block, sizeof block, 10), 0);
  ClosePipe(r);
}

// One wait over several pipe ends: only the ends that can move bytes now are marked, an
// ended pipe counts as ready, and nothing ready means a time-out.
TEST(Pipes, WaitForPipesMarksTheEndsThatAreReady) {
  PipeHandle emptyR, emptyW, fullR, fullW, dataR, dataW;
  ASSERT_TRUE(CreatePipe(emptyR, emptyW, false));
  ASSERT_TRUE(CreatePipe(fullR, fullW, true));
  ASSERT_TRUE(CreatePipe(dataR, dataW, false));
  char block[65536] = {};
  // A time-out of 0 tries without waiting, so the loop stops as soon as the pipe has no room left.
  while (WritePipe(fullW, block, sizeof block, 0) != kPipeTimedOut) {
  }
  // The second field asks for writing instead of reading. Ready starts out true here to show that
  // the wait clears it and does not merely set it.
  PipeWait nothing[2] = {{emptyR, false, true}, {fullW, true, true}};
  EXPECT_FALSE(WaitForPipes(nothing, 2, nullptr, 30));
  EXPECT_FALSE(nothing[0].Ready);
  EXPECT_FALSE(nothing[1].Ready);

  // dataW is the end a child would hold, so the byte goes in with a plain write.
  ASSERT_EQ(write(static_cast<int>(dataW), "x", 1), 1);
  ASSERT_GT(ReadPipe(fullR, block, sizeof block, 0), 0);  // room again
  PipeWait some[3] = {{emptyR}, {fullW, true}, {dataR}};
  EXPECT_TRUE(WaitForPipes(some, 3, nullptr, 1000));
  EXPECT_FALSE(some[0].Ready);
  EXPECT_TRUE(some[1].Ready);
  EXPECT_TRUE(some[2].Ready);

  ClosePipe(emptyW);  // its end is something to read too
  PipeWait ended[1] = {{emptyR}};
  EXPECT_TRUE(WaitForPipes(ended, 1, nullptr, 1000));
  EXPECT_TRUE(ended[0].Ready);
  EXPECT_EQ(ReadPipe(emptyR, block, 1, 0), 0);
  // emptyW is left out because it is closed already, and its number could belong to another
  // descriptor by now.
  for (PipeHandle end : {emptyR, fullR, fullW, dataR, dataW}) ClosePipe(end);
}

// The child's end ends the wait even while its pipes stay quiet (a process it left behind
// holds them), and a wait over an ended child's pipes alone times out.
TEST(Pipes, WaitForPipesEndsWhenTheChildEnds) {
  ScratchFolder dir;
  const auto [child, inW, outR, background] = SpawnLeavingAHolder(dir, "sleep 0.2");
  ASSERT_NE(child, nullptr);
  PipeWait output[1] = {{outR}};
  bool ended = false;
  // One wait may time out before the script's 0.2 seconds are over, so the loop goes on until
  // WaitForProcess, asked without waiting, says the child has ended.
  for (int i = 0; i < 100 && !ended; ++i) {
    WaitForPipes(output, 1, child, 100);
    EXPECT_FALSE(output[0].Ready);
    ended = WaitForProcess(child, 0);
  }
  EXPECT_TRUE(ended);
  // Without a child to watch, only the pipe could end the wait, and the background sleep keeps
  // that open and silent.
  EXPECT_FALSE(WaitForPipes(output, 1, nullptr, 30));
  // The sleep has outlived its script and would run on for the rest of its 60 seconds.
  torvid_test::EndLeftover(background);
  CloseProcess(child);
  ClosePipe(inW);
  ClosePipe(outR);
}

TEST(ProcessEnvironmentBlock, HoldsTheServersEnvironment) {
  setenv("TORVID_BLOCK_TEST", "v=1", 1);
  const std::string block = ProcessEnvironmentBlock();
  unsetenv("TORVID_BLOCK_TEST");
  ASSERT_GE(block.size(), 2u);
  // The length is given because a plain C string would stop at the first NUL and compare as empty.
  EXPECT_EQ(block.substr(block.size() - 2), std::string("\0\0", 2));
  // The NULs on both sides make this a whole entry: 1 + 17 for the name + 1 for the equals sign +
  // 3 for the value + 1 = 23. The value has an equals sign of its own, which must come through
  // unchanged.
  EXPECT_NE(block.find(std::string("\0TORVID_BLOCK_TEST=v=1\0", 23)), std::string::npos);
}

}  // namespace
}  // namespace platform
