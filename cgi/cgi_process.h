// The CGI process runner: starts one program with pipes for its standard input, output and
// error, writes the request body into it, collects its output while it runs, and gives
// the output back as an entity record (the program's head lines parsed, and its body).
// The calling thread serves all three pipes itself, in one wait over them and the child.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/collector.h"
#include "http/headers.h"
#include "http/spooled_body.h"
#include "net/thread.h"
#include "platform/process.h"

namespace torvid {

// How long a run may last and how much it may write. Operator settings, read once at
// start-up by ReadCgiLimitOverrides from the server's environment:
//   TORVID_CGI_TIME_LIMIT_MS  milliseconds from the start of a run until its program has
//                             ended and its output is closed (default 300000: 5 minutes)
//   TORVID_CGI_OUTPUT_LIMIT   bytes a run may write to its standard output, and to its
//                             standard error (default 268435456: 256 MiB)
// A run that passes either is ended with everything it started and
// answered with 500.
struct TCgiLimits {
  std::int32_t TimeLimitMs = 300000;
  std::int32_t OutputLimit = 256 * 1024 * 1024;
};
extern TCgiLimits CgiLimits;
// Takes the two settings above from the environment; a value that is not a whole number
// above 0 (at most 2147483647) is ignored with one warning line on standard error.
void ReadCgiLimitOverrides();

using TCgiClock = std::chrono::steady_clock;

// Standard output is read in blocks of this size, standard error in much smaller ones.
constexpr std::int32_t kCgiOutputBlock = 65536;
constexpr std::int32_t kCgiErrorBlock = 250;

// What a program reads on its standard input: the request body, held in memory, or in a
// file when it was too large for that (the file's bytes then; held is empty).
struct TCgiInput {
  TCgiInput(const std::string& held, TSpooledBody* file = nullptr) : Held(held), File(file) {}
  std::int64_t Size() const {
    return File != nullptr ? File->Size() : static_cast<std::int64_t>(Held.size());
  }
  const std::string& Held;
  TSpooledBody* File;
};

// Takes one block of the program's output into the collector; when the head has just
// become complete, parses its lines into the entity. Head lines end in LF or CR LF and are
// split as a request's field lines are (SplitHeaderLine). A line whose name is not a token
// or whose value holds a control byte other than HTAB is dropped; Set-Cookie lines gather
// in SetCookie; a line that no entity field takes goes to PassedFields when its name is
// not one the server owns (Connection, Keep-Alive, Transfer-Encoding, Date, Server). False
// when a head line holds no colon (badLine, when given, receives it) or the head has more
// lines than can be held.
bool FeedCgiOutput(TCollector& collector, TEntityHeader& entity, char* block,
                   std::int32_t count, std::string* badLine = nullptr);

// The program part alone when it equals the script part, otherwise both joined by a
// space; then the argument text after a space when there is one; blanks trimmed.
std::string BuildCgiCommandLine(const std::string& programPart, const std::string& scriptPart,
                                const std::string& argumentText);

// What a run's program wrote to its standard error: the first kCgiErrorKept bytes, and
// how many after them were read and dropped, so that one program cannot flood the log.
constexpr std::int32_t kCgiErrorKept = 64 * 1024;
struct TCgiErrorStream {
  std::string Text;
  std::int64_t Dropped = 0;
};

// Runs the program and gives its output as a new entity record, or null when the program
// did not start, its output was unusable, or it passed a limit. A body of more than
// kBodyHeldInMemory bytes goes to a temporary file (the entity's BodyFile). errorText
// receives why the run failed (empty when it answered), standardError what the child wrote to its standard
// error, in either case. connection is the thread whose priority is lowered during the
// run (null: none).
std::unique_ptr<TEntityHeader> RunCgiProcess(const std::string& programPart,
                                             const std::string& scriptPart,
                                             const std::string& folder,
                                             const std::string& argumentText,
                                             const std::string& environment,
                                             const TCgiInput& body, TThread* connection,
                                             std::string& errorText,
                                             TCgiErrorStream& standardError,
                                             const TCgiLimits& limits = CgiLimits);

}  // namespace torvid
