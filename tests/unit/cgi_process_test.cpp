/*
 * Tests how a CGI program's output becomes an answer, first with the parser alone and then with
 * real child processes. The parser tests feed blocks of bytes to a collector, which gathers the
 * head, fills the entity header and keeps the start of the body. The runner tests write small
 * shell scripts to a scratch folder, or call a probe program, and check the entity, the reason for
 * a failure and the captured standard error. A failed run gives a null entity, so its reason is
 * read from the fixture's errorText_. Tests that leave background processes behind end them
 * themselves.
 */
#include "cgi/cgi_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cgi_test_support.h"
#include "platform/process.h"
#include "platform/file.h"

namespace torvid {
namespace {

using torvid_test::ProbePath;
using torvid_test::ScratchFolder;

// A block that gives the child a search path and nothing else.
std::string MinimalEnvironment() { return std::string("PATH=/usr/bin:/bin\0\0", 21); }

// The body of a run's answer, from memory or from its temporary file.
std::string BodyOf(const TEntityHeader& entity) {
  // A large answer is kept in its temporary file and a small one in Body, so tests that may get
  // either read it through here.
  if (!entity.BodyFile) return entity.Body;
  std::string body(static_cast<std::size_t>(entity.BodyFile->Size()), '\0');
  const platform::FileHandle file = entity.BodyFile->Rewound();
  std::size_t done = 0;
  // One read may give fewer bytes than asked for, so reading goes on until the size is reached, or
  // until the end or an error.
  while (done < body.size()) {
    const std::int64_t n = platform::ReadFile(file, body.data() + done, body.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // After a short read the unread tail is cut off, so the caller sees a wrong length and not a run
  // of zero bytes.
  body.resize(done);
  return body;
}

struct HeadCase {
  std::vector<std::string> blocks;  // fed one after another
  bool result;                      // of the last FeedCgiOutput
  bool complete;
  // Stays 0 when the head declares no length. The collector is then complete as soon as the head
  // is, since only the end of the output can end the body.
  std::int32_t bodyLength;
};

TEST(FeedCgiOutput, ParsesTheHeadOnceItIsComplete) {
  const HeadCase cases[] = {
      {{"Content-Type: text/plain\r\n\r\nbody"}, true, true, 0},
      {{"Content-Type: text/plain\r\nContent-Length: 10\r\n\r\nbody"}, true, false, 10},
      {{"Content-Length: 4\r", "\n\r\nbo", "dy"}, true, true, 4},
      {{"Content-Type: text/plain\n\nbody"}, true, true, 0},  // LF alone ends a line too
      {{"ab\n\nbody"}, false, true, 0},
      {{"Content-Type: text/plain\r\nab\r\n\r\nbody"}, false, true, 0},
      {{"Content-Length: 2\r\nX: \r\n\r\nbody"}, true, true, 2},
      {{"Content-Length:2\nX:1\n\nbody"}, true, true, 2},  // short lines are field lines too
      {{"Content-Length: 2\r\nno colon\r\n\r\nbody"}, false, true, 2},  // the length still counts
  };
  for (const HeadCase& c : cases) {
    TCollector collector;
    TEntityHeader entity;
    bool result = true;
    // Each block is copied, so data() points to writable bytes and the table stays unchanged. The
    // third case splits both the line end and the body: "bo" and "dy" together make the declared 4
    // bytes.
    for (std::string block : c.blocks)
      result = FeedCgiOutput(collector, entity, block.data(), static_cast<std::int32_t>(block.size()));
    EXPECT_EQ(result, c.result) << c.blocks[0];
    EXPECT_EQ(collector.Complete, c.complete) << c.blocks[0];
    EXPECT_EQ(collector.BodyLength, c.bodyLength) << c.blocks[0];
  }
}

// Feeds the blocks one after another and gives the entity they made.
TEntityHeader FeedAll(const std::vector<std::string>& blocks, TCollector& collector) {
  TEntityHeader entity;
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void. Each block must be accepted, so cases with a malformed line cannot go through this
  // helper.
  for (std::string block : blocks)
    EXPECT_TRUE(FeedCgiOutput(collector, entity, block.data(), static_cast<std::int32_t>(block.size())));
  return entity;
}

// The first empty line ends the head, and whatever line ends follow it belong to the body. Of
// "\r\r\n" only the last CR goes with the LF; the other stays in the value as a control byte and
// drops the field, yet the head still counts as well formed.
TEST(FeedCgiOutput, HeadLinesEndInLfOrCrLfAndTheBodyIsUntouched) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::string contentType, status, body;
  } const cases[] = {
      {"LF alone", {"Content-Type: a/b\nStatus: 201 Made\n\nx\r\ny\n"}, "a/b", "201 Made", "x\r\ny\n"},
      {"CR LF", {"Content-Type: a/b\r\nStatus: 201 Made\r\n\r\nx\ny"}, "a/b", "201 Made", "x\ny"},
      {"mixed, LF empty line", {"Content-Type: a/b\r\nStatus: 201 Made\n\n\r\n"}, "a/b", "201 Made", "\r\n"},
      {"mixed, CR LF empty line", {"Content-Type: a/b\nStatus: 201 Made\r\n\r\n\n"}, "a/b", "201 Made", "\n"},
      {"CR and LF in two blocks", {"Content-Type: a/b\r", "\n", "\r", "\nbody"}, "a/b", "", "body"},
      {"LF then LF in two blocks", {"Content-Type: a/b\n", "\n", "body"}, "a/b", "", "body"},
      // A lone CR ends nothing: the two fields are one line, which holds a control byte.
      {"lone CR", {"Content-Type: a/b\rStatus: 500 X\nStatus: 202 Ok\n\nbody"}, "", "202 Ok", "body"},
      {"CR CR LF", {"Content-Type: a/b\r\r\n\nbody"}, "", "", "body"},
  };
  for (const Case& c : cases) {
    TCollector collector;
    const TEntityHeader entity = FeedAll(c.blocks, collector);
    EXPECT_TRUE(collector.Complete) << c.name;
    EXPECT_EQ(entity.ContentType, c.contentType) << c.name;
    EXPECT_EQ(entity.Status, c.status) << c.name;
    EXPECT_EQ(collector.Body, c.body) << c.name;
  }
}

TEST(FeedCgiOutput, FillsEntityFieldsAndGathersEveryCookie) {
  TCollector collector;
  const TEntityHeader entity = FeedAll(
      {"content-type: text/html\r\nStatus: 404 Gone\r\nLocation: http://x/\r\n"
       "Set-Cookie: a=1; Path=/\r\nContent-Language:de\r\nSET-COOKIE: b=2\r\n\r\n"},
      collector);
  EXPECT_EQ(entity.ContentType, "text/html");
  EXPECT_EQ(entity.Status, "404 Gone");
  EXPECT_EQ(entity.Location, "http://x/");
  EXPECT_EQ(entity.ContentLanguage, "de") << "a line without a blank after its colon is read";
  EXPECT_EQ(entity.SetCookie, "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\n");
  // Status and Location do not appear in the rendered text, and both cookies come out under one
  // spelling of the name, whatever the program wrote.
  EXPECT_EQ(entity.Render(),
            "Content-Language: de\r\nContent-Type: text/html\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\n");
  EXPECT_EQ(entity.PassedFields, "") << "every line here is the server's to interpret";
}

// A line dropped here does not fail the head, unlike one without a colon: FeedAll expects success
// throughout. The literal "a\x01" "b" is in two pieces because \x takes every hex digit that
// follows, so "\x01b" would be a single byte.
TEST(FeedCgiOutput, OtherFieldsPassInTheProgramsOrder) {
  // Each line with whether it goes out as it was written.
  const std::pair<std::string, bool> lines[] = {
      {"X-First: 1", true},
      {"Cache-Control: no-store", true},
      {"vary: Accept", true},  // the program's spelling stays
      {"Content-Type: text/plain", false},  // the entity's own field
      {"X-Tab: a\tb", true},
      {"X-Empty: ", true},
      {"Access-Control-Allow-Origin: *", true},
      {"X-First: 2", true},  // repeated fields are kept, in order
      {"Connection: close", false},
      {"keep-alive: timeout=1", false},
      {"Transfer-Encoding: chunked", false},
      {"Date: Thu, 01 Jan 1970 00:00:00 GMT", false},
      {"SERVER: other", false},
      {"Bad Name: x", false},  // a blank in the name
      {"X(y): 1", false},      // a separator in the name
      {"X-NoBlank:1", true},
      {"X-Ctl: a\x01" "b", false},
      {"X-CR: a\rInjected: 1", false},
      {"X-Del: a\x7f", false},
      {"X-\xb9\xa4: 1", false},  // a byte outside ASCII in the name
      {"Status: 200 OK\x0b", false},  // a control byte drops an interpreted line too
      {"X-Last: end", true},
  };
  std::string head, passed;
  for (const auto& [line, passes] : lines) {
    // The lines go in with LF alone and are expected back with CR LF, so a passed field keeps its
    // text but not its line end.
    head += line + "\n";
    if (passes) passed += line + "\r\n";
  }
  head += "\nbody";
  TCollector collector;
  const TEntityHeader entity = FeedAll({head}, collector);
  EXPECT_EQ(entity.PassedFields, passed);
  EXPECT_EQ(entity.ContentType, "text/plain");
  EXPECT_EQ(entity.Status, "");
  EXPECT_EQ(collector.Body, "body");
}

// The script is named only when it differs from the program, as with an interpreter. An argument
// follows after one blank, and one made of blanks alone adds nothing. Quotes are the caller's work
// and are kept as given.
TEST(BuildCgiCommandLine, JoinsTheParts) {
  struct Case {
    const char *program, *script, *argument, *line;
  } const cases[] = {
      {"/r/x.exe", "/r/x.exe", "", "/r/x.exe"},
      {"\"/r/my x.exe\"", "\"/r/my x.exe\"", "", "\"/r/my x.exe\""},
      {"/usr/bin/perl", "/r/s.pl", "", "/usr/bin/perl /r/s.pl"},
      {"/usr/bin/perl", "/r/s.pl", "a b", "/usr/bin/perl /r/s.pl a b"},
      {"/r/x.exe", "/r/x.exe", "word", "/r/x.exe word"},
      {"/r/x.exe", "/r/x.exe", " ", "/r/x.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildCgiCommandLine(c.program, c.script, c.argument), c.line);
}

// Runs scripts of a scratch folder with small limits, as a connection thread would.
class CgiRunnerTest : public ::testing::Test {
 protected:
  std::unique_ptr<TEntityHeader> Run(const std::string& scriptText, const std::string& body = "",
                                     const std::string& argument = "") {
    // The counter gives each run a file of its own, so a test can run several scripts without
    // overwriting an earlier one.
    const std::string path = dir_.Write("run" + std::to_string(count_++) + ".exe", scriptText, true);
    // Program and script are the same path, so the file is started directly and its #! line picks
    // the shell.
    return RunCgiProcess(path, path, dir_.path() + "/", argument, MinimalEnvironment(), body,
                         nullptr, errorText_, errors_, limits_);
  }
  std::unique_ptr<TEntityHeader> RunProbe(const std::string& argument, const std::string& body = "") {
    return RunProbeWith(argument, body);
  }
  std::unique_ptr<TEntityHeader> RunProbeWith(const std::string& argument, const TCgiInput& body) {
    return RunCgiProcess(ProbePath(), ProbePath(), dir_.path(), argument, MinimalEnvironment(),
                         body, nullptr, errorText_, errors_, limits_);
  }

  ScratchFolder dir_;
  // Wide enough for an ordinary run: 10 seconds and 64 MiB. Tests about a limit lower it before
  // they run anything.
  TCgiLimits limits_{10000, 64 * 1024 * 1024};
  // Not empty at the start, so a test can tell that a successful run clears it.
  std::string errorText_ = "earlier text";
  // Reset by hand between runs within one test, so that each comparison sees the text of one run
  // alone.
  TCgiErrorStream errors_;
  int count_ = 0;
};

TEST_F(CgiRunnerTest, BodyWithoutDeclaredLengthIsEverythingAfterTheHead) {
  auto entity = Run("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello\\nworld'\n");
  ASSERT_TRUE(entity);
  EXPECT_EQ(entity->Body, "hello\nworld");
  // Nothing was declared, so the length is the measured one: 5 bytes, a line feed and 5 more.
  EXPECT_EQ(entity->BodyLength, 11);
  EXPECT_EQ(entity->ContentLength, "11");
  EXPECT_EQ(entity->ContentType, "text/plain");
  EXPECT_EQ(errorText_, "") << "a run that answers replaces the earlier text";
}

// Of the 6 bytes written, a declared 3 keeps "abc", while a declared 30 can never be met and gives
// no answer.
TEST_F(CgiRunnerTest, DeclaredLengthCutsOrFails) {
  auto shorter = Run("#!/bin/sh\nprintf 'Content-Length: 3\\r\\n\\r\\nabcdef'\n");
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->Body, "abc");
  EXPECT_EQ(shorter->ContentLength, "3");
  EXPECT_FALSE(Run("#!/bin/sh\nprintf 'Content-Length: 30\\r\\n\\r\\nabcdef'\n"));
  auto zero = Run("#!/bin/sh\nprintf 'Content-Length: 0\\r\\n\\r\\nabc'\n");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Body, "abc") << "a declared 0 takes everything";
}

// The counts cover all the output read: "Content-Type: text/plain" is 24 bytes and its CR LF makes
// 26. A lone CR is no line end, so the third script's 31 bytes are one unfinished line.
TEST_F(CgiRunnerTest, BrokenOutputGivesNothingAndSaysWhy) {
  struct Case {
    const char* script;
    const char* errorText;
  } const cases[] = {
      {"#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\nab\\r\\n\\r\\nbody'\n",
       "a head line is not \"Name: value\": \"ab\""},
      {"#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n'\n",
       "the output has no head: no empty line ended the head within 26 bytes"},
      {"#!/bin/sh\nprintf 'Hello, world!\\rStill no line end'\n",
       "the output has no head: no empty line ended the head within 31 bytes"},
      {"#!/bin/sh\nexit 0\n", "the program wrote nothing to its standard output"},
      {"#!/bin/sh\nprintf 'Content-Length: 30\\n\\nabcdef'\n",
       "the body ended after 6 of the 30 bytes its Content-Length declares"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Run(c.script)) << c.script;
    EXPECT_EQ(errorText_, c.errorText) << c.script;
  }
}

// The standard error comes apart from why a run failed, in runs that answer too, and only
// its first bytes are kept: the rest is read, so the program can end, and counted.
TEST_F(CgiRunnerTest, StandardErrorIsKeptApartAndCapped) {
  auto entity = Run("#!/bin/sh\necho 'warning: low disk' >&2\nprintf 'Content-Type: a/b\\r\\n\\r\\nok'\n");
  ASSERT_TRUE(entity);
  EXPECT_EQ(entity->Body, "ok");
  EXPECT_EQ(errorText_, "");
  EXPECT_EQ(errors_.Text, "warning: low disk\n");
  EXPECT_EQ(errors_.Dropped, 0);
  errors_ = {};
  EXPECT_FALSE(Run("#!/bin/sh\necho 'broken' >&2\nprintf 'nohead'\n"));
  EXPECT_EQ(errorText_, "the output has no head: no empty line ended the head within 6 bytes");
  EXPECT_EQ(errors_.Text, "broken\n");
  errors_ = {};
  auto flood = Run("#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x >&2\nprintf 'A: b\\r\\n\\r\\nok'\n");
  ASSERT_TRUE(flood) << errorText_;
  EXPECT_EQ(errors_.Text, std::string(kCgiErrorKept, 'x'));
  EXPECT_EQ(errors_.Dropped, 200000 - kCgiErrorKept);
}

TEST_F(CgiRunnerTest, BodyArrivesOnStandardInputAndItsEndFollows) {
  std::string body(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which fits no power-of-two block size, so a lost, doubled
  // or swapped block changes the result. It also covers zero bytes and values above 127.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  // The probe reads its input to the end: only a closed input lets it finish.
  auto echo = RunProbe("echo", body);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Body, body);
}

// Both directions carry far more than a pipe usually holds. If the runner wrote all the input
// before reading any output, it and the probe would wait for each other. The probe ends with the
// number of input bytes it counted, 2097152.
TEST_F(CgiRunnerTest, ProgramThatWritesMuchBeforeReadingDoesNotDeadlock) {
  const std::string body(2 << 20, 'b');
  auto sizes = RunProbe("sizes 3000000", body);
  ASSERT_TRUE(sizes);
  const std::string output = BodyOf(*sizes);
  EXPECT_EQ(output.size(), 3000000u + std::string("\n2097152\n").size());
  EXPECT_EQ(output.substr(3000000), "\n2097152\n");
}

// Past what is held in memory, the body goes to the child from a file and its output to
// the answer through a file, byte for byte; a declared length still cuts it, and what
// fits in memory stays there.
TEST_F(CgiRunnerTest, LargeBodiesTravelThroughTemporaryFiles) {
  std::string body(3 * kBodyHeldInMemory + 12345, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 % 253);
  // With 0 bytes allowed in memory the body goes to its file at the first append, which the check
  // on InFile confirms before the run.
  TSpooledBody input(0);
  ASSERT_TRUE(input.Append(body.data(), body.size()));
  ASSERT_TRUE(input.InFile());
  const std::string none;
  auto echo = RunProbeWith("echo", TCgiInput(none, &input));
  ASSERT_TRUE(echo);
  ASSERT_TRUE(echo->BodyFile);
  EXPECT_EQ(echo->ContentLength, std::to_string(body.size()));
  // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of body.
  EXPECT_TRUE(BodyOf(*echo) == body);

  // The program writes 3000000 bytes but declares 2000000. What is kept is still too much for
  // memory, so the cut must hold for the file as well.
  auto cut = Run("#!/bin/sh\nprintf 'Content-Length: 2000000\\n\\n'\nhead -c 3000000 /dev/zero\n");
  ASSERT_TRUE(cut);
  ASSERT_TRUE(cut->BodyFile);
  EXPECT_EQ(cut->BodyFile->Size(), 2000000);
  EXPECT_EQ(cut->BodyLength, 2000000);

  auto small = RunProbe("echo", std::string(kBodyHeldInMemory - 100, 'x'));
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->BodyFile);
  EXPECT_EQ(small->Body.size(), kBodyHeldInMemory - 100);
}

// The 4 MiB of input cannot all fit in the pipe, so part of it is still unsent when the program
// ends. That must not count as a failure of the run.
TEST_F(CgiRunnerTest, ProgramThatNeverReadsItsInputStillAnswers) {
  auto entity = Run("#!/bin/sh\nprintf 'Content-Type: a/b\\r\\n\\r\\nignored the body'\n",
                    std::string(4 << 20, 'x'));
  ASSERT_TRUE(entity);
  EXPECT_EQ(entity->Body, "ignored the body");
}

TEST_F(CgiRunnerTest, ArgumentTextIsSplitIntoArguments) {
  auto args = RunProbe("args \"two words\" three");
  ASSERT_TRUE(args);
  // The program's own path comes first, then the argument text split at blanks, with the quoted
  // words kept together and their quotes removed.
  EXPECT_EQ(args->Body, "[" + ProbePath() + "]\n[args]\n[two words]\n[three]\n");
  auto cwd = RunProbe("cwd");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(cwd->Body, dir_.path() + "\n") << "the folder given is the child's folder";
}

TEST_F(CgiRunnerTest, MissingProgramSaysWhy) {
  EXPECT_FALSE(RunCgiProcess(dir_ / "none.exe", dir_ / "none.exe", dir_.path(), "",
                             MinimalEnvironment(), std::string(), nullptr, errorText_, errors_, limits_));
  // The / binds tighter than +, so dir_ / "none.exe" gives the full path before the texts are
  // joined around it.
  EXPECT_EQ(errorText_, "the program " + dir_ / "none.exe" +
                            " could not be started: No such file or directory");
}

TEST_F(CgiRunnerTest, HangingProgramIsKilledAtTheTimeLimit) {
  limits_.TimeLimitMs = 500;
  // The script notes its process id before it hangs. Its head is already complete when the time
  // runs out, but without a declared length that is not yet an answer.
  auto entity = Run("#!/bin/sh\necho $$ > " + dir_ / "pid" + "\nprintf 'Content-Type: a/b\\r\\n\\r\\n'\nsleep 60\n",
                    "some body");
  EXPECT_FALSE(entity);
  EXPECT_EQ(errorText_, "the program was still running after 500 ms and was killed");
  const pid_t pid = torvid_test::ReadPidFile(dir_ / "pid");
  // Checked without waiting: the program must already be gone when the run returns.
  EXPECT_FALSE(torvid_test::ProcessAlive(pid));
}

TEST_F(CgiRunnerTest, OutputPastTheLimitKillsTheRun) {
  limits_.OutputLimit = 1 << 20;
  EXPECT_FALSE(RunProbe("sizes 5000000"));
  EXPECT_EQ(errorText_, "the program wrote more than 1048576 bytes and was killed");
  // Standard error has the same limit as the output, although only its first bytes are kept.
  EXPECT_FALSE(Run("#!/bin/sh\nhead -c 3000000 /dev/zero >&2\nprintf 'A: b\\r\\n\\r\\n'\n"));
  EXPECT_EQ(errorText_.rfind("the program wrote more than 1048576 bytes to standard error", 0), 0u)
      << errorText_.substr(0, 100);
  // Exactly the limit is still an answer.
  limits_.OutputLimit = 28 + 5;
  // The limit counts the head too: 24 bytes of field and two CR LF make 28, and "abcde" adds 5, so
  // this output is exactly 33 bytes.
  auto exact = Run("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nabcde'\n");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Body, "abcde");
}

