// Child processes over CreateProcess, with pipes whose server ends work with time limits.
//
// Each pipe is a named pipe of a unique name, one instance, local clients only (an
// anonymous pipe is one of these, without the overlapped server end that the time limits
// need). The server's end is opened for overlapped input and output; the child's end is an
// ordinary synchronous handle. No end is inheritable: the three a child receives are made
// inheritable only while it is being created, under one lock, and named to CreateProcess in
// a handle list, so no run ever holds another run's pipes open.
#include "platform/process.h"

#include <atomic>
#include <new>

#include <windows.h>

#include "platform/file.h"
#include "platform/sync.h"
#include "platform/win32/own_errors.h"
#include "platform/win32/wide_name.h"

namespace platform {

namespace {

// Both directions buffer this much in the system.
constexpr DWORD kPipeBuffer = 65536;

// One end of a pipe. A write that the pipe did not take within its time-out stays under
// way, with its bytes held here; the next WritePipe, which offers the same bytes again,
// takes its result instead of writing them twice.
struct PipeEnd {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // the server's end: signalled when its operation completes
  OVERLAPPED overlapped{};
  bool writing = false;
  char pending[kPipeBuffer];
};

PipeEnd* EndOf(PipeHandle end) { return reinterpret_cast<PipeEnd*>(end); }

void FreeEnd(PipeEnd* e) {
  if (e == nullptr) return;
  if (e->writing) {
    CancelIoEx(e->handle, &e->overlapped);
    DWORD n;
    GetOverlappedResult(e->handle, &e->overlapped, &n, TRUE);
  }
  if (e->handle != INVALID_HANDLE_VALUE) CloseHandle(e->handle);
  if (e->event != nullptr) CloseHandle(e->event);
  delete e;
}

std::string UniquePipeName() {
  static std::atomic<unsigned long> counter{0};
  return "\\\\.\\pipe\\torvid-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(++counter) + "-" + std::to_string(GetTickCount64());
}

DWORD WaitLimit(int timeoutMs) { return timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0; }

bool IsEndOfPipe(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
         error == ERROR_HANDLE_EOF;
}

}  // namespace

bool CreatePipe(PipeHandle& readEnd, PipeHandle& writeEnd, bool serverWrites) {
  auto* server = new (std::nothrow) PipeEnd;
  auto* child = new (std::nothrow) PipeEnd;
  if (server == nullptr || child == nullptr) {
    delete server;
    delete child;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  const std::string name = UniquePipeName();
  // FILE_FLAG_FIRST_PIPE_INSTANCE: the name is ours, nobody created it before us.
  const DWORD direction = serverWrites ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  server->handle = CreateNamedPipeA(
      name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kPipeBuffer, kPipeBuffer, 0, nullptr);
  server->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (server->handle != INVALID_HANDLE_VALUE && server->event != nullptr) {
    const DWORD access = serverWrites ? GENERIC_READ : GENERIC_WRITE;
    child->handle = CreateFileA(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  if (child->handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    FreeEnd(server);
    FreeEnd(child);
    SetLastError(error);
    return false;
  }
  readEnd = reinterpret_cast<PipeHandle>(serverWrites ? child : server);
  writeEnd = reinterpret_cast<PipeHandle>(serverWrites ? server : child);
  return true;
}

std::int64_t ReadPipe(PipeHandle readEnd, void* buffer, std::size_t size, int timeoutMs) {
  PipeEnd* e = EndOf(readEnd);
  if (e == nullptr || e->event == nullptr) return -1;
  const DWORD want = static_cast<DWORD>(size < kPipeBuffer ? size : kPipeBuffer);
  ResetEvent(e->event);
  e->overlapped = OVERLAPPED{};
  e->overlapped.hEvent = e->event;
  DWORD n = 0;
  if (!::ReadFile(e->handle, buffer, want, nullptr, &e->overlapped)) {
    const DWORD error = GetLastError();
    if (IsEndOfPipe(error)) return 0;
    if (error != ERROR_IO_PENDING) return -1;
    if (WaitForSingleObject(e->event, WaitLimit(timeoutMs)) != WAIT_OBJECT_0) {
      // A read takes the bytes at once when it completes: cancelled, it has taken none,
      // and one that completed meanwhile reports what it took.
      CancelIoEx(e->handle, &e->overlapped);
    }
  }
  if (!GetOverlappedResult(e->handle, &e->overlapped, &n, TRUE)) {
    const DWORD error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED) return kPipeTimedOut;
    return IsEndOfPipe(error) ? 0 : -1;
  }
  return static_cast<std::int64_t>(n);
}

std::int64_t WritePipe(PipeHandle writeEnd, const void* data, std::size_t count, int timeoutMs) {
  if (count == 0) return 0;
  PipeEnd* e = EndOf(writeEnd);
  if (e == nullptr || e->event == nullptr) return -1;
  if (!e->writing) {
    const std::size_t piece = count < sizeof e->pending ? count : sizeof e->pending;
    CopyMemory(e->pending, data, piece);
    ResetEvent(e->event);
    e->overlapped = OVERLAPPED{};
    e->overlapped.hEvent = e->event;
    if (!::WriteFile(e->handle, e->pending, static_cast<DWORD>(piece), nullptr, &e->overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
      return -1;  // the reader has gone (ERROR_NO_DATA, ERROR_BROKEN_PIPE) or worse
    e->writing = true;
  }
  if (WaitForSingleObject(e->event, WaitLimit(timeoutMs)) != WAIT_OBJECT_0) return kPipeTimedOut;
  e->writing = false;
  DWORD n = 0;
  if (!GetOverlappedResult(e->handle, &e->overlapped, &n, FALSE)) return -1;
  return n > 0 ? static_cast<std::int64_t>(n) : kPipeTimedOut;
}

void ClosePipe(PipeHandle end) {
  if (end != kInvalidPipe) FreeEnd(EndOf(end));
}

struct ChildProcess {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // the child and every process it starts; null where none was had
  bool ended = false;    // seen ended by a wait
};

namespace {

// What an end from outside leaves as the exit status: 128 + 9, as a killed POSIX process
// reports it, so that both backends tell it alike.
constexpr UINT kTerminatedStatus = 137;

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  const std::size_t n = std::char_traits<char>::length(suffix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// CreateProcess runs a batch program under cmd.exe, which reads its command line again by
// rules of its own: "&", "|", "<", ">", "^", "%", "!" and line ends act there, and a quote
// of an argument can end a quoted stretch early. Such a command line is refused.
bool IsUnsafeBatchLine(const std::string& program, const std::string& commandLine) {
  if (!EndsWithNoCase(program, ".bat") && !EndsWithNoCase(program, ".cmd")) return false;
  int quotes = 0;
  for (char c : commandLine) {
    if (c == '"') ++quotes;
    if (c == '&' || c == '|' || c == '<' || c == '>' || c == '^' || c == '%' || c == '!' ||
        c == '\r' || c == '\n')
      return true;
  }
  return quotes % 2 != 0;
}

CriticalSection& SpawnLock() {
  static CriticalSection lock;
  return lock;
}

void SetInherited(HANDLE h, bool inherited) {
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, inherited ? HANDLE_FLAG_INHERIT : 0);
}

// The child's three handles as a list for CreateProcess (each named once).
class HandleList {
 public:
  HandleList(HANDLE in, HANDLE out, HANDLE err) {
    add(in);
    add(out);
    add(err);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = new (std::nothrow) char[size];
    if (storage_ == nullptr) return;
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_);
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                   count_ * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~HandleList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    delete[] storage_;
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  // Null where the system offers no such list: the spawn lock alone then keeps other
  // runs' handles out.
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  void add(HANDLE h) {
    for (std::size_t i = 0; i < count_; ++i)
      if (handles_[i] == h) return;
    handles_[count_++] = h;
  }
  HANDLE handles_[3] = {};
  std::size_t count_ = 0;
  char* storage_ = nullptr;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A program waiting for a user does not answer a request. A GUI program that has not
// begun yet has not reached its input-idle state, so the look at once times out; a console
// program has no such state, and the call returns at once with a failure.
bool IsGuiProgram(HANDLE process) { return WaitForInputIdle(process, 0) == WAIT_TIMEOUT; }

// CreateProcess by the rule of wide_name.h: a command line and folder that are valid
// UTF-8 go to the wide call, so that a program or folder named in UTF-8 is found; others
// go to the ANSI call. The environment block stays a block of bytes in both (no
// CREATE_UNICODE_ENVIRONMENT): the child reads it in the ANSI code page, as before.
BOOL CreateChild(std::string& commandLine, const std::string& folder, DWORD flags,
                 const std::string& environment, STARTUPINFOEXA& info,
                 PROCESS_INFORMATION& created) {
  char* block = const_cast<char*>(environment.c_str());
  win32::WideName wideLine(commandLine);
  const win32::WideName wideFolder(folder);
  if (wideLine.valid() && wideFolder.valid()) {
    STARTUPINFOEXW wide{};
    wide.StartupInfo.cb = info.StartupInfo.cb;
    wide.StartupInfo.dwFlags = info.StartupInfo.dwFlags;
    wide.StartupInfo.wShowWindow = info.StartupInfo.wShowWindow;
    wide.StartupInfo.hStdInput = info.StartupInfo.hStdInput;
    wide.StartupInfo.hStdOutput = info.StartupInfo.hStdOutput;
    wide.StartupInfo.hStdError = info.StartupInfo.hStdError;
    wide.lpAttributeList = info.lpAttributeList;
    return CreateProcessW(nullptr, wideLine.data(), nullptr, nullptr, TRUE, flags, block,
                          folder.empty() ? nullptr : wideFolder.c_str(), &wide.StartupInfo,
                          &created);
  }
  return CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, block,
                        folder.empty() ? nullptr : folder.c_str(), &info.StartupInfo, &created);
}

}  // namespace

ChildProcess* SpawnProcess(const SpawnRequest& request) {
  const std::vector<std::string> words = SplitCommandLine(request.CommandLine);
  if (words.empty() || words[0].empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (IsUnsafeBatchLine(words[0], request.CommandLine)) {
    SetLastError(static_cast<DWORD>(win32::kBatchCommandLineError));
    return nullptr;
  }
  PipeEnd* in = EndOf(request.StandardInput);
  PipeEnd* out = EndOf(request.StandardOutput);
  PipeEnd* err = EndOf(request.StandardError);
  if (request.StandardInput == kInvalidPipe || request.StandardOutput == kInvalidPipe ||
      request.StandardError == kInvalidPipe) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* child = new (std::nothrow) ChildProcess;
  if (child == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }

  // An empty environment is a block of one entry-less NUL, ended by one more.
  const std::string environment =
      request.Environment.empty() ? std::string(2, '\0') : request.Environment + '\0';
  std::string commandLine = request.CommandLine;  // CreateProcess may write into it

  STARTUPINFOEXA info{};
  info.StartupInfo.cb = sizeof info.StartupInfo;
  // Hidden, with the three pipe ends as its standard handles.
  info.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  info.StartupInfo.wShowWindow = SW_HIDE;
  info.StartupInfo.hStdInput = in->handle;
  info.StartupInfo.hStdOutput = out->handle;
  info.StartupInfo.hStdError = err->handle;
  HandleList handles(in->handle, out->handle, err->handle);
  // Created suspended, so that it is in its job before it runs; no console of the
  // server's, so none of the server's console stop events reaches it; a process group of
  // its own.
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  if (handles.list() != nullptr) {
    info.StartupInfo.cb = sizeof info;
    info.lpAttributeList = handles.list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION created{};
  BOOL ok;
  DWORD error;
  {
    CriticalSection& lock = SpawnLock();
    lock.Enter();
    SetInherited(in->handle, true);
    SetInherited(out->handle, true);
    SetInherited(err->handle, true);
    ok = CreateChild(commandLine, request.Folder, flags, environment, info, created);
    error = GetLastError();
    SetInherited(in->handle, false);
    SetInherited(out->handle, false);
    SetInherited(err->handle, false);
    lock.Leave();
  }
  if (!ok) {
    delete child;
    SetLastError(error);
    return nullptr;
  }
  if (IsGuiProgram(created.hProcess)) {
    ::TerminateProcess(created.hProcess, 0);
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    delete child;
    SetLastError(static_cast<DWORD>(win32::kGuiProgramError));
    return nullptr;
  }
  child->process = created.hProcess;
  child->job = CreateJobObjectA(nullptr, nullptr);
  if (child->job != nullptr && !AssignProcessToJobObject(child->job, created.hProcess)) {
    CloseHandle(child->job);  // a job the server's own job forbids: the child alone then
    child->job = nullptr;
  }
  ::ResumeThread(created.hThread);
  CloseHandle(created.hThread);
  return child;
}

namespace {

// Whether an end can be read (bytes, or the pipe's end) or written without waiting; a
// failed end counts as ready.
bool IsReady(const PipeWait& wait) {
  PipeEnd* e = EndOf(wait.Pipe);
  if (e == nullptr) return true;
  if (wait.Write) return !e->writing || WaitForSingleObject(e->event, 0) == WAIT_OBJECT_0;
  DWORD available = 0;
  if (!PeekNamedPipe(e->handle, nullptr, 0, nullptr, &available, nullptr)) return true;
  return available > 0;
}

// A pipe's bytes have no event to wait on: the wait looks in steps this long.
constexpr DWORD kPipeLookMs = 2;

}  // namespace

bool WaitForPipes(PipeWait* waits, std::size_t count, ChildProcess* child, int timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + WaitLimit(timeoutMs);
  for (;;) {
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) any |= waits[i].Ready = IsReady(waits[i]);
    const bool ended = child != nullptr && WaitForSingleObject(child->process, 0) == WAIT_OBJECT_0;
    if (ended) child->ended = true;
    if (any || ended) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    // Wakes at once when the child ends or a write completes.
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    if (child != nullptr) handles[n++] = child->process;
    for (std::size_t i = 0; i < count && n < MAXIMUM_WAIT_OBJECTS; ++i) {
      PipeEnd* e = EndOf(waits[i].Pipe);
      if (waits[i].Write && e != nullptr && e->writing) handles[n++] = e->event;
    }
    const DWORD step = static_cast<DWORD>(deadline - now < kPipeLookMs ? deadline - now : kPipeLookMs);
    if (n > 0) WaitForMultipleObjects(n, handles, FALSE, step);
    else Sleep(step);
  }
}

bool WaitForProcess(ChildProcess* child, int timeoutMs) {
  if (child == nullptr) return true;
  if (WaitForSingleObject(child->process, WaitLimit(timeoutMs)) == WAIT_OBJECT_0)
    child->ended = true;
  return child->ended;
}

bool ProcessHasEnded(const ChildProcess* child) { return child == nullptr || child->ended; }

void TerminateProcess(ChildProcess* child) {
  if (child == nullptr) return;
  // The process handle keeps the ended child's identity, so this never reaches another.
  if (child->job != nullptr) TerminateJobObject(child->job, kTerminatedStatus);
  ::TerminateProcess(child->process, kTerminatedStatus);
}

int CloseProcess(ChildProcess* child) {
  if (child == nullptr) return -1;
  WaitForSingleObject(child->process, INFINITE);
  DWORD code = 0;
  const int status = GetExitCodeProcess(child->process, &code) ? static_cast<int>(code) : -1;
  CloseHandle(child->process);
  if (child->job != nullptr) CloseHandle(child->job);
  delete child;
  return status;
}

std::string ProcessEnvironmentBlock() {
  char* strings = GetEnvironmentStringsA();
  std::string block;
  if (strings != nullptr) {
    // Entries ended by NUL, the block by one more; entries whose name begins with "=" are
    // the system's record of each drive's current folder, no variables.
    for (const char* p = strings; *p != '\0';) {
      const std::string entry(p);
      if (entry[0] != '=') {
        block += entry;
        block += '\0';
      }
      p += entry.size() + 1;
    }
    FreeEnvironmentStringsA(strings);
  }
  block += '\0';
  return block;
}

}  // namespace platform
