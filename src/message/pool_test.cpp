// Buffer pools: which class a size takes, where a returned buffer goes, and how many idle
// buffers a pool keeps. The pools are process-wide, so tests compare counts before and after.
#include "message/pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace larimo::message {
namespace {

size_t Idle(size_t pool) { return BufferPools()[pool].Idle(); }

TEST(BufferPools, GetTakesTheSmallestClassThatHolds) {
  struct Case {
    size_t ask;
    size_t size;
  };
  for (const Case c : {Case{0, 512}, Case{1, 512}, Case{512, 512}, Case{513, 1024},
                       Case{1024, 1024}, Case{1025, 4096}, Case{4096, 4096}, Case{4097, 8192},
                       Case{8192, 8192}, Case{8193, 8193}, Case{10000, 10000}}) {
    SCOPED_TRACE(c.ask);
    std::vector<uint8_t> b = Get(c.ask);
    EXPECT_EQ(b.size(), c.size);
    EXPECT_GE(b.capacity(), c.size);
  }
}

TEST(BufferPools, PutFilesByCapacity) {
  // A list above 8192 joins the 4096 pool, cut to 4096.
  std::vector<uint8_t> big = Get(10000);
  ASSERT_EQ(big.capacity(), 10000u);
  size_t before = Idle(2);
  Put(std::move(big));
  EXPECT_EQ(Idle(2), before + 1);
  std::vector<uint8_t> again = BufferPools()[2].Get();
  EXPECT_EQ(again.size(), 4096u);
  EXPECT_LT(again.capacity(), 10000u);  // idle buffers do not keep one-off sizes

  // Between the classes a buffer keeps its capacity.
  std::vector<uint8_t> mid;
  mid.reserve(5000);
  Put(std::move(mid));
  bool found = false;
  for (size_t n = Idle(2); n > 0; --n) {
    std::vector<uint8_t> b = BufferPools()[2].Get();
    if (b.capacity() == 5000u) found = true;
  }
  EXPECT_TRUE(found);

  // Exactly 8192 goes to the 8192 pool.
  std::vector<uint8_t> b8(8192);
  before = Idle(3);
  Put(std::move(b8));
  EXPECT_EQ(Idle(3), before + 1);

  // 1024..4095 to the 1024 pool, with its size reset.
  std::vector<uint8_t> b2;
  b2.reserve(2000);
  before = Idle(1);
  Put(std::move(b2));
  EXPECT_EQ(Idle(1), before + 1);
  EXPECT_EQ(BufferPools()[1].Get().size(), 1024u);

  // Smaller ones, the 512 class included, are dropped.
  size_t idle[4] = {Idle(0), Idle(1), Idle(2), Idle(3)};
  Put(Get(512));
  Put(std::vector<uint8_t>(1023));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Idle(i), idle[i]);
}

TEST(BufferPools, IdleBuffersAreBounded) {
  std::vector<std::vector<uint8_t>> many;
  for (size_t i = 0; i < kMaxIdlePerPool + 50; ++i) many.emplace_back(8192);
  for (auto& b : many) Put(std::move(b));
  EXPECT_EQ(Idle(3), kMaxIdlePerPool);
}

TEST(BufferPools, SharedAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> b = Get(static_cast<size_t>(i % 9000));
        b[0] = 1;
        Put(std::move(b));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < 4; ++i) EXPECT_LE(Idle(i), kMaxIdlePerPool);
}

}  // namespace
}  // namespace larimo::message
