/*
 * Incoming changes are kept in a tree of folders, each with a first time, a last time and a kind,
 * and folded upwards when a folder or the whole tree is full. A timer firing takes out the changes
 * that are old enough and gives them to a separate release task, which sends the paths by kind and
 * then hands back the delay for the next firing. The tree, the counts per kind and the timer state
 * belong to the aggregator task, so they need no lock; the release task works on its own copies.
 * While a release runs the timer stays stopped, so releases do not overlap, though tracking goes
 * on.
 */
#include "lib/watchaggregator/aggregator.h"

#include <algorithm>

#include "base/select.h"
#include "base/task.h"
#include "lib/logger/logger.h"
#include "lib/watchaggregator/aggregator_internal.h"

namespace larimo::watchaggregator {

namespace {

const logger::Logger& L() {
  static const logger::Logger l = logger::Facility("watchaggregator", "Filesystem event watcher");
  return l;
}
// Calling L() during static initialization registers the facility at program start instead of at
// the first log line.
[[maybe_unused]] const logger::Logger& kFacilityAtStart = L();

// "." joined with a name gives the name.
std::string Join(const std::string& dir, const std::string& name) {
  // The empty case serves AggregateEvent, whose path starts empty: "" and "d" give "d", then "d"
  // and "x" give "d/x".
  if (dir.empty() || dir == ".") return name;
  if (name == ".") return dir;
  return dir + "/" + name;
}

// The folder part of a path, "." when it has none.
std::string DirOf(const std::string& path) {
  // Folding relies on the "." result: a full root asks for DirOf("z"), which is ".", and so
  // reaches the whole-root branch of AggregateEvent.
  size_t i = path.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return path.substr(0, i);
}

}  // namespace

namespace internal {

// Delays of 5, 59 and 100 s give 30, 60 and 100 s. From 60 s up the result equals the delay, which
// NotifyTimerTimeout tests for.
Duration NotifyTimeout(int delayS) {
  if (delayS < 10) return std::chrono::seconds(6 * delayS);
  if (delayS < 60) return 60s;
  return std::chrono::seconds(delayS);
}

// The recursion is fatal on an empty subfolder too, so the tree must never keep one; PopOldEvents
// erases those it empties.
MonoTime EventDir::FirstModTime(MonoTime now) const {
  if (ChildCount() == 0) Fatal("bug: firstModTime must not be used on empty eventDir");
  MonoTime first = now;
  for (const auto& [_, d] : dirs) first = std::min(first, d->FirstModTime(now));
  for (const auto& [_, e] : events) first = std::min(first, e.firstModTime);
  return first;
}

// kMixed has the bits of both other kinds, so nothing further can change the result and the walk
// stops early.
fs::EventType EventDir::EventType() const {
  if (ChildCount() == 0) Fatal("bug: eventType must not be used on empty eventDir");
  int t = 0;
  for (const auto& [_, d] : dirs) {
    t |= static_cast<int>(d->EventType());
    if (t == static_cast<int>(fs::EventType::kMixed)) return fs::EventType::kMixed;
  }
  for (const auto& [_, e] : events) {
    t |= static_cast<int>(e.evType);
    if (t == static_cast<int>(fs::EventType::kMixed)) return fs::EventType::kMixed;
  }
  return static_cast<fs::EventType>(t);
}

Aggregator::Aggregator(std::shared_ptr<Chan<Batch>> out, FolderConfiguration cfg, ContextPtr ctx,
                       Clock* clock)
    : folderCfg_(std::move(cfg)),
      notifyDelay_(std::chrono::seconds(folderCfg_.FSWatcherDelayS)),
      notifyTimeout_(NotifyTimeout(folderCfg_.FSWatcherDelayS)),
      notifyTimerResetChan_(std::make_shared<Chan<Duration>>(0)),
      ctx_(std::move(ctx)),
      clock_(clock ? clock : &SystemClock()),
      out_(std::move(out)) {
  // Created in the body because clock_ is declared after timer_ and would not be set yet in the
  // initializer list. The timer runs from here on, before any event is tracked.
  timer_ = std::make_unique<Timer>(notifyDelay_, clock_);
}

Aggregator::~Aggregator() { timer_->Stop(); }

int Aggregator::EventCount() const {
  int n = 0;
  for (const auto& [_, c] : counts_) n += c;
  return n;
}

int Aggregator::Count(fs::EventType t) const {
  auto it = counts_.find(t);
  return it == counts_.end() ? 0 : it->second;
}

void Aggregator::CountAdd(fs::EventType t, int n) {
  // counts_ mirrors the kinds of the events in root_; whatever adds, removes or retypes an event
  // there must adjust it too.
  counts_[t] += n;
  if (counts_[t] == 0) counts_.erase(t);
}

// Takes the events of a folded subtree out of the counts.
void Aggregator::Uncount(const EventDir& dir) {
  // Leaves the tree itself alone, so the caller must erase the subtree afterwards, or its events
  // stay tracked but uncounted.
  for (const auto& [_, d] : dir.dirs) Uncount(*d);
  for (const auto& [_, e] : dir.events) CountAdd(e.evType, -1);
}

void Aggregator::NewEvent(const fs::Event& ev) {
  // AggregateEvent does not test for a tracked ".", so this check is what keeps other entries from
  // appearing beside it.
  if (root_.events.count(".") > 0) {
    L().Debugln("Will scan entire folder anyway; dropping:", ev.Name);
    return;
  }
  // Compares the exact path: with "sub" in progress, a change to "sub/a" is still tracked.
  if (inProgress_.count(ev.Name) > 0) {
    L().Debugln("Skipping path we modified:", ev.Name);
    return;
  }
  AggregateEvent(ev.Name, ev.Type, clock_->Now());
}

// Walks from the root to the folder of `name`, creating missing folders, and ends in one of three
// ways: an event at or above the path absorbs the change, a full folder makes it start again with
// that folder's path, or a new event is stored. Restarts end because the path gets shorter each
// time, down to ".".
void Aggregator::AggregateEvent(const std::string& name, fs::EventType kind, MonoTime time) {
  if (name == "." || EventCount() == kMaxFiles) {
    L().Debugln("Scan entire folder");
    MonoTime first = time;
    // Kind and first time must be read before the tree is cleared. Keeping the earliest time stops
    // a flood from restarting the time-out of changes already waiting.
    if (root_.ChildCount() > 0) {
      kind = fs::Merge(kind, root_.EventType());
      first = root_.FirstModTime(clock_->Now());
    }
    root_.dirs.clear();
    root_.events.clear();
    root_.events["."] = AggregatedEvent{first, time, kind};
    counts_.clear();
    counts_[kind] = 1;
    ResetNotifyTimerIfNeeded();
    return;
  }

  std::vector<std::string> segments;
  // The `<=` makes an empty name, or the part after a trailing slash, yield an empty segment, so
  // segments.back() is always valid.
  for (size_t i = 0; i <= name.size();) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    segments.push_back(name.substr(i, j - i));
    i = j + 1;
  }
  EventDir* parent = &root_;
  size_t limit = kMaxRootChildren;
  std::string currPath;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string& seg = segments[i];
    currPath = Join(currPath, seg);
    // A tracked ancestor covers the whole subtree, so just its last time and kind change. The
    // first time stays, so that steady changes cannot put off the time-out. The timer needs no
    // start here, as it is idle only when nothing is tracked.
    if (auto it = parent->events.find(seg); it != parent->events.end()) {
      AggregatedEvent& ev = it->second;
      ev.lastModTime = time;
      fs::EventType merged = fs::Merge(ev.evType, kind);
      if (merged != ev.evType) {
        CountAdd(ev.evType, -1);
        CountAdd(merged, 1);
        ev.evType = merged;
      }
      L().Debugf("{} Parent {} (type {}) already tracked: {}", String(), currPath,
                 fs::String(ev.evType), name);
      return;
    }
    // Tested before the subfolder is looked up, so a full folder folds even when `seg` already
    // exists in it. DirOf(currPath) is that full folder.
    if (parent->ChildCount() == limit) {
      L().Debugf("{} Parent dir {} already has {} children, tracking it instead: {}", String(),
                 currPath, limit, name);
      AggregateEvent(DirOf(currPath), kind, time);
      return;
    }
    auto dit = parent->dirs.find(seg);
    if (dit == parent->dirs.end()) {
      L().Debugln("Creating eventDir at:", currPath);
      dit = parent->dirs.emplace(seg, std::make_unique<EventDir>()).first;
    }
    parent = dit->second.get();
    // The larger limit holds for the root alone; below the first segment it is 128.
    if (i == 0) limit = kMaxFilesPerDir;
  }

