/*
 * Tests the locks at three levels. Settings are parsed from literal text and handed to the
 * factories; logged locks run on a fake clock with a logger that writes to memory, so thresholds
 * are checked to the nanosecond; and a child process is started where the choice made once per
 * process, or its exit code, matters. Tests with a competing writer hold back clock steps and
 * unlocks until that writer is waiting, because this order decides what is reported.
 */
#include "lib/sync/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/signal.h"
#include "base/task.h"
#include "lib/logger/child_for_test.h"
#include "lib/sync/kinds.h"

namespace larimo::sync {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_child::RunChild;

// Text that is not wholly a positive number, such as one with a unit or a leading space, leaves
// the default of 100 ms.
TEST(SyncSettings, LockThresholdTable) {
  struct Case {
    const char* text;
    Duration want;
  };
  const Case cases[] = {
      {nullptr, 100ms},
      {"", 100ms},
      {"0", 100ms},
      {"-5", 100ms},
      {"abc", 100ms},
      {"250ms", 100ms},
      {" 250", 100ms},
      {"250", 250ms},
      {"+250", 250ms},
      {"1", 1ms},
      {"99999999999999999999", 100ms},  // does not fit: unreadable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "<unset>");
    EXPECT_EQ(ParseSettings("sync", c.text, nullptr).threshold, c.want);
  }
}

// The factories return a base pointer, so the kind has to be read from the dynamic type.
template <typename Want, typename T>
bool IsA(const std::shared_ptr<T>& p) {
  return dynamic_cast<Want*>(p.get()) != nullptr;
}

TEST(SyncSettings, KindChosenByEnvironment) {
  enum Kind { kPlain, kLogged, kDeadlock };
  struct Case {
    const char* trace;
    const char* threshold;
    const char* deadlock;
    Kind want;
  };
  // The rows also fix the precedence: a positive time-out beats logging, while "0", "-1" and
  // "soon" count as no time-out.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, kPlain},
      {nullptr, "250", nullptr, kPlain},  // the threshold alone turns nothing on
      {"fs,events", "1", "0", kPlain},
      {"SYNC", nullptr, nullptr, kPlain},
      {"sync", nullptr, nullptr, kLogged},
      {"quarnexrsync", nullptr, nullptr, kLogged},  // a substring is enough
      {"all", nullptr, "-1", kLogged},
      {"all", nullptr, "soon", kLogged},
      {"sync", nullptr, "30", kDeadlock},
      {nullptr, nullptr, "1", kDeadlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.trace ? c.trace : "-") << " " << (c.deadlock ? c.deadlock : "-"));
    Settings s = ParseSettings(c.trace, c.threshold, c.deadlock);
    auto m = NewMutexWith(s);
    auto rw = NewRWMutexWith(s);
    switch (c.want) {
      case kPlain:
        EXPECT_TRUE(IsA<PlainMutex>(m));
        EXPECT_TRUE(IsA<PlainRWMutex>(rw));
        break;
      case kLogged:
        EXPECT_TRUE(IsA<LoggedMutex>(m));
        EXPECT_TRUE(IsA<LoggedRWMutex>(rw));
        break;
      case kDeadlock:
        EXPECT_TRUE(IsA<DeadlockMutex>(m));
        EXPECT_TRUE(IsA<DeadlockRWMutex>(rw));
        // The rows that reach this hold plain digits, so atoi and ParsePositive agree on the
        // value.
        EXPECT_EQ(s.deadlock_timeout, std::chrono::seconds(std::atoi(c.deadlock)));
        break;
    }
  }
}

TEST(SyncHolder, NamesFolderFileAndLine) {
  // The location is taken on the following line, hence line + 1 in the check.
  int line = __LINE__;
  std::string at = CallerAt(SourceLocation::current());
  EXPECT_EQ(at, "sync\\sync_test.cpp:" + std::to_string(line + 1));
}

