// Holds SIGPIPE back for one call that may write to a peer that has gone (a pipe whose
// reader ended, a socket written by sendfile, which has no MSG_NOSIGNAL), and takes back
// a SIGPIPE the call raised, so the write fails with EPIPE and the server goes on.
#pragma once
#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace platform::posix {

// Set in a thread that holds SIGPIPE blocked for the whole of its life.
inline thread_local bool sigpipeHeldForGood = false;

// Blocks SIGPIPE in the calling thread for good: a write to a peer that has gone then
// fails with EPIPE and leaves a SIGPIPE pending in this thread, where it is never
// delivered, and no write of the thread needs the four calls of a SigpipeBlock. Threads
// the server starts do this first; a child process starts with no pending signal and the
// mask its spawn gives it.
inline void HoldSigpipeForGood() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigpipeHeldForGood = pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}

class SigpipeBlock {
 public:
  SigpipeBlock() {
    if (sigpipeHeldForGood) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (sigpipeHeldForGood) return;
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

}  // namespace platform::posix
