// The aggregator's state and steps, apart from its task so that tests can drive them on an
// injected clock one step at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/timer.h"
#include "lib/watchaggregator/aggregator.h"

namespace larimo::watchaggregator::internal {

// One tracked change.
struct AggregatedEvent {
  MonoTime firstModTime;
  MonoTime lastModTime;
  fs::EventType evType = fs::EventType::kNonRemove;
};

// One folder of the tracking tree: changes tracked at its entries, and subfolders under
// which changes are tracked. A name is never in both maps.
struct EventDir {
  std::map<std::string, AggregatedEvent> events;
  std::map<std::string, std::unique_ptr<EventDir>> dirs;

  size_t ChildCount() const { return events.size() + dirs.size(); }
  // The earliest first time of any event below (never later than `now`). Programming
  // error on an empty folder.
  MonoTime FirstModTime(MonoTime now) const;
  // The OR of the kinds of every event below. Programming error on an empty folder.
  fs::EventType EventType() const;
};

// Everything the aggregator task owns. Not safe for concurrent use: only its task (or a
// test standing in for it) calls it.
class Aggregator {
 public:
  Aggregator(std::shared_ptr<Chan<Batch>> out, FolderConfiguration cfg, ContextPtr ctx,
             Clock* clock);
  ~Aggregator();
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // A watch event: dropped when the whole root is due or the path is in progress, else
  // tracked at the current time.
  void NewEvent(const fs::Event& ev);
  // Tracks `name` as changed at `time` (the folding rules live here).
  void AggregateEvent(const std::string& name, fs::EventType kind, MonoTime time);
  // ItemStarted / ItemFinished of the bus.
  void BusEvent(const events::Event& ev);
  // The release timer fired.
  void NotifyTimerTimeout();
  // A finished release hands the next delay back.
  void ResetNotifyTimer(Duration d);

  // Waits (or, with `wait` false, does not) for one of the task's inputs and handles it.
  // Returns false once `ctx` has ended.
  bool RunOnce(Chan<fs::Event>* in, events::Subscription* sub, bool wait);

  // For tests and logs.
  Duration notifyDelay() const { return notifyDelay_; }
  Duration notifyTimeout() const { return notifyTimeout_; }
  bool notifyTimerNeedsReset() const { return notifyTimerNeedsReset_; }
  int EventCount() const;
  int Count(fs::EventType t) const;
  const EventDir& root() const { return root_; }
  Chan<MonoTime>& TimerC() { return timer_->C(); }
  Chan<Duration>& ResetC() { return *notifyTimerResetChan_; }
  std::string String() const { return "aggregator/" + folderCfg_.Description() + ":"; }

 private:
  void ResetNotifyTimerIfNeeded();
  void CountAdd(fs::EventType t, int n);
  void Uncount(const EventDir& dir);
  void PopOldEvents(std::map<std::string, AggregatedEvent>& to, EventDir& dir,
                    const std::string& dirPath, MonoTime now, bool delayRem);
  bool IsOld(const AggregatedEvent& ev, MonoTime now, bool delayRem) const;
  void StartRelease(std::map<std::string, AggregatedEvent> evs);

  FolderConfiguration folderCfg_;
  Duration notifyDelay_;
  Duration notifyTimeout_;
  std::unique_ptr<Timer> timer_;
  bool notifyTimerNeedsReset_ = false;
  std::shared_ptr<Chan<Duration>> notifyTimerResetChan_;
  std::map<fs::EventType, int> counts_;
  EventDir root_;
  ContextPtr ctx_;
  Clock* clock_;
  std::shared_ptr<Chan<Batch>> out_;
  std::set<std::string> inProgress_;
  bool inClosed_ = false;
  bool subClosed_ = false;
};

// The settling time-out for a delay: six times it below 10 s, 60 s below 60 s, else itself.
Duration NotifyTimeout(int delayS);

}  // namespace larimo::watchaggregator::internal