// Keeps each line the logger writes.
class Lines final : public Writer {
 public:
  using Writer::Write;
  // Several threads of one test may log at once, as the readers with dropped records do, so the
  // text needs the lock.
  Status Write(Bytes data) override {
    std::lock_guard<std::mutex> lock(mu_);
    all_ += AsText(data);
    return Ok();
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

// Member order matters: root writes to out, and log is made from root. The constructor body runs
// after all of them, so debugging is turned on once log exists. A lock declared after the fixture
// is destroyed before it, so clock and logger outlive the lock.
struct LogFixture {
  LogFixture() { root.SetDebug("sync", true); }
  std::shared_ptr<Lines> out = std::make_shared<Lines>();
  logger::Logger root = logger::NewLogger(out);
  logger::Logger log = root.NewFacility("sync", "Mutexes");
  FakeClock clock;
};

// Repeats the form CallerAt produces, so the tests depend on this file's name and folder.
std::string At(int line) { return "sync\\sync_test.cpp:" + std::to_string(line); }

TEST(LoggedMutex, ReportsHoldsOfAtLeastTheThreshold) {
  LogFixture f;
  LoggedMutex m(100ms, f.clock, f.log);
  EXPECT_EQ(m.Holders(), "not held");

  m.Lock();
  // One nanosecond short of the threshold, so the unlock writes nothing.
  f.clock.Advance(100ms - 1ns);
  m.Unlock();
  EXPECT_EQ(f.out->all(), "");

  m.Lock();
  int locked = __LINE__ - 1;
  // This step and the later 60 ms add up to exactly the threshold, which a mutex hold does report.
  f.clock.Advance(40ms);
  // The dot after "sync" in the pattern stands for the backslash.
  EXPECT_THAT(m.Holders(),
              ::testing::MatchesRegex("at sync.sync_test.cpp:[0-9]+ task: [0-9]+ for 40ms"));
  f.clock.Advance(60ms);
  m.Unlock();
  int unlocked = __LINE__ - 1;
  EXPECT_THAT(f.out->all(), HasSubstr("DEBUG: Mutex held for 100ms. Locked at " + At(locked) +
                                      " unlocked at " + At(unlocked) + "\n"));
  EXPECT_EQ(m.Holders(), "not held");
}

TEST(LoggedRWMutex, ReportsSlowWriteLocksWithTheReadUnlocksMeanwhile) {
  LogFixture f;
  LoggedRWMutex rw(100ms, f.clock, f.log);

  // Round one: the writer waits exactly the threshold, which is not reported; the read
  // unlock it saw stays queued.
  rw.RLock();
  std::thread w1([&] {
    rw.Lock();
    rw.Unlock();
  });
  while (!rw.WriterWaiting()) std::this_thread::yield();
  // Has to come after the wait above. The writer reads its start time before it announces itself,
  // and a clock moved earlier would leave a measured wait of zero.
  f.clock.Advance(100ms);
  // RUnlock queues its record before it releases the shared lock, so the record is there by the
  // time the writer gets in.
  rw.RUnlock();
  int first_unlock = __LINE__ - 1;
  w1.join();
  EXPECT_EQ(f.out->all(), "");

  // Round two: one nanosecond more is reported, with both read unlocks.
  rw.RLock();
  // Set by the writer thread and read after join, which orders the two without an atomic.
  int lock_line = 0;
  std::thread w2([&] {
    rw.Lock();
    lock_line = __LINE__ - 1;
    rw.Unlock();
  });
  while (!rw.WriterWaiting()) std::this_thread::yield();
  f.clock.Advance(100ms + 1ns);
  rw.RUnlock();
  int second_unlock = __LINE__ - 1;
  w2.join();
  std::string got = f.out->all();
  // The record from round one comes first: a wait of exactly the threshold skips the loop that
  // empties the queue, so it was still there.
  EXPECT_THAT(got,
              HasSubstr("DEBUG: RWMutex took 100.000001ms to lock. Locked at " + At(lock_line) +
                        ". RUnlockers while locking:\nat " + At(first_unlock) + " task: "));
  EXPECT_THAT(got, HasSubstr("\nat " + At(second_unlock) + " task: "));
  // The clock stands still between the writer's Lock and Unlock, so its hold measures zero.
  EXPECT_THAT(got, Not(HasSubstr("held for")));
}

TEST(LoggedRWMutex, HoldersListsWriterAndReaders) {
  LogFixture f;
  LoggedRWMutex rw(100ms, f.clock, f.log);
  EXPECT_EQ(rw.Holders(), "not held (writer)");
  // One task can take two read locks here because no writer is waiting; behind a waiting writer
  // the second would block.
  rw.RLock();
  rw.RLock();
  f.clock.Advance(2s);
  EXPECT_THAT(rw.Holders(), ::testing::MatchesRegex(
                                "not held \\(writer\\)\n"
                                "at sync.sync_test.cpp:[0-9]+ task: [0-9]+ for 2s \\(reader\\)\n"
                                "at sync.sync_test.cpp:[0-9]+ task: [0-9]+ for 2s \\(reader\\)"));
  rw.RUnlock();
  rw.RUnlock();
  EXPECT_EQ(rw.Holders(), "not held (writer)");
  rw.Lock();
  f.clock.Advance(150ms);
  // The lock was free, so the wait was zero and it is the hold of 150 ms that gets reported.
  rw.Unlock();
  EXPECT_THAT(f.out->all(), HasSubstr("DEBUG: RWMutex held for 150ms. Locked at "));
}

TEST(LoggedRWMutex, ReadUnlocksBeyondTheQueueAreDropped) {
  LogFixture f;
  LoggedRWMutex rw(100ms, f.clock, f.log);
  // Readers spread over several tasks, each holding a few dozen read locks.
  constexpr int kTasks = 17, kEach = 61;
  // 17 tasks with 61 locks each make 1037 read unlocks, and each one past the queue's capacity
  // must log a drop.
  constexpr int kDropped = kTasks * kEach - int(kUnlockersCapacity);
  WaitGroup ready;
  ready.Add(kTasks);
  Signal unlock;
  std::vector<std::thread> readers;
  for (int t = 0; t < kTasks; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < kEach; i++) rw.RLock();
      ready.Done();
      unlock.Wait();
      for (int i = 0; i < kEach; i++) rw.RUnlock();
    });
  }
  // All read locks must be held before the writer starts. A reader still taking its locks would
  // block behind the writer, which in turn waits for the locks that reader already holds.
  ready.Wait();
  std::thread w([&] {
    rw.Lock();
    rw.Unlock();
  });
  while (!rw.WriterWaiting()) std::this_thread::yield();
  // The unlocks begin with the writer already waiting, so each tries to queue its record. The
  // writer gets in after the last of them, so nothing empties the queue meanwhile and the number
  // of drops is exact.
  unlock.Set();
  for (auto& r : readers) r.join();
  w.join();
  std::string got = f.out->all();
  int dropped = 0;
  for (size_t p = got.find("Dropped holder at "); p != std::string::npos;
       p = got.find("Dropped holder at ", p + 1)) {
    dropped++;
  }
  EXPECT_EQ(dropped, kDropped);
  EXPECT_THAT(got, HasSubstr(" as channel full\n"));
}

