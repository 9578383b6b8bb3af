/*
 * Chooses and builds the locks of the process and supplies the parts the lock kinds share.
 * Environment text goes through ParseSettings into a Settings kept for the life of the process,
 * and NewMutex and NewRWMutex pick the kind from it. A lock operation turns its source location
 * into a Holder, which ReadHolders files by task for readers and HolderText turns into report
 * text. PlainRWLock wraps a pthread read-write lock that lets writers go first and adds timed
 * attempts. The settings are worked out once, so later changes to the environment have no effect.
 */
#include "lib/sync/sync.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/error.h"
#include "lib/sync/kinds.h"

namespace larimo::sync {
namespace {

// Allocated and never deleted, so the logger stays valid while static objects are destroyed at
// exit.
const logger::Logger& Log() {
  static const logger::Logger* l = new logger::Logger(logger::Facility("sync", "Mutexes"));
  return *l;
}

// Matches by substring and by case: "fs,sync" turns the name on and "SYNC" does not. "all" counts
// just as the whole text.
bool TraceOn(const char* trace, std::string_view name) {
  if (trace == nullptr) return false;
  std::string_view v(trace);
  return v == "all" || v.find(name) != std::string_view::npos;
}

template <typename Unit>
Duration Clamped(int64_t n) {
  // The largest count of this unit that fits in a Duration, 9223372036 for seconds with nanosecond
  // ticks. Without the cap, a large setting that still fits int64_t would overflow in the
  // conversion.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / Duration(Unit(1)).count();
  return Unit(std::min(n, kMax));
}

// The settings are read and reported when the module starts, not at the first lock.
[[maybe_unused]] const bool kStarted = (ProcessSettings(), true);

}  // namespace

std::optional<int64_t> ParsePositive(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  // from_chars accepts a minus sign but no plus, so one leading plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number that fits: "250ms" leaves end short of the text's end, and
  // 99999999999999999999 sets ec to out of range.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0) {
    return std::nullopt;
  }
  return v;
}

Settings ParseSettings(const char* trace, const char* threshold, const char* deadlock) {
  Settings s;
  s.logging = TraceOn(trace, "sync");
  if (auto ms = ParsePositive(threshold)) s.threshold = Clamped<std::chrono::milliseconds>(*ms);
  if (auto secs = ParsePositive(deadlock)) {
    s.deadlock_timeout = Clamped<std::chrono::seconds>(*secs);
  }
  return s;
}

const Settings& ProcessSettings() {
  static const Settings* settings = [] {
    const logger::Logger& l = Log();  // the facility first: its debug state follows LARIMO_TRACE
    auto* s = new Settings(ParseSettings(std::getenv("LARIMO_TRACE"),
                                         std::getenv("LARIMO_LOCK_THRESHOLD"),
                                         std::getenv("LARIMO_DEADLOCK_TIMEOUT")));
    l.Debugf("Enabling lock logging at {} threshold", DurationString(s->threshold));
    if (s->deadlock_timeout > Duration::zero()) {
      l.Debugf("Enabling lock deadlocking at {}", DurationString(s->deadlock_timeout));
    }
    return s;
  }();
  return *settings;
}

std::shared_ptr<Mutex> NewMutexWith(const Settings& s) {
  // The time-out is tested first, so detecting locks win when logging is on as well.
  if (s.deadlock_timeout > Duration::zero()) {
    return std::make_shared<DeadlockMutex>(s.deadlock_timeout);
  }
  if (s.logging) return std::make_shared<LoggedMutex>(s.threshold, SystemClock(), Log());
  return std::make_shared<PlainMutex>();
}

std::shared_ptr<RWMutex> NewRWMutexWith(const Settings& s) {
  if (s.deadlock_timeout > Duration::zero()) {
    return std::make_shared<DeadlockRWMutex>(s.deadlock_timeout);
  }
  if (s.logging) return std::make_shared<LoggedRWMutex>(s.threshold, SystemClock(), Log());
  return std::make_shared<PlainRWMutex>();
}

std::shared_ptr<Mutex> NewMutex() { return NewMutexWith(ProcessSettings()); }
std::shared_ptr<RWMutex> NewRWMutex() { return NewRWMutexWith(ProcessSettings()); }

int64_t CurrentTaskId() {
  // The system call is made once per thread and its result kept, so later lock operations do not
  // pay for it.
  static thread_local int64_t id = static_cast<int64_t>(::gettid());
  return id;
}

