/*
 * Drives the creator with real threads and a creation function that can be counted, held back or
 * made to fail. The signals "entered" and "release" fix the order of events, so no test has to
 * sleep: one waits until a creation is running, changes something, and then lets it go on. Time
 * passes on a fake clock where a timeout is wanted; elsewhere the waits in seconds are only upper
 * bounds.
 */
#include "utils/creator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task.h"

namespace larimo::utils {
namespace {

class Owner final : public CreatorOwner {
 public:
  std::shared_ptr<Signal> DieChannel() override { return die; }
  std::shared_ptr<Signal> die = std::make_shared<Signal>();
};

class Object final : public CreatorObject {
 public:
  explicit Object(int id) : id(id) {}
  Status Close() override {
    // The first Close sets the signal; a later one finds it set and reports an error.
    if (!die->Set()) return NewError("already closed");
    return Ok();
  }
  std::shared_ptr<const Signal> DieChannel() override { return die; }
  // Reads only the signal and takes no lock, as the creator calls this with the owner's lock held.
  bool IsClosed() override { return die->IsSet(); }
  const int id;
  std::shared_ptr<Signal> die = std::make_shared<Signal>();
};

// A creation function whose calls the test counts and can hold back or make fail.
struct Factory {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  // Stays set after the first call, so it marks the first creation only.
  std::shared_ptr<Signal> entered = std::make_shared<Signal>();
  // Assigned before the first Get, because the creating task reads this pointer without a lock.
  std::shared_ptr<Signal> release;  // when set, creations wait for it
  std::vector<std::shared_ptr<Object>> made;
  std::mutex mu;

  CreateObjectFun Fun() {
    return [this](std::shared_ptr<CreatorOwner>) -> Result<std::shared_ptr<CreatorObject>> {
      // The number of the call becomes the object's id, which tells a test which creation made it.
      int n = ++calls;
      entered->Set();
      if (release) release->Wait();
      if (fail) return NewError("dial failed");
      auto o = std::make_shared<Object>(n);
      std::lock_guard<std::mutex> lock(mu);
      made.push_back(o);
      return std::shared_ptr<CreatorObject>(o);
    };
  }
};

int IdOf(const std::shared_ptr<CreatorObject>& o) { return static_cast<Object&>(*o).id; }

// Waits until the attempt current now has ended.
void WaitAttempt(Creator& c) {
  // An attempt that has already ended passes at once, as its signal stays set. After
  // ClearSig(true) there is no signal and the check for null fails.
  auto [init, die] = c.GetSigs();
  ASSERT_NE(init, nullptr);
  ASSERT_TRUE(init->WaitFor(10s));
}

struct Fixture {
  std::shared_ptr<sync::RWMutex> mu = sync::NewRWMutex();
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  Factory factory;
};

TEST(Creator, ConcurrentGetsShareOneCreation) {
  Fixture f;
  f.factory.release = std::make_shared<Signal>();
  Creator c(f.mu, f.factory.Fun());
  constexpr int kCallers = 8;
  // Each thread writes only its own element and the vector never grows, so no lock is needed; join
  // comes before the reading.
  std::vector<Result<std::shared_ptr<CreatorObject>>> got(kCallers, ErrNotReady);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back([&, i] { got[i] = c.Get(f.owner, 10); });
  }
  // Shows only that one creation is running. Callers that come after the release find the
  // installed object and still get id 1.
  ASSERT_TRUE(f.factory.entered->WaitFor(10s));
  f.factory.release->Set();
  for (auto& t : callers) t.join();
  EXPECT_EQ(f.factory.calls, 1);
  for (auto& r : got) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(IdOf(*r), 1);
  }
  auto [obj, ok] = c.Try();
  EXPECT_TRUE(ok);
  EXPECT_EQ(IdOf(obj), 1);
}

TEST(Creator, ZeroSecondsStartsCreationAndAnswersNotReady) {
  Fixture f;
  Creator c(f.mu, f.factory.Fun());
  EXPECT_FALSE(c.Try().second);
  auto r = c.Get(f.owner, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNotReady));
  EXPECT_EQ(r.error().message(), "not ready");
  // Get returned while the task may still be creating, so the object can be expected only after
  // this wait.
  WaitAttempt(c);
  auto [obj, ok] = c.Try();
  ASSERT_TRUE(ok);
  EXPECT_EQ(IdOf(obj), 1);
  // A live object is returned at once, whatever the wait.
  auto again = c.Get(f.owner, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(IdOf(*again), 1);
  EXPECT_EQ(f.factory.calls, 1);
}

TEST(Creator, SlowCreationTimesOutButIsInstalledLater) {
  Fixture f;
  FakeClock clock;
  f.factory.release = std::make_shared<Signal>();
  Creator c(f.mu, f.factory.Fun(), &clock);
  Result<std::shared_ptr<CreatorObject>> r = ErrNotReady;
  std::thread caller([&] { r = c.Get(f.owner, 3); });
  // The clock may move only once Get has its timer registered. Moved earlier, the three seconds
  // would count from the later time and the caller would never wake.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(3s);
  caller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_EQ(r.error().message(), "timeout");

  f.factory.release->Set();
  // The timeout ended only the caller's wait; the attempt went on, and calls stays 1.
  WaitAttempt(c);
  EXPECT_TRUE(c.Try().second);
  EXPECT_EQ(f.factory.calls, 1);
}

