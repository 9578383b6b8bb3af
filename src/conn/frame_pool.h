// The process-wide pool of 36864-byte working buffers shared by the keyed header framing and
// the encrypted connection. Sizes above that get a buffer of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace larimo::conn {

inline constexpr size_t kFrameBufferSize = 36864;  // bytes

// A working buffer of at least the asked size; pooled ones go back when it is destroyed.
class FrameBuffer {
 public:
  explicit FrameBuffer(size_t n);
  ~FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  uint8_t* data() { return buf_.get(); }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  bool pooled_;
};

}  // namespace larimo::conn
