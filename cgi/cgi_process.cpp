#include "cgi/cgi_process.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cgi/cgi_stop.h"
#include "http/field_line.h"
#include "net/long_wait.h"
#include "model/settings.h"
#include "platform/console.h"
#include "platform/file.h"

namespace torvid {

TCgiLimits CgiLimits;

namespace {

// Pipe calls wait at most this long, so that every pipe thread looks at its stop
// conditions (Terminated, the deadline, the end of the child) several times a second.
constexpr int kSliceMs = 100;

bool Passed(TCgiClock::time_point deadline) { return TCgiClock::now() >= deadline; }

int SliceMs(TCgiClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TCgiClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kSliceMs));
}

void ReadLimit(const char* name, std::int32_t& limit) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  std::int32_t value = 0;
  if (ParseDecimal(text, value) && value > 0) {
    limit = value;
    return;
  }
  platform::WriteConsoleLine(std::string(kServerName) + ": ignoring " + name + "=" + text +
                                 " (a whole number from 1 to 2147483647 is needed)",
                             true);
}

// Fields of the answer's head that only the server writes: how the connection goes on,
// how the body is framed, and who answers when.
constexpr const char* kServerOwnedFields[] = {"CONNECTION", "KEEP-ALIVE", "TRANSFER-ENCODING",
                                              "DATE", "SERVER"};

bool IsServerOwned(const std::string& upperName) {
  for (const char* owned : kServerOwnedFields)
    if (upperName == owned) return true;
  return false;
}

// A Set-Cookie line becomes a header line of its own in the response: the entity's
// SetCookie is raw head text, so each cookie is stored with its name and line end. False
// when the line is no field line at all (it holds no colon).
bool TakeCgiHeadLine(TEntityHeader& entity, const std::string& line) {
  if (line.find(':') == std::string::npos) return false;
  std::string name, value;
  SplitHeaderLine(line, name, value);
  // A name that is not a token, or a CR (or any other control byte) in a value, would end
  // or break the answer's head wherever the line is written: such a line is not taken.
  if (!IsToken(name) || HoldsControlOtherThanTab(value)) return true;
  if (name == "SET-COOKIE") {
    if (!value.empty()) entity.SetCookie += "Set-Cookie: " + value + "\r\n";
    return true;
  }
  if (entity.ParseHeader(name, value)) return true;
  // A line no field of the entity takes goes out as the program wrote it, unless its name
  // is one the server owns.
  if (!IsServerOwned(name)) entity.PassedFields += line + "\r\n";
  return true;
}

}  // namespace

void ReadCgiLimitOverrides() {
  ReadLimit("TORVID_CGI_TIME_LIMIT_MS", CgiLimits.TimeLimitMs);
  ReadLimit("TORVID_CGI_OUTPUT_LIMIT", CgiLimits.OutputLimit);
}

bool FeedCgiOutput(TCollector& collector, TEntityHeader& entity, char* block,
                   std::int32_t count, std::string* badLine) {
  // A program's newline on POSIX is LF; CR LF ends its lines as well.
  collector.LfEndsLines = true;
  if (!collector.Feed(block, count)) return false;
  if (!collector.HeadComplete || collector.HeadTaken) return true;
  collector.HeadTaken = true;
  bool wellFormed = true;
  while (collector.HasLine()) {
    std::string line(collector.TakeLine());
    if (!TakeCgiHeadLine(entity, line)) {
      wellFormed = false;
      if (badLine != nullptr) *badLine = std::move(line);
      break;
    }
  }
  collector.SetBodyLength(ParseContentLength(entity.ContentLength));
  return wellFormed;
}

std::string BuildCgiCommandLine(const std::string& programPart, const std::string& scriptPart,
                                const std::string& argumentText) {
  std::string line = programPart == scriptPart ? programPart : programPart + " " + scriptPart;
  if (!argumentText.empty()) line += " " + argumentText;
  return TrimBlanks(line);
}

namespace {

// The six pipe ends of one run. The child's three ends are closed as soon as the child
// holds its copies, so that the end of its output is seen when it (and whatever it left
// behind) has closed them.
struct TCgiPipes {
  platform::PipeHandle InRead = platform::kInvalidPipe, InWrite = platform::kInvalidPipe;
  platform::PipeHandle OutRead = platform::kInvalidPipe, OutWrite = platform::kInvalidPipe;
  platform::PipeHandle ErrRead = platform::kInvalidPipe, ErrWrite = platform::kInvalidPipe;

