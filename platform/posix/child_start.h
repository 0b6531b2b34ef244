// The start of a child process without the C library's spawn: a child that shares the
// server's memory (and holds the server's thread still) until it has executed the
// program, doing only the few system calls the run needs. Everything it uses is prepared
// by the server beforehand, so the child allocates nothing and calls no library code that
// could take a lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace platform::posix {

struct ChildStart {
  // The paths to try, in order, until one executes (a bare name: one per folder of the
  // search path; else one).
  const char* const* Programs = nullptr;
  std::size_t ProgramCount = 0;
  char* const* Arguments = nullptr;    // ended by a null pointer
  char* const* Environment = nullptr;  // ended by a null pointer
  const char* Folder = nullptr;        // the child's current folder; null: the server's
  int Input = -1, Output = -1, Error = -1;  // above 2, each
  // Bit n-1 stands for signal n: the signals the child sets back to their default action
  // before the program runs (the ones the server ignores or handles).
  std::uint64_t ResetSignals = ~std::uint64_t{0};
  int Failure = 0;  // the child's errno when it could not run any of the programs
};

// Starts the child: its own process group, the three handles as 0, 1 and 2 and no other
// descriptor, the folder, the signals above at their default actions, no signal blocked.
// Gives the child's pid, and in pidfd a descriptor that becomes readable when it ends (-1
// where the system has none); -1 with errno when it could not be started or could not
// run the program (the failed child is reaped already).
pid_t StartChild(ChildStart& start, int& pidfd);

// The signals whose action is not the default one right now (ignored, or with a handler),
// in the bit form above; every bit when the system does not tell.
std::uint64_t SignalsNotAtDefault();

}  // namespace platform::posix