  const std::string& base = segments.back();
  if (auto it = parent->events.find(base); it != parent->events.end()) {
    AggregatedEvent& ev = it->second;
    ev.lastModTime = time;
    fs::EventType merged = fs::Merge(ev.evType, kind);
    if (merged != ev.evType) {
      CountAdd(ev.evType, -1);
      CountAdd(merged, 1);
      ev.evType = merged;
    }
    L().Debugf("{} Already tracked (type {}): {}", String(), fs::String(ev.evType), name);
    return;
  }
  auto dit = parent->dirs.find(base);
  // A base that is already a subfolder passes even in a full folder, because its event replaces it
  // and the number of children stays the same. Otherwise the folder is folded: with 128 files in
  // "d", "d/one-more" restarts as "d", and the 128 events become one.
  if (dit == parent->dirs.end() && parent->ChildCount() == limit) {
    L().Debugf("{} Parent dir already has {} children, tracking it instead: {}", String(), limit,
               name);
    AggregateEvent(DirOf(name), kind, time);
    return;
  }
  MonoTime first = time;
  // The new event takes over the subtree's earliest time and merged kind; both, and the
  // uncounting, must come before the erase.
  if (dit != parent->dirs.end()) {
    first = dit->second->FirstModTime(clock_->Now());
    kind = fs::Merge(kind, dit->second->EventType());
    Uncount(*dit->second);
    parent->dirs.erase(dit);
  }
  L().Debugf("{} Tracking (type {}): {}", String(), fs::String(kind), name);
  parent->events[base] = AggregatedEvent{first, time, kind};
  CountAdd(kind, 1);
  ResetNotifyTimerIfNeeded();
}

