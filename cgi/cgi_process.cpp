#include "cgi/cgi_process.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cgi/cgi_stop.h"
#include "http/field_line.h"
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

// A line no field of the entity takes goes out as the program wrote it, when it is
// "Name: value" with a token for the name and the name is not one the server owns.
bool PassesThrough(const std::string& line, const std::string& upperName) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string::npos || blank < 2 || line[blank - 1] != ':') return false;
  return IsToken(std::string_view(line).substr(0, blank - 1)) && !IsServerOwned(upperName);
}

// A Set-Cookie line becomes a header line of its own in the response: the entity's
// SetCookie is raw head text, so each cookie is stored with its name and line end.
void TakeCgiHeadLine(TEntityHeader& entity, const std::string& line) {
  std::string name, value;
  SplitHeaderLine(line, name, value);
  // A CR (or any other control byte) in a value would end or break the answer's head
  // wherever the value is written: such a line is not taken at all.
  if (HoldsControlOtherThanTab(value)) return;
  if (name == "SET-COOKIE") {
    if (!value.empty()) entity.SetCookie += "Set-Cookie: " + value + "\r\n";
    return;
  }
  if (entity.ParseHeader(name, value)) return;
  if (PassesThrough(line, name)) entity.PassedFields += line + "\r\n";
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
    std::string line = collector.TakeLine();
    if (line.size() < 4) {
      wellFormed = false;
      if (badLine != nullptr) *badLine = std::move(line);
      break;
    }
    TakeCgiHeadLine(entity, line);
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

void TPipeWriteStdThread::Execute() {
  std::size_t written = 0;
  while (written < Data.size()) {
    const std::int64_t n = platform::WritePipe(PipeHandle, Data.data() + written, Data.size() - written,
                                       SliceMs(Deadline));
    if (n == platform::kPipeTimedOut) {
      if (Terminated || Passed(Deadline)) break;
      continue;
    }
    if (n <= 0) break;  // the child closed its input: the rest of the body is not wanted
    written += static_cast<std::size_t>(n);
  }
  platform::ClosePipe(PipeHandle);
  PipeHandle = platform::kInvalidPipe;
}

void TPipeReadErrThread::Execute() {
  char block[kCgiErrorBlock];
  for (;;) {
    // Once told to stop, take only what is already in the pipe.
    const std::int64_t n = platform::ReadPipe(PipeHandle, block, sizeof block,
                                      Terminated ? 0 : SliceMs(Deadline));
    if (n == platform::kPipeTimedOut) {
      if (Terminated || Passed(Deadline)) break;
      continue;
    }
    if (n <= 0) break;
    if (static_cast<std::int64_t>(Text.size()) + n > Limit) {
      LimitExceeded = true;
      break;
    }
    Text.append(block, static_cast<std::size_t>(n));
    if (Passed(Deadline)) break;  // a writer that never pauses
  }
}

bool TPipeReadStdThread::AnswerKnown() const {
  return Failed || (Collector->BodyLength > 0 && Collector->Complete);
}

void TPipeReadStdThread::Execute() {
  for (;;) {
    const std::int64_t n = platform::ReadPipe(PipeHandle, Buffer, kCgiOutputBlock, SliceMs(Deadline));
    if (n == platform::kPipeTimedOut) {
      if (Terminated) break;
      if (ChildEnded && AnswerKnown()) break;
      if (Passed(Deadline)) {
        TimedOut = true;
        break;
      }
      continue;
    }
    if (n <= 0) break;  // the end of the output (or a failed read)
    if (TotalBytes + n > Limit) {
      LimitExceeded = true;
      break;
    }
    TotalBytes += n;
    // Output after a declared body, or after a malformed head, is read and dropped: the
    // program must be able to write it all and end.
    if (!AnswerKnown())
      Failed =
          !FeedCgiOutput(*Collector, *Entity, Buffer, static_cast<std::int32_t>(n), &BadLine);
    if (Terminated || (ChildEnded && AnswerKnown())) break;
    if (Passed(Deadline)) {  // a writer that never pauses
      TimedOut = true;
      break;
    }
  }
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

// One run of a program, from its start to its result. Every path out of the run (also a
// failure half way) ends the pipe threads and reaps the child in the destructor.
class TCgiRun {
 public:
  TCgiRun(const TCgiLimits& limits, TThread* connection, std::string& errorText)
      : limits_(limits), connection_(connection), errorText_(errorText) {}
  ~TCgiRun();
  TCgiRun(const TCgiRun&) = delete;
  TCgiRun& operator=(const TCgiRun&) = delete;

  std::unique_ptr<TEntityHeader> Run(const std::string& commandLine, const std::string& folder,
                                     const std::string& environment, const std::string& body);

 private:
  bool Start(const std::string& commandLine, const std::string& folder,
             const std::string& environment);
  bool StartPipeThreads(const std::string& body);
  bool StartThread(TThread& thread);
  void WaitForChild();
  void WaitForOutput();
  void StopRun(const std::string& reason);
  std::string OutputLimitReason(bool standardError) const;
  std::string OutputFault() const;
  void FinishErrorText();
  std::unique_ptr<TEntityHeader> Result();

  const TCgiLimits& limits_;
  TThread* connection_;
  std::string& errorText_;
  TCgiClock::time_point deadline_;
  TCgiPipes pipes_;
  platform::ChildProcess* child_ = nullptr;
  std::unique_ptr<TPipeWriteStdThread> writer_;
  std::unique_ptr<TPipeReadErrThread> errorReader_;
  std::unique_ptr<TPipeReadStdThread> outputReader_;
  std::vector<TThread*> started_;
  std::vector<char> buffer_ = std::vector<char>(kCgiOutputBlock);
  TCollector collector_;
  std::unique_ptr<TEntityHeader> entity_ = std::make_unique<TEntityHeader>();
  std::string stopReason_;  // why the run was killed; empty when it was not
  std::string outputFault_;  // why the output of a run that ended gives no answer
};

TCgiRun::~TCgiRun() {
  // Reached with threads still running only when the run failed half way.
  for (TThread* thread : started_) thread->Terminate();
  if (child_ != nullptr && !platform::WaitForProcess(child_, 0)) platform::TerminateProcess(child_);
  for (TThread* thread : started_) thread->WaitFor();
  if (connection_ != nullptr) connection_->SetPriority(ThreadPriority::Normal);
  if (child_ != nullptr) platform::CloseProcess(child_);
}

std::unique_ptr<TEntityHeader> TCgiRun::Run(const std::string& commandLine,
                                            const std::string& folder,
                                            const std::string& environment,
                                            const std::string& body) {
  deadline_ = TCgiClock::now() + std::chrono::milliseconds(limits_.TimeLimitMs);
  if (CgiRunsEnding()) {
    errorText_ = "the server is stopping; the program was not started";
    return nullptr;
  }
  if (!Start(commandLine, folder, environment)) return nullptr;
  if (!StartPipeThreads(body)) {
    StopRun("a pipe thread could not be started: " +
            SystemErrorText(platform::LastSystemError()));
    errorText_ = stopReason_;
    return nullptr;
  }
  if (connection_ != nullptr) connection_->SetPriority(ThreadPriority::Lowest);
  WaitForChild();
  WaitForOutput();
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

bool TCgiRun::StartThread(TThread& thread) {
  if (thread.Handle == nullptr) return false;
  started_.push_back(&thread);
  thread.Resume();
  return true;
}

bool TCgiRun::StartPipeThreads(const std::string& body) {
  if (body.empty()) {
    TCgiPipes::Close(pipes_.InWrite);  // no body: the child's input ends at once
  } else {
    writer_ = std::make_unique<TPipeWriteStdThread>();
    writer_->PipeHandle = pipes_.InWrite;
    pipes_.InWrite = platform::kInvalidPipe;  // the writer closes it
    writer_->Data = body;
    writer_->Deadline = deadline_;
    if (!StartThread(*writer_)) {
      platform::ClosePipe(writer_->PipeHandle);
      return false;
    }
  }
  errorReader_ = std::make_unique<TPipeReadErrThread>();
  errorReader_->PipeHandle = pipes_.ErrRead;
  errorReader_->Deadline = deadline_;
  errorReader_->Limit = limits_.OutputLimit;
  if (!StartThread(*errorReader_)) return false;

  outputReader_ = std::make_unique<TPipeReadStdThread>();
  outputReader_->SetPriority(ThreadPriority::Lower);
  outputReader_->Collector = &collector_;
  outputReader_->Entity = entity_.get();
  outputReader_->Buffer = buffer_.data();
  outputReader_->PipeHandle = pipes_.OutRead;
  outputReader_->Deadline = deadline_;
  outputReader_->Limit = limits_.OutputLimit;
  return StartThread(*outputReader_);
}

void TCgiRun::WaitForChild() {
  while (!platform::WaitForProcess(child_, SliceMs(deadline_))) {
    if (outputReader_->LimitExceeded || errorReader_->LimitExceeded) {
      StopRun(OutputLimitReason(!outputReader_->LimitExceeded));
      return;
    }
    if (Passed(deadline_)) {
      StopRun("the program was still running after " + IntToText(limits_.TimeLimitMs) +
              " ms and was killed");
      return;
    }
    if (CgiRunsEnding()) {
      StopRun("the server was stopping; the program was killed");
      return;
    }
  }
}

void TCgiRun::WaitForOutput() {
  outputReader_->ChildEnded = true;
  outputReader_->WaitFor();
  if (stopReason_.empty() && outputReader_->LimitExceeded) StopRun(OutputLimitReason(false));
  if (stopReason_.empty() && outputReader_->TimedOut)
    StopRun("the program's output was still open " + IntToText(limits_.TimeLimitMs) +
            " ms after the start (a process it left behind holds it); killed");
  errorReader_->Terminate();
  errorReader_->WaitFor();
  if (stopReason_.empty() && errorReader_->LimitExceeded) StopRun(OutputLimitReason(true));
  if (writer_) {
    writer_->Terminate();
    writer_->WaitFor();
  }
  if (connection_ != nullptr) connection_->SetPriority(ThreadPriority::Normal);
}

std::string TCgiRun::OutputLimitReason(bool standardError) const {
  return "the program wrote more than " + IntToText(limits_.OutputLimit) + " bytes" +
         (standardError ? " to standard error" : "") + " and was killed";
}

// Kills the child and whatever is left in its process group; the run answers nothing.
void TCgiRun::StopRun(const std::string& reason) {
  if (stopReason_.empty()) stopReason_ = reason;
  for (TThread* thread : started_) thread->Terminate();
  platform::TerminateProcess(child_);
}

// Said in the terms of what the program wrote, so that its author sees what to change.
std::string TCgiRun::OutputFault() const {
  const TPipeReadStdThread& reader = *outputReader_;
  if (reader.TotalBytes == 0) return "the program wrote nothing to its standard output";
  if (collector_.Overflow) return "the program's head has more lines than the server can hold";
  if (reader.Failed) return "a head line is not \"Name: value\": \"" + reader.BadLine + "\"";
  if (!collector_.HeadComplete)
    return "the output has no head: no empty line ended the head within " +
           IntToText(collector_.HeadSize) + " bytes";
  if (!collector_.Complete)
    return "the body ended after " + IntToText(static_cast<std::int64_t>(collector_.Body.size())) +
           " of the " + IntToText(collector_.BodyLength) + " bytes its Content-Length declares";
  return std::string();
}

void TCgiRun::FinishErrorText() {
  const std::string& text = errorReader_->Text;
  const std::string& reason = stopReason_.empty() ? outputFault_ : stopReason_;
  if (reason.empty())
    errorText_ = text;  // replaces any earlier text, also when empty
  else
    errorText_ = text.empty() ? reason : reason + "; standard error: " + text;
}

std::unique_ptr<TEntityHeader> TCgiRun::Result() {
  if (!stopReason_.empty() || !outputFault_.empty()) return nullptr;
  if (collector_.BodyLength == 0) {
    collector_.BodyLength = static_cast<std::int32_t>(collector_.Body.size());
    entity_->ContentLength = IntToText(collector_.BodyLength);
  }
  entity_->LoadBody(collector_);
  return std::move(entity_);
}

}  // namespace

std::unique_ptr<TEntityHeader> RunCgiProcess(const std::string& programPart,
                                             const std::string& scriptPart,
                                             const std::string& folder,
                                             const std::string& argumentText,
                                             const std::string& environment,
                                             const std::string& body, TThread* connection,
                                             std::string& errorText,
                                             const TCgiLimits& limits) {
  TCgiRun run(limits, connection, errorText);
  return run.Run(BuildCgiCommandLine(programPart, scriptPart, argumentText), folder,
                 environment, body);
}

}  // namespace torvid
