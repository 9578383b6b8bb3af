#include "conn/frame_pool.h"

#include <mutex>

#include "base/error.h"

namespace larimo::conn {
namespace {

// Enough idle buffers for the connections that are busy at once; more are freed.
constexpr size_t kMaxIdle = 64;

struct Pool {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> idle;
};

Pool& FramePool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

FrameBuffer::FrameBuffer(size_t n) : pooled_(n <= kFrameBufferSize) {
  if (!pooled_) {
    buf_.resize(n);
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
  if (buf_.empty()) buf_.resize(kFrameBufferSize);
}

FrameBuffer::~FrameBuffer() {
  if (!pooled_) return;
  if (buf_.size() != kFrameBufferSize) Fatal("not equal");
  Pool& p = FramePool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.idle.size() < kMaxIdle) p.idle.push_back(std::move(buf_));
}

}  // namespace larimo::conn
