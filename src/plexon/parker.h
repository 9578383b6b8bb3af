// A thread's sleep that another thread ends without a lock in between: the waker stores
// a token and wakes the sleeper only when it sleeps. The sleeper re-checks its conditions
// after every return, since a token may be left from an earlier wake.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace larimo::plexon {

class Parker {
 public:
  // Returns when a token is there (taking it), when `deadline_ns` (steady clock; 0: none)
  // has passed, or for no reason at all.
  void Park(int64_t deadline_ns);
  // Leaves a token; wakes the thread if it sleeps.
  void Unpark();

 private:
  enum : uint32_t { kEmpty = 0, kToken = 1, kSleeping = 2 };
  std::atomic<uint32_t> state_{kEmpty};
};

// The calling thread's parker. Shared, so a waker may hold it while it wakes the thread,
// even when the thread has stopped waiting meanwhile.
const std::shared_ptr<Parker>& ThreadParker();

// One step of a short busy wait: lets the core's other thread run meanwhile.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace larimo::plexon
