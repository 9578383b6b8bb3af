// Chan<T>: a channel for control flow between tasks. Capacity 0 is a rendezvous (a send
// waits until a receiver has taken the value); capacity N buffers N values. Close() wakes
// every waiter: receivers drain what is buffered and then see kClosed; sends on a closed
// channel fail. Safe from any thread. Hot data paths use locks and buffers, not channels.
//
// A sender that found a buffered channel full is woken once it has room, or, with a refill
// mark R, once no more than R values are left: a producer that runs ahead of its consumer
// then wakes once per (N - R) values taken instead of once per value.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/time.h"
#include "base/waiter.h"

namespace larimo {

enum class ChanStatus {
  kOk,       // a value moved
  kClosed,   // the channel is closed (and, for receives, drained)
  kEmpty,    // a try-receive found nothing, or a try-send found no room
  kTimeout,  // the time limit passed
};

template <typename T>
class Chan final : public internal::Selectable {
 public:
  explicit Chan(size_t capacity = 0) : Chan(capacity, capacity == 0 ? 0 : capacity - 1) {}
  // `refillAt` below `capacity`; a producer that must not wait for a whole batch to be taken
  // (it has something else to do once its last value is in) uses the default.
  Chan(size_t capacity, size_t refillAt)
      : cap_(capacity), refill_(std::min(refillAt, capacity == 0 ? 0 : capacity - 1)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is taken (rendezvous) or buffered; false when closed.
  bool Send(T v) { return SendUntil(std::move(v), MonoTime::max()) == ChanStatus::kOk; }

  // As Send, with a real-time limit.
  ChanStatus SendUntil(T v, MonoTime deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return ChanStatus::kClosed;
    if (cap_ > 0) {
      if (buf_.size() >= cap_ &&
          !WaitFor(lock, deadline, [&] { return closed_ || buf_.size() <= refill_; }))
        return ChanStatus::kTimeout;
      if (closed_) return ChanStatus::kClosed;
      buf_.emplace_back(0, std::move(v));
      Changed();
      return ChanStatus::kOk;
    }
    // Rendezvous: queue the value and wait until a receiver has taken it.
    const uint64_t id = ++next_id_;
    buf_.emplace_back(id, std::move(v));
    Changed();
    WaitFor(lock, deadline, [&] { return closed_ || !Queued(id); });
    if (!Queued(id)) return ChanStatus::kOk;
    // Nobody took it: withdraw the value.
    for (auto it = buf_.begin(); it != buf_.end(); ++it) {
      if (it->first == id) {
        buf_.erase(it);
        break;
      }
    }
    Changed();
    return closed_ ? ChanStatus::kClosed : ChanStatus::kTimeout;
  }

  // Sends without waiting: kOk, kEmpty when there is no room (no receiver waiting, for a
  // rendezvous), or kClosed.
  ChanStatus TrySend(T v) { return TrySendFrom(v); }

  // As TrySend, moving from `v` only when it goes through: on kEmpty or kClosed `v` is left
  // as it was, for the caller to send otherwise.
  ChanStatus TrySendFrom(T& v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ChanStatus::kClosed;
    if (cap_ > 0 ? buf_.size() >= cap_ : waiting_receivers_ <= buf_.size())
      return ChanStatus::kEmpty;
    buf_.emplace_back(cap_ == 0 ? ++next_id_ : 0, std::move(v));
    Changed();
    return ChanStatus::kOk;
  }

  // Blocks for a value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    RecvUntil(MonoTime::max(), &out);
    return out;
  }

  // As Recv, with a real-time limit. On kOk `*out` holds the value.
  ChanStatus RecvUntil(MonoTime deadline, std::optional<T>* out) {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_receivers_;
    if (cap_ == 0) Changed();  // a rendezvous TrySend may now go through
    bool ready = WaitFor(lock, deadline, [&] { return closed_ || !buf_.empty(); });
    --waiting_receivers_;
    if (!buf_.empty()) {
      *out = TakeLocked();
      return ChanStatus::kOk;
    }
    return ready ? ChanStatus::kClosed : ChanStatus::kTimeout;
  }
  ChanStatus RecvFor(Duration d, std::optional<T>* out) {
    return RecvUntil(std::chrono::steady_clock::now() + d, out);
  }

  ChanStatus TryRecv(std::optional<T>* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!buf_.empty()) {
      *out = TakeLocked();
      return ChanStatus::kOk;
    }
    return closed_ ? ChanStatus::kClosed : ChanStatus::kEmpty;
  }

  // Closes the channel; false when it was already closed.
  bool Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    closed_ = true;
    Changed();
    return true;
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return buf_.size();
  }
  size_t capacity() const { return cap_; }

  void AddWaiter(const std::shared_ptr<internal::Waiter>& w) override {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.Add(w);
  }
  void RemoveWaiter(const std::shared_ptr<internal::Waiter>& w) override {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.Remove(w);
  }

 private:
  template <typename Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, MonoTime deadline, Pred pred) {
    if (deadline == MonoTime::max()) {
      cv_.wait(lock, pred);
      return true;
    }
    return cv_.wait_until(lock, deadline, pred);
  }

  T TakeLocked() {
    T v = std::move(buf_.front().second);
    buf_.pop_front();
    // Only senders wait for a value to go: of a rendezvous, to see theirs taken; of a
    // buffered channel, for room, which they look for at the refill mark. Waking anyone
    // else would only make them look again.
    if (cap_ == 0 || buf_.size() == refill_) Changed();
    return v;
  }

  bool Queued(uint64_t id) const {
    for (const auto& item : buf_) {
      if (item.first == id) return true;
    }
    return false;
  }

  void Changed() {
    cv_.notify_all();
    waiters_.NotifyAll();
  }

  const size_t cap_;
  const size_t refill_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Rendezvous values carry the id their sender waits on; buffered ones carry 0.
  std::deque<std::pair<uint64_t, T>> buf_;
  bool closed_ = false;
  size_t waiting_receivers_ = 0;
  uint64_t next_id_ = 0;
  internal::WaitList waiters_;
};

// Sends `v`, waiting until it is taken or `done` is set; false when `done` came first or the
// channel is closed. A blocking send rather than a Select case, so that a receiver waiting in
// a Select can take the value; `done` is looked at between short waits.
template <typename T, typename Done>
bool SendOrDone(Chan<T>& ch, const T& v, const Done& done) {
  constexpr auto kCheck = std::chrono::milliseconds(20);
  for (;;) {
    if (done.IsSet()) return false;
    switch (ch.SendUntil(v, std::chrono::steady_clock::now() + kCheck)) {
      case ChanStatus::kOk:
        return true;
      case ChanStatus::kClosed:
        return false;
      default:
        break;
    }
  }
}

}  // namespace larimo