TEST_F(CgiRunnerTest, BackgroundProcessHoldingNothingDoesNotHoldTheRun) {
  // All three standard streams are redirected, so the sleeping process keeps no pipe of the run
  // open and the output ends with the script, even without a declared length.
  auto entity = Run("#!/bin/sh\nsleep 60 </dev/null >/dev/null 2>&1 &\necho $! > " + dir_ / "pid" +
                    "\nprintf 'Content-Type: a/b\\r\\n\\r\\ndone'\n");
  const pid_t background = torvid_test::ReadPidFile(dir_ / "pid");
  ASSERT_TRUE(entity) << errorText_;
  EXPECT_EQ(entity->Body, "done");
  EXPECT_TRUE(torvid_test::ProcessAlive(background)) << "a finished run kills nobody";
  // Left alone, the process would sleep on for the rest of its minute after the test.
  torvid_test::EndLeftover(background);
}

TEST_F(CgiRunnerTest, BackgroundProcessHoldingTheOutput) {
  // With a declared length the answer is known once the program has ended.
  auto declared = Run("#!/bin/sh\nsleep 60 &\necho $! > " + dir_ / "pid1" +
                      "\nprintf 'Content-Length: 4\\r\\n\\r\\ndone'\n");
  const pid_t first = torvid_test::ReadPidFile(dir_ / "pid1");
  ASSERT_TRUE(declared) << errorText_;
  EXPECT_EQ(declared->Body, "done");
  // The run had its 4 declared bytes and did not wait for the sleeper, which still holds the
  // output, so the test ends it here.
  torvid_test::EndLeftover(first);

  // Without one, the end of the output is the end of the body: it must come in time.
  limits_.TimeLimitMs = 700;
  // The sleeper inherits the output, so its end does not come when the script exits. The run waits
  // until the 700 ms are over and gives no answer, although "done" had arrived.
  auto undeclared = Run("#!/bin/sh\nsleep 60 &\necho $! > " + dir_ / "pid2" +
                        "\nprintf 'Content-Type: a/b\\r\\n\\r\\ndone'\n");
  const pid_t second = torvid_test::ReadPidFile(dir_ / "pid2");
  EXPECT_FALSE(undeclared);
  // Only the start of the message is compared, because more text may follow it.
  EXPECT_EQ(errorText_.rfind("the program's output was still open 700 ms after the start", 0), 0u)
      << errorText_;
  // The holder is a child of the script and not of this test, so it may take a moment to disappear
  // after the kill.
  EXPECT_TRUE(torvid_test::WaitGone(second)) << "the holder is killed with the run";
  if (torvid_test::ProcessAlive(second)) torvid_test::EndLeftover(second);

  // One that never stops writing is stopped at the deadline too, not at the output limit.
  auto flooded = Run("#!/bin/sh\nprintf 'Content-Type: a/b\\r\\n\\r\\n'\n"
                     "(while :; do echo flood; done) &\necho $! > " +
                     dir_ / "pid3" + "\n");
  const pid_t third = torvid_test::ReadPidFile(dir_ / "pid3");
  EXPECT_FALSE(flooded);
  EXPECT_EQ(errorText_.rfind("the program's output was still open 700 ms after the start", 0), 0u)
      << errorText_;
  EXPECT_TRUE(torvid_test::WaitGone(third));
  // Needed only if the check above failed: the loop would otherwise go on running after the test.
  if (torvid_test::ProcessAlive(third)) torvid_test::EndLeftover(third);
}

}  // namespace
}  // namespace torvid
