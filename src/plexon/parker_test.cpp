#include "plexon/parker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace larimo::plexon {
namespace {

int64_t SteadyNs(std::chrono::steady_clock::duration from_now) {
  return (std::chrono::steady_clock::now() + from_now).time_since_epoch().count();
}

TEST(Parker, TokenLeftBeforeParkIsTakenOnce) {
  Parker p;
  p.Unpark();
  p.Unpark();  // tokens do not add up
  p.Park(0);   // returns at once
  const auto start = std::chrono::steady_clock::now();
  p.Park(SteadyNs(std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

TEST(Parker, UnparkWakesASleeper) {
  Parker p;
  std::atomic<bool> ready{false};
  std::atomic<bool> woken{false};
  std::thread sleeper([&] {
    // Parks until the flag is seen: a return without it (spurious) parks again.
    while (!ready.load()) p.Park(0);
    woken = true;
  });
  ready = true;
  p.Unpark();
  sleeper.join();
  EXPECT_TRUE(woken.load());
}

TEST(Parker, ThreadParkerIsPerThread) {
  const Parker* mine = ThreadParker().get();
  EXPECT_EQ(mine, ThreadParker().get());
  const Parker* other = nullptr;
  std::thread([&] { other = ThreadParker().get(); }).join();
  EXPECT_NE(mine, other);
}

}  // namespace
}  // namespace larimo::plexon
