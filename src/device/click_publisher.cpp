/*
 * Passes clicks from many callers to the event bus through one bounded queue and one background
 * task. Publish appends under `mu_` and starts the task with the first click; Loop takes the whole
 * queue at once and logs it with the lock released, so a slow bus holds up callers only when the
 * queue is full.
 */
#include "device/click_publisher.h"

#include <vector>

#include "base/task.h"

namespace larimo::device {

ClickPublisher::~ClickPublisher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return;
    stopping_ = true;
  }
  ready_.notify_one();
  done_->Wait();
}

void ClickPublisher::Publish(events::DataMap data) {
  bool start = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < kMaxQueuedClicks; });
    queue_.push_back(std::move(data));
    if (!started_) started_ = start = true;
  }
  if (start) {
    // The destructor waits for the loop, so `this` outlives it.
    Go("device.clicks", [this, done = done_] {
      Loop();
      done->Set();
    });
  } else {
    ready_.notify_one();
  }
}

void ClickPublisher::Loop() {
  events::Logger& bus = bus_ ? *bus_ : events::Default();
  std::vector<events::DataMap> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      // An empty queue after the wait means that stopping was asked for, so clicks queued before
      // the end still reach the bus.
      if (queue_.empty()) break;
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    room_.notify_all();
    for (auto& data : batch) bus.Log(events::RecentClick, std::move(data));
    batch.clear();
  }
}

}  // namespace larimo::device
