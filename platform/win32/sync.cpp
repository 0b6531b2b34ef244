// Locks and events over critical sections and auto-reset event objects.
#include "platform/sync.h"

#include <new>

#include <windows.h>

namespace platform {

static_assert(sizeof(CRITICAL_SECTION) <= CriticalSection::kNativeSize &&
                  alignof(CRITICAL_SECTION) <= CriticalSection::kNativeAlignment,
              "a CRITICAL_SECTION fits in a CriticalSection");

namespace {

CRITICAL_SECTION* SectionIn(unsigned char* storage) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

}  // namespace

// A critical section is recursive by nature: its owner may enter it again.
CriticalSection::CriticalSection() {
  new (native_) CRITICAL_SECTION;
  InitializeCriticalSection(SectionIn(native_));
}
CriticalSection::~CriticalSection() { DeleteCriticalSection(SectionIn(native_)); }
void CriticalSection::Enter() { EnterCriticalSection(SectionIn(native_)); }
void CriticalSection::Leave() { LeaveCriticalSection(SectionIn(native_)); }

struct AutoResetEvent::Impl {
  HANDLE event = nullptr;
};

AutoResetEvent::AutoResetEvent() : impl_(new Impl) {
  // Auto-reset (bManualReset FALSE), not signalled, unnamed, not inherited.
  impl_->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

AutoResetEvent::~AutoResetEvent() {
  if (impl_->event != nullptr) CloseHandle(impl_->event);
}

void AutoResetEvent::Signal() { SetEvent(impl_->event); }

bool AutoResetEvent::Wait(std::int32_t timeoutMs) {
  // The wait's time-out runs on the system's tick count, which setting the clock does not
  // move.
  const DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  return WaitForSingleObject(impl_->event, limit) == WAIT_OBJECT_0;
}

std::int32_t AtomicExchange(volatile std::int32_t* variable, std::int32_t value) {
  static_assert(sizeof(LONG) == sizeof(std::int32_t), "LONG is 32 bits on Windows");
  return static_cast<std::int32_t>(
      InterlockedExchange(reinterpret_cast<volatile LONG*>(variable), static_cast<LONG>(value)));
}

}  // namespace platform