void Aggregator::BusEvent(const events::Event& ev) {
  if (!ev.Data) Fatal("bug: ItemStarted and ItemFinished events carry a map of texts");
  std::string item;
  // A missing or null "item" leaves the name empty. Names form a set, so one ItemFinished ends any
  // number of starts for the same path.
  if (auto it = ev.Data->find("item"); it != ev.Data->end() && it->second) item = *it->second;
  if (ev.Type == events::ItemStarted) {
    inProgress_.insert(item);
  } else if (ev.Type == events::ItemFinished) {
    inProgress_.erase(item);
  }
}

void Aggregator::ResetNotifyTimerIfNeeded() {
  if (notifyTimerNeedsReset_) ResetNotifyTimer(notifyDelay_);
}

// Clearing the flag keeps later events from restarting a running timer, which would put the
// release off for as long as changes arrive.
void Aggregator::ResetNotifyTimer(Duration d) {
  L().Debugln("Resetting notifyTimer to", DurationString(d));
  notifyTimerNeedsReset_ = false;
  timer_->Drain();
  timer_->Reset(d);
}

bool Aggregator::IsOld(const AggregatedEvent& ev, MonoTime now, bool delayRem) const {
  // Quiet for more than half the delay counts as settled: at 10 s, an event last changed 6 s ago
  // is old, one at exactly 5 s is not. With `delayRem`, removals and mixed events skip this test
  // and wait for the time-out, counted from their first change.
  if ((!delayRem || ev.evType == fs::EventType::kNonRemove) &&
      2 * (now - ev.lastModTime) > notifyDelay_)
    return true;
  return now - ev.firstModTime > notifyTimeout_;
}

