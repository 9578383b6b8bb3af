/*
 * Recycles byte vectors through four shared lists, each behind its own mutex. The free Get picks a
 * list by requested size and the free Put by capacity, so a buffer may return to another list than
 * it came from. New buffers are allocated outside the lock.
 */
#include "message/pool.h"

namespace larimo::message {

std::vector<uint8_t> BufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::vector<uint8_t> buf = std::move(idle_.back());
      idle_.pop_back();
      return buf;
    }
  }
  std::vector<uint8_t> buf;
  buf.reserve(class_size_);
  buf.resize(class_size_);
  return buf;
}

void BufferPool::Put(std::vector<uint8_t>&& buf) {
  // A vector that only reserved 2000 bytes has size 0 and becomes 1024 here without reallocating.
  // Bytes already in the buffer are not cleared, so a reused buffer can hold old content.
  buf.resize(class_size_);
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdlePerPool) idle_.push_back(std::move(buf));
}

size_t BufferPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::array<BufferPool, 4>& BufferPools() {
  static std::array<BufferPool, 4> pools = {
      BufferPool(kPoolClassSizes[0]), BufferPool(kPoolClassSizes[1]),
      BufferPool(kPoolClassSizes[2]), BufferPool(kPoolClassSizes[3])};
  return pools;
}

std::vector<uint8_t> Get(size_t size) {
  auto& pools = BufferPools();
  // This relies on the classes being in ascending order: 1025 passes over 512 and 1024 and stops
  // at 4096.
  for (BufferPool& p : pools) {
    if (size <= p.class_size()) return p.Get();
  }
  std::vector<uint8_t> buf;
  buf.reserve(size);
  buf.resize(size);
  return buf;
}

void Put(std::vector<uint8_t>&& buf) {
  auto& pools = BufferPools();
  size_t cap = buf.capacity();
  if (cap == kPoolClassSizes[3]) {
    pools[3].Put(std::move(buf));
  } else if (cap >= kPoolClassSizes[2]) {
    // A large one-off buffer would otherwise sit idle at its full size; keep it at the size of
    // the class it joins.
    if (cap > kPoolClassSizes[3]) {
      buf.resize(kPoolClassSizes[2]);
      buf.shrink_to_fit();
    }
    pools[2].Put(std::move(buf));
  } else if (cap >= kPoolClassSizes[1]) {
    pools[1].Put(std::move(buf));
  }
}

}  // namespace larimo::message