  bool Create() {
    return platform::CreatePipe(InRead, InWrite, true) &&
           platform::CreatePipe(OutRead, OutWrite, false) &&
           platform::CreatePipe(ErrRead, ErrWrite, false);
  }
  static void Close(platform::PipeHandle& end) {
    platform::ClosePipe(end);
    end = platform::kInvalidPipe;
  }
  void CloseChildEnds() {
    Close(InRead);
    Close(OutWrite);
    Close(ErrWrite);
  }
  ~TCgiPipes() {
    CloseChildEnds();
    Close(InWrite);
    Close(OutRead);
    Close(ErrRead);
  }
};

// The block a run reads its program's output into: one per thread, kept from run to run
// (a thread runs one program at a time), so that a run neither allocates nor clears it.
char* ThreadOutputBlock() {
  thread_local std::vector<char> block(kCgiOutputBlock);
  return block.data();
}

// One run of a program, from its start to its result, on the calling thread: one loop
// waits on the three pipes and the child together, writes the body as the child's input
// takes it, and reads its output and its error stream as they come, so that no program
// can block by writing much before it reads. Every path out of the run (also a failure
// half way) reaps the child in the destructor.
class TCgiRun {
 public:
  TCgiRun(const TCgiLimits& limits, TThread* connection, std::string& errorText,
          TCgiErrorStream& errors)
      : limits_(limits), connection_(connection), errorText_(errorText), errors_(errors) {}
  ~TCgiRun();
  TCgiRun(const TCgiRun&) = delete;
  TCgiRun& operator=(const TCgiRun&) = delete;

  std::unique_ptr<TEntityHeader> Run(const std::string& commandLine, const std::string& folder,
                                     const std::string& environment, const TCgiInput& body);

 private:
  bool Start(const std::string& commandLine, const std::string& folder,
             const std::string& environment);
  void Exchange(const TCgiInput& body);
  bool Finished();
  bool StopForLimit();
  void WriteInput(const TCgiInput& body);
  bool FillInputBlock(const TCgiInput& body);
  void ReadOutput();
  void KeepBodyBlock(std::int64_t count);
  std::int64_t BodySoFar() const;
  void ReadErrors(int timeoutMs);
  bool AnswerKnown() const;
  void StopRun(const std::string& reason);
  std::string OutputLimitReason(bool standardError) const;
  std::string OutputFault() const;
  void FinishErrorText();
  std::unique_ptr<TEntityHeader> Result();

