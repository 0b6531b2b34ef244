// Child processes for the CGI gateway: anonymous pipes, spawning a program from a command
// line with an explicit environment, folder and standard handles, waiting for it with a
// time limit, killing it, and finding the program that runs a script.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using PipeHandle = std::intptr_t;
constexpr PipeHandle kInvalidPipe = -1;
// What ReadPipe and WritePipe give when nothing could be moved within their time-out.
constexpr std::int64_t kPipeTimedOut = -2;

// Creates an anonymous pipe. No child inherits either end unless it is handed to
// SpawnProcess as a standard handle. serverWrites names the end the server keeps (the write
// end when true, else the read end): that end works with the time-limited calls below and
// never blocks the server past their time-out; the other end is the child's, an ordinary
// blocking pipe end. False on failure (LastSystemError tells why).
bool CreatePipe(PipeHandle& readEnd, PipeHandle& writeEnd, bool serverWrites);
// Reads up to size bytes, waiting at most timeoutMs for the first: the count read, 0 at the
// end of the pipe (every write end closed), -1 on failure, kPipeTimedOut when nothing came.
std::int64_t ReadPipe(PipeHandle readEnd, void* buffer, std::size_t size, int timeoutMs);
// Writes as much of data as the pipe takes within timeoutMs: the count written (at least 1),
// -1 on failure (a pipe whose reader has gone included, which never ends the server), kPipeTimedOut when
// the pipe took nothing.
std::int64_t WritePipe(PipeHandle writeEnd, const void* data, std::size_t count, int timeoutMs);
void ClosePipe(PipeHandle end);

struct ChildProcess;  // opaque, owned by the caller until CloseProcess

// One of the server's pipe ends in a WaitForPipes: to be read (Write false) or written.
struct PipeWait {
  PipeHandle Pipe = kInvalidPipe;
  bool Write = false;
  bool Ready = false;  // set by WaitForPipes
};
// Waits at most timeoutMs until one of the ends can be read (bytes, or the pipe's end)
// or written without waiting, or the child (when not null) has ended, so that one thread
// can serve every pipe of a child. Marks each end that is ready (a failed end counts as
// ready: its next call tells); true when one is or the child has ended.
bool WaitForPipes(PipeWait* waits, std::size_t count, ChildProcess* child, int timeoutMs);
// True once a WaitForPipes or WaitForProcess has seen the child end (and for null); asks
// the system nothing, so a loop around WaitForPipes looks at it on every pass for free.
bool ProcessHasEnded(const ChildProcess* child);

struct SpawnRequest {
  // Split into arguments as SplitCommandLine says; the first names the program, found on
  // the server's search path when it is a bare name, else taken relative to the server's
  // current folder.
  std::string CommandLine;
  // The child's whole environment: entries "NAME=value", each ended by NUL, the block ended
  // by one more NUL.
  std::string Environment;
  std::string Folder;  // the child's current folder
  PipeHandle StandardInput = kInvalidPipe;
  PipeHandle StandardOutput = kInvalidPipe;
  PipeHandle StandardError = kInvalidPipe;
};

// Starts the program. The child receives the three pipe ends as its standard input,
// output and error and no other handle of the server; it starts as a run of its own, so
// that it and every process it starts can be ended together, and with nothing of the
// server's stop handling in force. nullptr on failure
// (LastSystemError tells why: a missing program, one that is not executable, a missing
// folder, ...).
ChildProcess* SpawnProcess(const SpawnRequest& request);
// Waits at most timeoutMs (0: just look) for the child to end; true once it has ended.
// The ended child keeps its identity until CloseProcess, so TerminateProcess still
// reaches what it left behind.
bool WaitForProcess(ChildProcess* child, int timeoutMs);
// Ends the child's whole run at once: the child and every process it started that is
// still there, none of them able to refuse.
void TerminateProcess(ChildProcess* child);
// Waits for the child to end (kill it first when it must not run on) and releases it.
// Gives how the child ended: its exit status when it ended by itself, the backend's own
// code for an end from outside (TerminateProcess, the system); -1 when unknown.
int CloseProcess(ChildProcess* child);

// A command line split into arguments as Windows splits it: blanks (space, tab) separate
// arguments; a double-quoted stretch keeps its blanks and loses its quotes; "" alone is an
// empty argument. No other byte is special.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The server's own environment as one block: entries ended by NUL, and one more NUL.
std::string ProcessEnvironmentBlock();

// The path as seen from the server's current folder, made absolute (unchanged when it
// already is), so that it still names the same file from a child's folder.
std::string AbsolutePath(const std::string& path);

// The program that runs a script, read from the script's first line ("#!" followed by the
// interpreter's path and at most one argument). "#!/usr/bin/env NAME" gives NAME as found
// on the server's search path.
constexpr int kScriptProgramFound = 42;  // programPath and argument are filled
constexpr int kNoScriptProgram = 31;     // the first line holds no "#!"
constexpr int kScriptNotFound = 2;       // the script (or a program it names) is missing
int FindScriptProgram(const std::string& scriptPath, const std::string& scriptFolder,
                      std::string& programPath, std::string& argument);

}  // namespace platform
