// The five append-only logs. Each record is built whole outside the lock and written with
// one appending write call under its log's own lock, so records never interleave and
// writers of different logs never wait for each other. The lock is kept although an
// appending write is whole by itself: without it, every writer meets the others in the
// system's own lock of the file, which hands the file to the same few threads while the
// rest wait (the slowest answers took ten times longer).
#include "log/logs.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "model/settings.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/console.h"
#include "platform/file.h"

namespace torvid {

namespace {

// Records in files end in CR LF; on the standard streams in LF alone, since whatever
// collects a container's or a service's output splits lines there and would keep the CR.
constexpr const char* kFileLineEnd = "\r\n";
constexpr const char* kStreamLineEnd = "\n";

struct TLogFile {
  const char* Name;
  std::string Path;
  FileHandle Handle = 0;  // 0 until opened, as OpenForAppend expects
  bool Opened = false;    // only an opened log is written; fd 0 may be a real file
  bool Standard = false;  // the handle is standard output or error: never closed or reopened
  // Records are appended: where the system puts each append whole at the end, writers
  // share the lock and never wait for each other; opening and closing the file take it
  // alone.
  std::shared_mutex Lock;
};

// In the order in which they are opened.
enum LogIndex { kAccessLog, kAgentLog, kDataLog, kErrorLog, kRefererLog, kLogCount };

TLogFile& Log(int index) {
  static TLogFile logs[kLogCount] = {
      {"access_log", {}, 0, false, false, {}}, {"agent_log", {}, 0, false, false, {}},
      {"data_log", {}, 0, false, false, {}},   {"error_log", {}, 0, false, false, {}},
      {"referer_log", {}, 0, false, false, {}}};
  return logs[index];
}

bool LoggingOff() { return Settings.LogFolder.empty(); }

const char* LineEnd() { return LogsToStandardStreams() ? kStreamLineEnd : kFileLineEnd; }

// The access records and the data block go to standard output, the error lines to
// standard error; the agent and referer logs, which stay empty, are not opened.
void OpenStandardStreams() {
  const struct { int index; FileHandle handle; } streams[] = {
      {kAccessLog, platform::StandardOutputFile()},
      {kDataLog, platform::StandardOutputFile()},
      {kErrorLog, platform::StandardErrorFile()}};
  for (const auto& stream : streams) {
    TLogFile& log = Log(stream.index);
    std::unique_lock opening(log.Lock);
    log.Path = stream.index == kErrorLog ? "standard error" : "standard output";
    log.Handle = stream.handle;
    log.Opened = log.Standard = true;
  }
}

[[noreturn]] void StartFailure(const std::string& what, const std::string& path, int code) {
  platform::WriteConsoleLine(
      std::string(kServerName) + ": " + what + " " + path + ": " + SystemErrorText(code), true);
  platform::ExitProcess(1);
}

// The folder exists afterwards, or the process has ended.
void PrepareFolder(const std::string& folder) {
  if (platform::FileAttributes(folder) == platform::kAttributeDirectory) return;
  if (platform::CreateFolder(folder) &&
      platform::FileAttributes(folder) == platform::kAttributeDirectory)
    return;
  StartFailure("cannot create the log folder", folder, platform::LastSystemError());
}

// A failed or short write is not retried: the server goes on serving.
void AppendRecord(TLogFile& log, const std::string& record) {
  if (log.Opened) platform::WriteFile(log.Handle, record.data(), record.size());
}

void WriteRecord(int index, const std::string& record) {
  TLogFile& log = Log(index);
  // A standard stream may be a pipe, where a long write can be split among others: its
  // writers take the lock alone.
  if constexpr (platform::kAppendsLandWhole) {
    std::shared_lock writing(log.Lock);
    if (!log.Standard) return AppendRecord(log, record);
  }
  std::unique_lock writing(log.Lock);
  AppendRecord(log, record);
}

}  // namespace

bool LogsToStandardStreams() { return Settings.LogFolder == kStandardStreamsFolder; }

void OpenLogs() {
  if (LoggingOff()) return;
  CloseLogs();  // a second call starts from fresh handles instead of leaking the first ones
  if (LogsToStandardStreams()) return OpenStandardStreams();
  PrepareFolder(Settings.LogFolder);
  int failed = -1;
  int failedCode = 0;
  // All five are tried before giving up, so one run names the first log that failed.
  for (int i = 0; i < kLogCount; ++i) {
    TLogFile& log = Log(i);
    std::unique_lock opening(log.Lock);
    log.Path = Settings.LogFolder + platform::kPathSeparator + log.Name;
    log.Handle = 0;
    log.Opened = OpenForAppend(log.Path, log.Handle);
    if (!log.Opened && failed < 0) {
      failed = i;
      failedCode = platform::LastSystemError();
    }
  }
  if (failed >= 0) StartFailure("cannot open the log file", Log(failed).Path, failedCode);
}

namespace {

// One log opened again by its name, under its lock taken alone (writers share it): every
// record goes whole to the old file or whole to the new one. False (the old handle kept,
// code set) when it cannot be.
bool ReopenLog(TLogFile& log, int& code) {
  std::unique_lock reopening(log.Lock);
  bool reopened = true;
  if (log.Opened && !log.Standard) {
    FileHandle fresh = 0;
    reopened = OpenForAppend(log.Path, fresh);
    if (reopened) {
      CloseAndInvalidate(log.Handle);
      log.Handle = fresh;
    } else {
      code = platform::LastSystemError();
    }
  }
  return reopened;
}

}  // namespace

void ReopenLogs() {
  if (LoggingOff() || LogsToStandardStreams()) return;
  for (int i = 0; i < kLogCount; ++i) {
    int code = 0;
    if (!ReopenLog(Log(i), code))
      WriteErrorLog("Cannot reopen the log file " + Log(i).Path + ": " + SystemErrorText(code) +
                    "; its records go on to the file it had open");
  }
}

void CloseLogs() {
  for (int i = 0; i < kLogCount; ++i) {
    TLogFile& log = Log(i);
    std::unique_lock closing(log.Lock);
    if (log.Opened && !log.Standard) CloseAndInvalidate(log.Handle);
    log.Opened = log.Standard = false;
  }
}

namespace {

std::string FormatLocalNow() {
  const platform::CalendarTime now = platform::LocalNow();
  return IntToText(now.year) + "-" + IntToText(now.month) + "-" + IntToTextPadded(now.day, 2) +
         " " + IntToTextPadded(now.hour, 2) + ":" + IntToTextPadded(now.minute, 2) + ":" +
         IntToTextPadded(now.second, 2);
}

constexpr std::uint64_t kFileTimeSecond = 10000000;

}  // namespace

const std::string& LogTimeStamp() {
  // The text changes once a second: each thread formats it at most once a second (the
  // local-time conversion takes a lock of the C library's that every writer would meet).
  thread_local std::uint64_t second = 0;
  thread_local std::string text;
  const std::uint64_t now = platform::SystemTimeAsFileTime() / kFileTimeSecond;
  if (now != second || text.empty()) {
    text = FormatLocalNow();
    second = now;
  }
  return text;
}

namespace {

// Control bytes go in as \xHH, so that no field can end a record early or forge one.
// The runs between control bytes go in whole.
void AppendEscaped(std::string& out, std::string_view field) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    out.append(field.substr(run, i - run));
    out += "\\x";
    out += ByteToHex(c);
    run = i + 1;
  }
  out.append(field.substr(run));
}

}  // namespace