TEST(Creator, OwnerDeathEndsWaitsAndStopsNewAttempts) {
  Fixture f;
  f.factory.release = std::make_shared<Signal>();
  Creator c(f.mu, f.factory.Fun());
  Result<std::shared_ptr<CreatorObject>> r = ErrNotReady;
  std::thread caller([&] { r = c.Get(f.owner, 60); });
  // Makes sure the creation is under way before the owner dies, so that its object arrives too
  // late.
  ASSERT_TRUE(f.factory.entered->WaitFor(10s));
  f.owner->die->Set();
  caller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDie));
  EXPECT_EQ(r.error().message(), "die");

  // The creation ends after the owner died: its object is not installed but closed.
  f.factory.release->Set();
  // The attempt's signal is set after the orphan is closed, so the checks below need no further
  // waiting.
  WaitAttempt(c);
  EXPECT_FALSE(c.Try().second);
  ASSERT_EQ(f.factory.made.size(), 1u);
  EXPECT_TRUE(f.factory.made[0]->IsClosed());

  // From now on Get answers at once and starts nothing.
  for (int seconds : {0, 5}) {
    auto late = c.Get(f.owner, seconds);
    ASSERT_FALSE(late.ok());
    // With 0 seconds the answer is ErrNotReady. With 5, the attempt's signal and the owner's death
    // are both set already, and either may be picked.
    EXPECT_TRUE(Is(late.error(), ErrNotReady) || Is(late.error(), ErrDie));
  }
  EXPECT_EQ(f.factory.calls, 1);
}

TEST(Creator, FailedCreationAnswersNotReadyAndNextGetRetries) {
  Fixture f;
  f.factory.fail = true;
  Creator c(f.mu, f.factory.Fun());
  auto r = c.Get(f.owner, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNotReady));  // not the creation function's own error
  EXPECT_FALSE(c.Try().second);

  f.factory.fail = false;
  auto again = c.Get(f.owner, 10);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The failed attempt counts as finished, so the second Get started a new one.
  EXPECT_EQ(f.factory.calls, 2);
}

TEST(Creator, ClosedObjectIsMadeAgainWithItsOwnDeathSignal) {
  Fixture f;
  Creator c(f.mu, f.factory.Fun());
  auto first = c.Get(f.owner, 10);
  ASSERT_TRUE(first.ok());
  auto [init1, die1] = c.GetSigs();
  ASSERT_NE(die1, nullptr);
  // The very same signal object is expected, not merely one in the same state.
  EXPECT_EQ(die1, f.factory.made[0]->die);

  ASSERT_TRUE((*first)->Close().ok());
  EXPECT_TRUE(die1->IsSet());
  EXPECT_FALSE(c.Try().second);

  auto second = c.Get(f.owner, 10);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(IdOf(*second), 2);
  auto [init2, die2] = c.GetSigs();
  // A watcher that still holds init1 would see it set, so a new attempt needs its own.
  EXPECT_NE(init2, init1);  // a new attempt, a new signal
  EXPECT_EQ(die2, f.factory.made[1]->die);
  EXPECT_FALSE(die2->IsSet());
}

TEST(Creator, ClearedSignalsStayClearedUntilTheNextAttempt) {
  Fixture f;
  Creator c(f.mu, f.factory.Fun());
  EXPECT_EQ(c.GetSigs(),
            std::make_pair(std::shared_ptr<Signal>(), std::shared_ptr<const Signal>()));
  ASSERT_TRUE(c.Get(f.owner, 10).ok());
  c.ClearSig(true);
  auto [init, die] = c.GetSigs();
  EXPECT_EQ(init, nullptr);
  EXPECT_NE(die, nullptr);
  ASSERT_TRUE(c.Get(f.owner, 10).ok());  // the live object: no attempt
  // Get returned the live object without an attempt, so nothing put the cleared signal back.
  EXPECT_EQ(c.GetSigs().first, nullptr);
  c.ClearSig(false);
  EXPECT_EQ(c.GetSigs().second, nullptr);

  (void)c.Try().first->Close();
  ASSERT_TRUE(c.Get(f.owner, 10).ok());
  EXPECT_NE(c.GetSigs().first, nullptr);
  EXPECT_NE(c.GetSigs().second, nullptr);
}

TEST(Creator, CreationMayTakeTheOwnersLock) {
  Fixture f;
  auto mu = f.mu;
  Creator c(mu, [mu](std::shared_ptr<CreatorOwner>) -> Result<std::shared_ptr<CreatorObject>> {
    sync::WriteLock lock(*mu);  // the creator does not hold it while creating
    return std::shared_ptr<CreatorObject>(std::make_shared<Object>(7));
  });
  auto r = c.Get(f.owner, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(IdOf(*r), 7);
}

TEST(Creator, ResetTakesTheObjectOutWithoutClosingIt) {
  Fixture f;
  Creator c(f.mu, f.factory.Fun());
  ASSERT_TRUE(c.Get(f.owner, 10).ok());
  std::shared_ptr<CreatorObject> taken;
  {
    // Reset and GetWithoutLock take no lock themselves. Try and Get do, so they are called only
    // after this block.
    sync::WriteLock lock(*f.mu);
    EXPECT_EQ(c.GetWithoutLock(), f.factory.made[0]);
    taken = c.Reset();
    EXPECT_EQ(c.GetWithoutLock(), nullptr);
  }
  EXPECT_FALSE(taken->IsClosed());
  // The object taken out is still open, but the creator no longer has it and must make number 2.
  EXPECT_FALSE(c.Try().second);
  auto next = c.Get(f.owner, 10);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(IdOf(*next), 2);
}

}  // namespace
}  // namespace larimo::utils