std::string CallerAt(const SourceLocation& loc) {
  std::string_view path = loc.file_name();
  std::string_view file = path, folder;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    file = path.substr(slash + 1);
    std::string_view dir = path.substr(0, slash);
    folder = dir.substr(dir.rfind('/') == std::string_view::npos ? 0 : dir.rfind('/') + 1);
  }
  std::string at;
  if (!folder.empty()) {
    at.append(folder);
    at += '\\';
  }
  at.append(file);
  at += ':';
  at += std::to_string(loc.line());
  return at;
}

Holder MakeHolder(const SourceLocation& loc, Clock& clock) {
  return Holder{CallerAt(loc), clock.Now(), CurrentTaskId()};
}

std::string HolderText(const Holder& h, Clock& clock) {
  // An empty location marks a free lock; the logged kinds store a default Holder on unlock to get
  // this text.
  if (h.at.empty()) return "not held";
  return fmt::format("at {} task: {} for {}", h.at, h.taskid, DurationString(clock.Now() - h.time));
}

void ReadHolders::Add(Holder h) {
  std::lock_guard<std::mutex> lock(mu_);
  by_task_[h.taskid].push_back(std::move(h));
}

void ReadHolders::RemoveLast(int64_t taskid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_task_.find(taskid);
  if (it == by_task_.end()) return;
  // A task may hold several read locks, and its latest record goes first. The list cannot be empty
  // here, because a task's entry is erased together with its last record.
  it->second.pop_back();
  if (it->second.empty()) by_task_.erase(it);
}

std::string ReadHolders::Text(Clock& clock) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& [taskid, list] : by_task_) {
    // Each entry starts with a newline, so the text can follow the writer's part directly.
    for (const Holder& h : list) out += "\n" + HolderText(h, clock) + " (reader)";
  }
  return out;
}

PlainRWLock::PlainRWLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Makes new readers wait behind a waiting writer. In glibc the writer kind without NONRECURSIVE
  // still prefers readers.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

PlainRWLock::~PlainRWLock() { pthread_rwlock_destroy(&rw_); }

namespace {
void Check(int rc, const char* what) {
  if (rc != 0) Fatalf("sync: {}: {}", what, std::strerror(rc));
}
}  // namespace

// The timed waits take wall-clock deadlines: the clock-selecting variants are not seen by
// the thread sanitizer, and a detector's time-out need not survive clock jumps exactly.
timespec DeadlineAfter(Duration d) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds are added apart from seconds and then carried: 0.9 s now plus 1.2 s gives
  // 1100000000, so two seconds are added and 100000000 stays. The timed calls refuse a tv_nsec of
  // a full second or more.
  int64_t ns = static_cast<int64_t>(now.tv_nsec) + d.count() % 1000000000;
  timespec t;
  t.tv_sec = now.tv_sec + d.count() / 1000000000 + ns / 1000000000;
  t.tv_nsec = ns % 1000000000;
  return t;
}

void PlainRWLock::lock() { Check(pthread_rwlock_wrlock(&rw_), "write lock"); }
void PlainRWLock::unlock() { Check(pthread_rwlock_unlock(&rw_), "unlock"); }
void PlainRWLock::lock_shared() {
  int rc;
  // EAGAIN means the lock has reached its maximum number of read holds, so the call is repeated
  // until one is released.
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {
  }
  Check(rc, "read lock");
}
void PlainRWLock::unlock_shared() { Check(pthread_rwlock_unlock(&rw_), "read unlock"); }

bool PlainRWLock::try_lock_for(Duration d) {
  timespec t = DeadlineAfter(d);
  int rc = pthread_rwlock_timedwrlock(&rw_, &t);
  if (rc == ETIMEDOUT || rc == EDEADLK) return false;  // EDEADLK: the caller holds it
  Check(rc, "write lock");
  return true;
}

bool PlainRWLock::try_lock_shared_for(Duration d) {
  timespec t = DeadlineAfter(d);
  int rc;
  // The deadline is absolute, so repeating after EAGAIN does not lengthen the wait.
  while ((rc = pthread_rwlock_timedrdlock(&rw_, &t)) == EAGAIN) {
  }
  if (rc == ETIMEDOUT || rc == EDEADLK) return false;
  Check(rc, "read lock");
  return true;
}

}  // namespace larimo::sync