TEST(PlainRWLock, WaitingWriterGoesBeforeNewReaders) {
  PlainRWLock rw;
  rw.lock_shared();
  std::atomic<bool> writer_done{false};
  std::thread w([&] {
    rw.lock();
    writer_done = true;
    rw.unlock();
  });
  // Once the writer waits, a new reader cannot get in within the time limit.
  bool reader_got_in = true;
  auto give_up = std::chrono::steady_clock::now() + 5s;
  // The reader may still get in until the writer has queued, so it keeps trying; the five seconds
  // bound a failing run.
  while (reader_got_in && std::chrono::steady_clock::now() < give_up) {
    reader_got_in = rw.try_lock_shared_for(5ms);
    // Each hold won is given back at once, or the writer could not get in after the final unlock
    // below.
    if (reader_got_in) rw.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_FALSE(reader_got_in);
  // The read lock taken at the start still keeps the writer out.
  EXPECT_FALSE(writer_done);
  rw.unlock_shared();
  w.join();
  EXPECT_TRUE(writer_done);
  EXPECT_TRUE(rw.try_lock_for(1s));
  EXPECT_FALSE(rw.try_lock_for(1ms));  // held by this task: reported, not hung
  rw.unlock();
}

// Uses child processes because ProcessSettings reads the environment once, so one process can show
// just one choice.
TEST(ProcessLocks, KindAndLogLinesFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string kind;
    std::vector<std::string> out;
    std::vector<std::string> not_out;
  };
  // The deadlock row expects the threshold line too: ProcessSettings writes it whatever the kind,
  // and "sync" in the trace makes it visible.
  const Case cases[] = {
      {{}, "plain", {}, {"DEBUG"}},
      {{{"LARIMO_LOCK_THRESHOLD", "1"}}, "plain", {}, {"DEBUG"}},
      // The names these variables had before are not read at all.
      {{{"STTRACE", "sync"}, {"STLOCKTHRESHOLD", "1"}, {"STDEADLOCKTIMEOUT", "30"}},
       "plain",
       {},
       {"DEBUG"}},
      {{{"LARIMO_TRACE", "sync"}, {"LARIMO_LOCK_THRESHOLD", "1"}},
       "logged",
       {"DEBUG: Enabling lock logging at 1ms threshold\n", "DEBUG: Mutex held for ",
        "DEBUG: RWMutex held for "},
       {"deadlocking"}},
      {{{"LARIMO_TRACE", "sync"}, {"LARIMO_DEADLOCK_TIMEOUT", "30"}},
       "deadlock",
       {"DEBUG: Enabling lock logging at 100ms threshold\n",
        "DEBUG: Enabling lock deadlocking at 30s\n"},
       {"held for"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto kind = RunChild(SYNC_PROBE, {"kind"}, c.env);
    ASSERT_EQ(kind.exit_code, 0) << kind.err;
    EXPECT_THAT(kind.out, HasSubstr("mutex=" + c.kind + "\nrwmutex=" + c.kind + "\n"));
    // A hold of 20 ms is well past the 1 ms threshold of the logged row.
    auto hold = RunChild(SYNC_PROBE, {"hold", "20"}, c.env);
    ASSERT_EQ(hold.exit_code, 0) << hold.err;
    for (const auto& s : c.out) EXPECT_THAT(hold.out, HasSubstr(s));
    for (const auto& s : c.not_out) EXPECT_THAT(hold.out, Not(HasSubstr(s)));
  }
}

// Each thread of the probe holds one lock and wants the other, so without the detector the child
// would hang. Either thread may time out first, so the pattern has to fit a report on either lock.
TEST(ProcessLocks, LockOrderInversionEndsTheProcessWithCode2) {
  for (const char* scenario : {"inversion", "rwinversion"}) {
    SCOPED_TRACE(scenario);
    auto start = std::chrono::steady_clock::now();
    auto r = RunChild(SYNC_PROBE, {scenario}, {{"LARIMO_DEADLOCK_TIMEOUT", "1"}});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("POTENTIAL DEADLOCK: "));
    // A read-write lock whose writer slot is empty lists that slot first.
    EXPECT_THAT(r.err, ::testing::ContainsRegex(
                           "waited more than 1s\nHeld by:\n(not held \\(writer\\)\n)?at "
                           "sync.sync_probe\\.cpp:"));
    // The probe prints this once both threads have finished, which must not happen.
    EXPECT_THAT(r.out, Not(HasSubstr("no deadlock")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace larimo::sync