  const TCgiLimits& limits_;
  TThread* connection_;
  std::string& errorText_;
  TCgiErrorStream& errors_;  // what the child wrote to its standard error
  TCgiClock::time_point deadline_;
  TCgiPipes pipes_;
  platform::ChildProcess* child_ = nullptr;
  bool childEnded_ = false;
  std::size_t written_ = 0;  // bytes of the body the child's input has taken
  // A body in a file goes to the child's input through this block: the bytes of it from
  // inputOffset_ to inputFill_ are still to be written.
  std::vector<char> inputBlock_;
  platform::FileHandle inputFile_ = platform::kInvalidFile;
  std::size_t inputOffset_ = 0, inputFill_ = 0;
  char* buffer_ = ThreadOutputBlock();
  TCollector collector_;
  std::unique_ptr<TEntityHeader> entity_ = std::make_unique<TEntityHeader>();
  // The output's body once it has grown past what is held in memory (the collector holds
  // it until then).
  std::shared_ptr<TSpooledBody> bodyFile_;
  std::int64_t outputBytes_ = 0;
  bool outputFailed_ = false;  // the output's head is malformed
  std::string badLine_;        // the head line that made it so
  bool outputOverLimit_ = false;
  std::int64_t errorBytes_ = 0;  // all of it, the bytes dropped included
  bool errorsOverLimit_ = false;
  std::string stopReason_;  // why the run was killed; empty when it was not
  std::string outputFault_;  // why the output of a run that ended gives no answer
};

TCgiRun::~TCgiRun() {
  if (child_ != nullptr && !platform::WaitForProcess(child_, 0)) platform::TerminateProcess(child_);
  if (connection_ != nullptr) connection_->SetPriority(ThreadPriority::Normal);
  if (child_ != nullptr) platform::CloseProcess(child_);
}

std::unique_ptr<TEntityHeader> TCgiRun::Run(const std::string& commandLine,
                                            const std::string& folder,
                                            const std::string& environment,
                                            const TCgiInput& body) {
  deadline_ = TCgiClock::now() + std::chrono::milliseconds(limits_.TimeLimitMs);
  if (CgiRunsEnding()) {
    errorText_ = "the server is stopping; the program was not started";
    return nullptr;
  }
  if (!Start(commandLine, folder, environment)) return nullptr;
  {
    // The run may take long: other workers serve the ready connections meanwhile.
    TLongWait away;
    if (connection_ != nullptr) connection_->SetPriority(ThreadPriority::Lowest);
    Exchange(body);
    if (connection_ != nullptr) connection_->SetPriority(ThreadPriority::Normal);
  }
  if (stopReason_.empty()) outputFault_ = OutputFault();
  FinishErrorText();
  return Result();
}

bool TCgiRun::Start(const std::string& commandLine, const std::string& folder,
                    const std::string& environment) {
  if (!pipes_.Create()) {
    errorText_ = SystemErrorText(platform::LastSystemError());
    return false;
  }
  platform::SpawnRequest request;
  request.CommandLine = commandLine;
  request.Environment = environment;
  request.Folder = folder;
  request.StandardInput = pipes_.InRead;
  request.StandardOutput = pipes_.OutWrite;
  request.StandardError = pipes_.ErrWrite;
  child_ = platform::SpawnProcess(request);
  const int spawnError = platform::LastSystemError();
  pipes_.CloseChildEnds();
  if (child_ == nullptr) {
    const std::vector<std::string> words = platform::SplitCommandLine(commandLine);
    errorText_ = "the program " + (words.empty() ? std::string() : words[0] + " ") +
                 "could not be started: " + SystemErrorText(spawnError);
    return false;
  }
  return true;
}

// Until the child has ended and its answer is known, or a limit or the stop ends the run.
void TCgiRun::Exchange(const TCgiInput& body) {
  if (body.Size() == 0) TCgiPipes::Close(pipes_.InWrite);  // no body: the input ends at once
  while (!Finished()) {
    platform::PipeWait waits[3];
    std::size_t count = 0;
    for (platform::PipeHandle end : {pipes_.InWrite, pipes_.OutRead, pipes_.ErrRead})
      if (end != platform::kInvalidPipe) waits[count++].Pipe = end;
    if (pipes_.InWrite != platform::kInvalidPipe) waits[0].Write = true;
    platform::WaitForPipes(waits, count, childEnded_ ? nullptr : child_, SliceMs(deadline_));
    for (std::size_t i = 0; i < count; ++i) {
      if (!waits[i].Ready) continue;
      if (waits[i].Write) WriteInput(body);
      else if (waits[i].Pipe == pipes_.OutRead) ReadOutput();
      else ReadErrors(0);
    }
  }
  // What the child wrote to its standard error until now belongs to the answer; a process
  // it left behind may hold the pipe open, so nothing more is waited for.
  if (!errorsOverLimit_) ReadErrors(0);
  if (errorsOverLimit_ && stopReason_.empty()) StopRun(OutputLimitReason(true));
}

// Looks at the child and every limit once per pass of the loop.
bool TCgiRun::Finished() {
  if (!stopReason_.empty()) return true;
  // As the last wait saw it: that wait watched the child as well.
  if (!childEnded_) childEnded_ = platform::ProcessHasEnded(child_);
  if (StopForLimit()) return true;
  if (!childEnded_) return false;
  // Once the child has ended its input is no longer written.
  TCgiPipes::Close(pipes_.InWrite);
  // Output after a declared body is not waited for: a process the child left behind may
  // hold the pipe open.
  return pipes_.OutRead == platform::kInvalidPipe || AnswerKnown();
}

// True when the run was killed: output past its limit, the time limit, or the stop.
bool TCgiRun::StopForLimit() {
  if (outputOverLimit_ || errorsOverLimit_) {
    StopRun(OutputLimitReason(!outputOverLimit_));
    return true;
  }
  if (Passed(deadline_)) {
    StopRun(childEnded_ ? "the program's output was still open " + IntToText(limits_.TimeLimitMs) +
                              " ms after the start (a process it left behind holds it); killed"
                        : "the program was still running after " + IntToText(limits_.TimeLimitMs) +
                              " ms and was killed");
    return true;
  }
  if (!childEnded_ && CgiRunsEnding()) {
    StopRun("the server was stopping; the program was killed");
    return true;
  }
  return false;
}

void TCgiRun::WriteInput(const TCgiInput& body) {
  const bool fromFile = body.File != nullptr;
  // A file that cannot be read gives the program as much of the body as it has.
  if (fromFile && !FillInputBlock(body)) {
    TCgiPipes::Close(pipes_.InWrite);
    return;
  }
  const char* data = fromFile ? inputBlock_.data() + inputOffset_ : body.Held.data() + written_;
  const std::size_t count = fromFile ? inputFill_ - inputOffset_ : body.Held.size() - written_;
  const std::int64_t n = platform::WritePipe(pipes_.InWrite, data, count, 0);
  if (n == platform::kPipeTimedOut) return;
  // A failure means the child closed its input: the rest of the body is not wanted.
  if (n > 0) {
    written_ += static_cast<std::size_t>(n);
    inputOffset_ += static_cast<std::size_t>(n);
  }
  // Closed right after the body, so that a program reading to the end of its input sees
  // the end there.
  if (n <= 0 || static_cast<std::int64_t>(written_) == body.Size())
    TCgiPipes::Close(pipes_.InWrite);
}

// Reads the next piece of a body in a file once the block has gone to the child; false
// when the file gives nothing more.
bool TCgiRun::FillInputBlock(const TCgiInput& body) {
  if (inputOffset_ < inputFill_) return true;
  if (inputBlock_.empty()) {
    inputBlock_.resize(kCgiOutputBlock);
    inputFile_ = body.File->Rewound();
  }
  if (inputFile_ == platform::kInvalidFile) return false;
  const std::int64_t n = platform::ReadFile(inputFile_, inputBlock_.data(), inputBlock_.size());
  if (n <= 0) return false;
  inputOffset_ = 0;
  inputFill_ = static_cast<std::size_t>(n);
  return true;
}

bool TCgiRun::AnswerKnown() const {
  return outputFailed_ || (collector_.BodyLength > 0 && BodySoFar() >= collector_.BodyLength);
}

std::int64_t TCgiRun::BodySoFar() const {
  return bodyFile_ ? bodyFile_->Size() : static_cast<std::int64_t>(collector_.Body.size());
}

void TCgiRun::ReadOutput() {
  const std::int64_t n = platform::ReadPipe(pipes_.OutRead, buffer_, kCgiOutputBlock, 0);
  if (n == platform::kPipeTimedOut) return;
  if (n <= 0) {  // the end of the output (or a failed read)
    TCgiPipes::Close(pipes_.OutRead);
    return;
  }
  if (outputBytes_ + n > limits_.OutputLimit) {
    outputOverLimit_ = true;
    return;
  }
  outputBytes_ += n;
  // Output after a declared body, or after a malformed head, is read and dropped: the
  // program must be able to write it all and end.
  if (AnswerKnown()) return;
  if (collector_.HeadTaken)
    KeepBodyBlock(n);
  else
    outputFailed_ = !FeedCgiOutput(collector_, *entity_, buffer_,
                                   static_cast<std::int32_t>(n), &badLine_);
}

// A block of the body: into the collector while the body fits in memory; past that the
// body moves to a temporary file, which takes the rest up to a declared length. A body
// that cannot be kept ends the run.
void TCgiRun::KeepBodyBlock(std::int64_t count) {
  const std::int64_t declared = collector_.BodyLength;
  const std::size_t wanted = static_cast<std::size_t>(
      declared > 0 ? std::min<std::int64_t>(count, declared - BodySoFar()) : count);
  if (!bodyFile_ && collector_.Body.size() + wanted <= kBodyHeldInMemory) {
    // Whole, as the head's block: the entity takes only the declared length of it.
    collector_.Feed(buffer_, static_cast<std::int32_t>(count));
    return;
  }
  if (!bodyFile_) {
    bodyFile_ = std::make_shared<TSpooledBody>(0);
    bodyFile_->Append(collector_.Body.data(), collector_.Body.size());
    std::string().swap(collector_.Body);
  }
  if (!bodyFile_->Append(buffer_, wanted))
    StopRun("the program's output could not be kept: " + bodyFile_->Failure());
}

// Takes what the error stream holds now, in small blocks, until it has no more for now.
void TCgiRun::ReadErrors(int timeoutMs) {
  char block[kCgiErrorBlock];
  while (pipes_.ErrRead != platform::kInvalidPipe && !errorsOverLimit_) {
    const std::int64_t n = platform::ReadPipe(pipes_.ErrRead, block, sizeof block, timeoutMs);
    if (n == platform::kPipeTimedOut) return;
    if (n <= 0) {
      TCgiPipes::Close(pipes_.ErrRead);
      return;
    }
    if (errorBytes_ + n > limits_.OutputLimit) {
      errorsOverLimit_ = true;
      return;
    }
    errorBytes_ += n;
    // The first bytes are kept for the log; the rest is read (the program must be able to
    // write it all and end) and counted.
    const std::size_t room = kCgiErrorKept - errors_.Text.size();
    const std::size_t kept = std::min(room, static_cast<std::size_t>(n));
    errors_.Text.append(block, kept);
    errors_.Dropped += n - static_cast<std::int64_t>(kept);
    if (static_cast<std::size_t>(n) < sizeof block) return;  // the pipe is empty for now
  }
}

std::string TCgiRun::OutputLimitReason(bool standardError) const {
  return "the program wrote more than " + IntToText(limits_.OutputLimit) + " bytes" +
         (standardError ? " to standard error" : "") + " and was killed";
}

// Kills the child and whatever is left in its process group; the run answers nothing.
void TCgiRun::StopRun(const std::string& reason) {
  if (stopReason_.empty()) stopReason_ = reason;
  platform::TerminateProcess(child_);
}

// Said in the terms of what the program wrote, so that its author sees what to change.
std::string TCgiRun::OutputFault() const {
  if (outputBytes_ == 0) return "the program wrote nothing to its standard output";
  if (collector_.Overflow) return "the program's head has more lines than the server can hold";
  if (outputFailed_) return "a head line is not \"Name: value\": \"" + badLine_ + "\"";
  if (!collector_.HeadComplete)
    return "the output has no head: no empty line ended the head within " +
           IntToText(collector_.HeadSize) + " bytes";
  if (BodySoFar() < collector_.BodyLength)
    return "the body ended after " + IntToText(BodySoFar()) + " of the " +
           IntToText(collector_.BodyLength) + " bytes its Content-Length declares";
  return std::string();
}

// Replaces any earlier text, also with an empty one when the run answered.
void TCgiRun::FinishErrorText() { errorText_ = stopReason_.empty() ? outputFault_ : stopReason_; }

std::unique_ptr<TEntityHeader> TCgiRun::Result() {
  if (!stopReason_.empty() || !outputFault_.empty()) return nullptr;
  if (collector_.BodyLength == 0) {
    collector_.BodyLength = static_cast<std::int32_t>(BodySoFar());
    entity_->ContentLength = IntToText(collector_.BodyLength);
  }
  if (!bodyFile_) {
    entity_->LoadBody(collector_);
    return std::move(entity_);
  }
  // The file holds the body exactly: no more was written to it than a length declared.
  entity_->BodyLength = collector_.BodyLength;
  entity_->ContentLength = IntToText(entity_->BodyLength);
  entity_->BodyFile = std::move(bodyFile_);
  return std::move(entity_);
}

}  // namespace

std::unique_ptr<TEntityHeader> RunCgiProcess(const std::string& programPart,
                                             const std::string& scriptPart,
                                             const std::string& folder,
                                             const std::string& argumentText,
                                             const std::string& environment,
                                             const TCgiInput& body, TThread* connection,
                                             std::string& errorText,
                                             TCgiErrorStream& standardError,
                                             const TCgiLimits& limits) {
  TCgiRun run(limits, connection, errorText, standardError);
  return run.Run(BuildCgiCommandLine(programPart, scriptPart, argumentText), folder,
                 environment, body);
}

}  // namespace torvid
