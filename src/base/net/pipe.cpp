/*
 * Builds two connected in-memory ends from a pair of bounded ring buffers, one for each direction.
 * Each end reads from one Half and writes to the other, and the peer holds the same two with the
 * roles swapped. All state the ends share sits in the halves, under each half's own mutex. A
 * blocked call waits on a condition variable there and checks the close flags, the deadline and
 * the fill level again after every wake.
 */
#include "base/net/pipe.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace larimo::net {
namespace {

// One direction: a ring buffer with a single lock. Deadlines of the reading and the
// writing end live here too, so that changing one wakes the call waiting on it.
struct Half {
  explicit Half(size_t cap) : buf(cap) {}

  std::mutex mu;
  std::condition_variable readable;  // data, end, close or a deadline change
  std::condition_variable writable;  // room, close or a deadline change
  std::vector<uint8_t> buf;
  size_t head = 0;             // first unread byte
  size_t len = 0;              // bytes buffered
  bool writer_shut = false;    // CloseWrite or Close on the writing end
  bool writer_closed = false;  // Close on the writing end
  bool reader_closed = false;  // Close on the reading end
  MonoTime read_deadline{};
  MonoTime write_deadline{};
};

bool Passed(MonoTime deadline) {
  // A default MonoTime means no deadline, so it does not count as passed.
  return deadline != MonoTime{} && std::chrono::steady_clock::now() >= deadline;
}

// Waits on `cv` until notified or `deadline`; the caller re-checks its conditions.
void WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) {
  if (deadline == MonoTime{}) {
    cv.wait(lock);
  } else {
    cv.wait_until(lock, deadline);
  }
}

class PipeConn final : public Conn {
 public:
  PipeConn(std::shared_ptr<Half> in, std::shared_ptr<Half> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeConn() override { (void)Close(); }

  Result<size_t> Read(MutableBytes buf) override {
    Half& h = *in_;
    std::unique_lock<std::mutex> lock(h.mu);
    for (;;) {
      if (h.reader_closed) return ErrClosed;
      if (Passed(h.read_deadline)) return ErrTimeout;
      if (buf.empty()) return size_t{0};
      if (h.len > 0) break;
      // Tested only after the buffer is found empty, so bytes written before the shutdown are
      // still delivered.
      if (h.writer_shut) return ErrEOF;
      WaitOnce(h.readable, lock, h.read_deadline);
    }
    size_t cap = h.buf.size();
    size_t n = std::min(buf.size(), h.len);
    // The copy may wrap. With cap 8, head 6 and n 5, first is 2: two bytes come from the end,
    // three from the start, and head becomes 11 % 8 = 3.
    size_t first = std::min(n, cap - h.head);
    std::memcpy(buf.data(), h.buf.data() + h.head, first);
    std::memcpy(buf.data() + first, h.buf.data(), n - first);
    h.head = (h.head + n) % cap;
    h.len -= n;
    if (h.len == 0) h.head = 0;
    h.writable.notify_all();
    return n;
  }

  Status Write(Bytes data) override {
    // Whole calls never interleave: concurrent writers take turns.
    std::lock_guard<std::mutex> turn(write_turn_);
    Half& h = *out_;
    std::unique_lock<std::mutex> lock(h.mu);
    size_t cap = h.buf.size();
    size_t done = 0;
    // The body runs at least once, so an empty write still reports a closed end or a passed
    // deadline. On an error part-way, bytes already copied stay in the buffer for the reader.
    do {
      if (h.writer_closed) return ErrClosed;
      // Close sets both writer flags and CloseWrite only one, so testing writer_closed first is
      // what tells the two cases apart.
      if (h.writer_shut || h.reader_closed) return ErrClosedPipe;
      if (Passed(h.write_deadline)) return ErrTimeout;
      if (h.len == cap) {
        WaitOnce(h.writable, lock, h.write_deadline);
        continue;
      }
      size_t n = std::min(data.size() - done, cap - h.len);
      size_t tail = (h.head + h.len) % cap;
      size_t first = std::min(n, cap - tail);
      std::memcpy(h.buf.data() + tail, data.data() + done, first);
      std::memcpy(h.buf.data(), data.data() + done + first, n - first);
      h.len += n;
      done += n;
      h.readable.notify_all();
    } while (done < data.size());
    return Ok();
  }

  Status Close() override {
    // The exchange lets one caller do the closing; later ones, the destructor included, get
    // ErrClosed.
    if (closed_.exchange(true)) return ErrClosed;
    {
      // The halves are locked one after the other, not together, so both ends can close at once
      // without a deadlock.
      std::lock_guard<std::mutex> lock(in_->mu);
      in_->reader_closed = true;
      in_->readable.notify_all();
      in_->writable.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(out_->mu);
      out_->writer_shut = true;
      out_->writer_closed = true;
      out_->readable.notify_all();
      out_->writable.notify_all();
    }
    return Ok();
  }

  Status CloseWrite() override {
    if (closed_.load()) return ErrClosed;
    std::lock_guard<std::mutex> lock(out_->mu);
    out_->writer_shut = true;
    out_->readable.notify_all();
    out_->writable.notify_all();
    return Ok();
  }

  Status SetReadDeadline(MonoTime t) override {
    if (closed_.load()) return ErrClosed;
    std::lock_guard<std::mutex> lock(in_->mu);
    in_->read_deadline = t;
    in_->readable.notify_all();
    return Ok();
  }

  Status SetWriteDeadline(MonoTime t) override {
    if (closed_.load()) return ErrClosed;
    std::lock_guard<std::mutex> lock(out_->mu);
    out_->write_deadline = t;
    out_->writable.notify_all();
    return Ok();
  }

  std::string LocalAddr() const override { return "pipe"; }
  std::string RemoteAddr() const override { return "pipe"; }

 private:
  std::shared_ptr<Half> in_;
  std::shared_ptr<Half> out_;
  std::mutex write_turn_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe(size_t buffer_bytes) {
  // A capacity of zero would make the ring's modulo divide by zero.
  buffer_bytes = std::max<size_t>(buffer_bytes, 1);
  auto a_to_b = std::make_shared<Half>(buffer_bytes);
  auto b_to_a = std::make_shared<Half>(buffer_bytes);
  return {std::make_shared<PipeConn>(b_to_a, a_to_b), std::make_shared<PipeConn>(a_to_b, b_to_a)};
}

}  // namespace larimo::net
