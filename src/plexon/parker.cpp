/*
 * Blocks and wakes a thread through a futex on one atomic word: Unpark leaves a token there, and
 * Park consumes it, entering the kernel only when it finds none.
 */
#include "plexon/parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace larimo::plexon {

void Parker::Park(int64_t deadline_ns) {
  uint32_t expected = kToken;
  if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return;
  expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) {
    state_.store(kEmpty, std::memory_order_relaxed);  // a token came in between
    return;
  }
  timespec until{};
  timespec* limit = nullptr;
  if (deadline_ns != 0) {
    // 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
    until.tv_sec = deadline_ns / 1'000'000'000;
    until.tv_nsec = deadline_ns % 1'000'000'000;
    limit = &until;
  }
  // An absolute steady-clock (CLOCK_MONOTONIC) limit; returns at once unless still asleep.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_BITSET_PRIVATE, kSleeping,
          limit, nullptr, FUTEX_BITSET_MATCH_ANY);
  // Clears kSleeping after a timeout as well as a token after a wake; acquire pairs with Unpark's
  // release, making the waker's earlier writes visible.
  state_.exchange(kEmpty, std::memory_order_acquire);
}

void Parker::Unpark() {
  // A second Unpark finds kToken and skips the system call.
  if (state_.exchange(kToken, std::memory_order_release) == kSleeping) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
  }
}

const std::shared_ptr<Parker>& ThreadParker() {
  thread_local const std::shared_ptr<Parker> parker = std::make_shared<Parker>();
  return parker;
}

}  // namespace larimo::plexon
