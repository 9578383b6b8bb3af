#include "conn/frame_pool.h"

#include <mutex>
#include <vector>

namespace larimo::conn {
namespace {

// Enough idle buffers for the connections that are busy at once; more are freed.
constexpr size_t kMaxIdle = 64;

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<uint8_t[]>> idle;
};

Pool& FramePool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

// Every byte of a working buffer is written before it is read, so none is zeroed first: a
// large write's buffer would otherwise be cleared on each call only to be overwritten.
FrameBuffer::FrameBuffer(size_t n) : pooled_(n <= kFrameBufferSize) {
  if (!pooled_) {
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    return;
  }
  Pool& p = FramePool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.idle.empty()) {
      buf_ = std::move(p.idle.back());
      p.idle.pop_back();
    }
  }
  if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(kFrameBufferSize);
}

FrameBuffer::~FrameBuffer() {
  if (!pooled_) return;
  Pool& p = FramePool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.idle.size() < kMaxIdle) p.idle.push_back(std::move(buf_));
}

}  // namespace larimo::conn
