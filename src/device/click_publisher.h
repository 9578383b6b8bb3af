// Publishes an explorer's clicks on a task of its own, in order, so that serving a file
// never waits for the event bus: a click costs the request a short lock, and the bus's
// hand-offs happen on the publishing task, many events per wake-up under load.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "base/signal.h"
#include "lib/events/events.h"

namespace larimo::device {

// Clicks queued and not yet on the bus, at most; a click beyond waits for room.
inline constexpr size_t kMaxQueuedClicks = 4096;

class ClickPublisher {
 public:
  // `bus` (the process-wide bus when null) must outlive the publisher.
  explicit ClickPublisher(events::Logger* bus) : bus_(bus) {}
  // Puts what is queued on the bus, then ends the task and waits for it.
  ~ClickPublisher();
  ClickPublisher(const ClickPublisher&) = delete;
  ClickPublisher& operator=(const ClickPublisher&) = delete;

  // Queues a RecentClick event with `data`; the task starts with the first one. Safe from
  // any task.
  void Publish(events::DataMap data);

 private:
  void Loop();

  events::Logger* const bus_;
  std::mutex mu_;
  std::condition_variable ready_;  // a click queued, or the end
  std::condition_variable room_;
  std::deque<events::DataMap> queue_;  // guarded by mu_
  bool started_ = false;               // guarded by mu_
  bool stopping_ = false;              // guarded by mu_
  // Shared with the task, which still sets it while the destructor may return.
  std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
};

}  // namespace larimo::device