void Aggregator::PopOldEvents(std::map<std::string, AggregatedEvent>& to, EventDir& dir,
                              const std::string& dirPath, MonoTime now, bool delayRem) {
  for (auto it = dir.dirs.begin(); it != dir.dirs.end();) {
    PopOldEvents(to, *it->second, Join(dirPath, it->first), now, delayRem);
    // Subfolders are visited first, so a chain of folders emptied by this pass disappears from the
    // bottom up.
    if (it->second->ChildCount() == 0) {
      it = dir.dirs.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = dir.events.begin(); it != dir.events.end();) {
    if (IsOld(it->second, now, delayRem)) {
      to[Join(dirPath, it->first)] = it->second;
      CountAdd(it->second.evType, -1);
      it = dir.events.erase(it);
    } else {
      ++it;
    }
  }
}

// The timer has fired and does not restart by itself, so each way out must provide for the next
// firing: the flag for the next new event, a direct reset, or the delay handed back by the
// release.
void Aggregator::NotifyTimerTimeout() {
  if (EventCount() == 0) {
    L().Debugln("No tracked events, waiting for new event.");
    notifyTimerNeedsReset_ = true;
    return;
  }
  MonoTime now = clock_->Now();
  std::map<std::string, AggregatedEvent> old;
  PopOldEvents(old, root_, ".", now, true);
  // Only removals left: holding them longer gains nothing.
  if (notifyDelay_ != notifyTimeout_ && Count(fs::EventType::kNonRemove) == 0 &&
      Count(fs::EventType::kRemove) + Count(fs::EventType::kMixed) > 0) {
    // The counts already exclude what the first pass took. With A and R both quiet for 8 s at a 10
    // s delay, the first pass takes A, no plain change is left, and this pass takes R.
    PopOldEvents(old, root_, ".", now, false);
  }
  if (old.empty()) {
    L().Debugln("No old fs events");
    ResetNotifyTimer(notifyDelay_);
    return;
  }
  StartRelease(std::move(old));
}

void Aggregator::StartRelease(std::map<std::string, AggregatedEvent> evs) {
  // Sending blocks until a reader takes the batch, hence the separate task. It captures values and
  // shared pointers, not `this`, so it may outlive the aggregator; the clock must outlive both.
  Go("watchaggregator-release",
     [evs = std::move(evs), out = out_, reset = notifyTimerResetChan_, ctx = ctx_, clock = clock_,
      delay = notifyDelay_, name = String(), start = clock_->Now()] {
       L().Debugf("{} Notifying about {} fs events", name, evs.size());
       Batch byType[3];
       for (const auto& [path, ev] : evs) {
         switch (ev.evType) {
           case fs::EventType::kNonRemove:
             byType[0].push_back(path);
             break;
           case fs::EventType::kMixed:
             byType[1].push_back(path);
             break;
           case fs::EventType::kRemove:
             byType[2].push_back(path);
             break;
         }
       }
       // The order is plain changes, mixed, then removals. If the context ends during a send, the
       // remaining batches are dropped and no delay is handed back.
       for (Batch& b : byType) {
         if (b.empty()) continue;
         if (!SendOrDone(*out, b, ctx->Done())) return;
       }
       // Time spent sending is taken off the next delay. At 10 s, sending for 3 s gives 7 s, 0.5 s
       // is under a tenth and gives the full 10 s, and 12 s gives 1 ms, which keeps the delay
       // above zero.
       Duration d = clock->Now() - start;
       Duration next = delay - d;
       if (d < delay / 10) {
         next = delay;
       } else if (d + 1ms > delay) {
         next = 1ms;
       }
       SendOrDone(*reset, next, ctx->Done());
     });
}

bool Aggregator::RunOnce(Chan<fs::Event>* in, events::Subscription* sub, bool wait) {
  bool running = true;
  Select s;
  // An input found closed is left out of later rounds, since it would otherwise be ready at once
  // every time. Its closing does not end the task; the context does.
  if (in != nullptr && !inClosed_) {
    s.Recv<fs::Event>(*in, [&](std::optional<fs::Event> ev) {
      if (ev) {
        NewEvent(*ev);
      } else {
        inClosed_ = true;
      }
    });
  }
  if (sub != nullptr && !subClosed_) {
    s.Recv<events::Event>(sub->C(), [&](std::optional<events::Event> ev) {
      if (ev) {
        BusEvent(*ev);
      } else {
        subClosed_ = true;
      }
    });
  }
  s.Recv<MonoTime>(timer_->C(), [&](std::optional<MonoTime>) { NotifyTimerTimeout(); });
  s.Recv<Duration>(*notifyTimerResetChan_, [&](std::optional<Duration> d) {
    if (d) ResetNotifyTimer(*d);
  });
  s.On(ctx_->Done(), [&] {
    L().Debugln("Stopped");
    running = false;
  });
  if (!wait) s.Default(nullptr);
  s.Run();
  return running;
}

}  // namespace internal

void Aggregate(std::shared_ptr<Chan<fs::Event>> in, std::shared_ptr<Chan<Batch>> out,
               FolderConfiguration cfg, ContextPtr ctx, Options opts) {
  events::Logger* bus = opts.bus ? opts.bus : &events::Default();
  auto agg =
      std::make_shared<internal::Aggregator>(std::move(out), std::move(cfg), ctx, opts.clock);
  // The captured `agg` and `in` keep both alive for the raw pointers used in the loop.
  Go("watchaggregator", [agg, in, bus] {
    auto sub = bus->Subscribe(events::ItemStarted | events::ItemFinished);
    while (agg->RunOnce(in.get(), sub.get(), true)) {
    }
    bus->Unsubscribe(sub);
  });
}

}  // namespace larimo::watchaggregator
