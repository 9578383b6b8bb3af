// Context: cancellation, deadline and request-scoped values handed down a call tree.
// Cancelling a context cancels its children; Done() is set once, then Err() tells why
// (ErrCanceled or ErrDeadlineExceeded). Safe from any thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace larimo {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The root context: never cancelled, no deadline, no values.
  static ContextPtr Background();

  const Signal& Done() const { return done_; }
  // Empty until Done() is set.
  Error Err() const;
  std::optional<MonoTime> Deadline() const { return deadline_; }
  // The value stored under `key` here or in an ancestor; empty when none.
  std::any Value(const void* key) const;

 private:
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, MonoTime, Clock*);
  friend ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value);
  Context() = default;
  void Cancel(const Error& why);
  static ContextPtr NewChild(const ContextPtr& parent);

  ContextPtr parent_;
  mutable std::mutex mu_;
  Signal done_;
  Error err_;
  std::optional<MonoTime> deadline_;
  const void* key_ = nullptr;
  std::any value_;
  std::vector<std::weak_ptr<Context>> children_;
  std::shared_ptr<ClockTimer> timer_;
};

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// Cancelled at `deadline` on `clock` (the real clock when null), or earlier with its parent.
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, MonoTime deadline,
                                               Clock* clock = nullptr);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d,
                                              Clock* clock = nullptr);
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value);

}  // namespace larimo