std::string EscapeLogField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  AppendEscaped(out, field);
  return out;
}

namespace {

std::size_t TotalSize(TLogFields fields) {
  std::size_t size = fields.size();  // a separator after each
  for (std::string_view field : fields) size += field.size();
  return size;
}

// Each field and a ';' after it, escaped or as it is.
void AppendFields(std::string& record, TLogFields fields, bool escaped) {
  for (std::string_view field : fields) {
    if (escaped)
      AppendEscaped(record, field);
    else
      record += field;
    record += ';';
  }
}

}  // namespace

void WriteAccessLog(TLogFields connectionAndClient, TLogFields request, int status,
                    long long length) {
  if (LoggingOff()) return;
  // Built in one buffer of the right size: this runs for every page served.
  const std::string& stamp = LogTimeStamp();
  std::string record;
  record.reserve(stamp.size() + TotalSize(connectionAndClient) + TotalSize(request) + 40);
  record += stamp;
  record += ';';
  AppendFields(record, connectionAndClient, false);
  AppendFields(record, request, true);
  AppendNumber(record, status);
  record += ';';
  if (length == -1)
    record += '-';
  else
    AppendNumber(record, length);
  record += LineEnd();
  WriteRecord(kAccessLog, record);
}

void WriteErrorLog(const std::string& message) {
  if (LoggingOff()) return;
  WriteRecord(kErrorLog, LogTimeStamp() + " " + EscapeLogField(message) + LineEnd());
}

void WriteDataLog(const std::string& request, const std::string& response) {
  if (LoggingOff()) return;
  const char* end = LineEnd();
  const std::string block = LogTimeStamp() + end + "[Request]" + end + request + end +
                            "[Response]" + end + response + end;
  WriteRecord(kDataLog, block);
}

}  // namespace torvid
