// Process-wide pools of byte buffers by size class (512, 1024, 4096 and 8192 bytes), shared by
// the framings, the datagram connections and the transfer engine so that working buffers are
// used again instead of allocated per message. Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace larimo::message {

inline constexpr std::array<size_t, 4> kPoolClassSizes = {512, 1024, 4096, 8192};  // bytes
// Idle buffers a pool keeps at most; further returns are dropped (bounds idle memory at about
// 3.5 MiB for all four pools).
inline constexpr size_t kMaxIdlePerPool = 256;

// One size class. Hands out buffers whose size is the class size.
class BufferPool {
 public:
  explicit BufferPool(size_t class_size) : class_size_(class_size) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  size_t class_size() const { return class_size_; }
  // An idle buffer, or a new one when none is idle; its size is the class size.
  std::vector<uint8_t> Get();
  // Keeps `buf` for a later Get, its size set to the class size. The caller makes sure its
  // capacity is at least the class size.
  void Put(std::vector<uint8_t>&& buf);
  // Idle buffers now kept.
  size_t Idle() const;

 private:
  const size_t class_size_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> idle_;  // guarded by mu_
};

// The four pools in class order.
std::array<BufferPool, 4>& BufferPools();

// A buffer for `size` bytes: from the smallest class that holds it, its size the class size;
// above 8192 a new buffer of exactly `size` bytes, no pool touched.
std::vector<uint8_t> Get(size_t size);

// Gives a buffer back by its capacity: exactly 8192 to the 8192 pool; any other capacity of at
// least 4096 to the 4096 pool (one above 8192 cut down to 4096 bytes of capacity first, so that
// idle memory stays bounded); at least 1024 to the 1024 pool; smaller ones are dropped (so the
// 512 class never gets buffers back).
void Put(std::vector<uint8_t>&& buf);

}  // namespace larimo::message
