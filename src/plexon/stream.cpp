#include "plexon/stream.h"

#include <algorithm>
#include <cstring>

#include "plexon/parker.h"

namespace larimo::plexon {
namespace {

// How long a reader looks for more data before it sleeps.
constexpr Duration kReadSpin = 50us;
// Readers of one session that may look at the same time.
constexpr int32_t kMaxSpinners = 2;

int64_t ToNs(MonoTime t) { return t == MonoTime{} ? 0 : t.time_since_epoch().count(); }
MonoTime FromNs(int64_t ns) { return MonoTime(Duration(ns)); }

// The low 32 bits of `v` read as a signed value.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// (q × rt) ÷ (e + 1) in wrapping 32-bit arithmetic, as the peer's estimate is defined;
// computed without undefined behaviour. A divisor that wraps to 0 counts as 1.
int32_t NeedEstimate(int32_t q, int32_t rt, int32_t e) {
  const int32_t prod = static_cast<int32_t>(static_cast<uint32_t>(q) * static_cast<uint32_t>(rt));
  const int32_t div = static_cast<int32_t>(static_cast<uint32_t>(e) + 1u);
  if (div == 0 || div == 1) return prod;
  if (div == -1) return static_cast<int32_t>(0u - static_cast<uint32_t>(prod));
  return prod / div;
}

}  // namespace

Stream::Stream(uint32_t id, int32_t frame_size, std::shared_ptr<Session> sess)
    : id_(id), frame_size_(frame_size), sess_(std::move(sess)) {
  const int64_t now = sess_->NowNs();
  boost_timeout_ns_ = now + sess_->config_.BoostTimeout.count();
  guess_bucket_ = sess_->config_.MaxStreamBuffer;
  last_write_ns_.store(now);
}

Stream::~Stream() = default;

bool Stream::Passed(int64_t deadline_ns) {
  return deadline_ns != 0 &&
         std::chrono::steady_clock::now().time_since_epoch().count() >= deadline_ns;
}

void Stream::WakeAll() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    read_cv_.notify_all();
    write_cv_.notify_all();
  }
  sess_->WakeWriters();
}

// ---- Reading ----

Result<size_t> Stream::Read(MutableBytes buf) {
  if (buf.empty()) {
    if (ReadClosed()) return ErrBrokenPipe;
    return size_t{0};
  }
  std::unique_lock<std::mutex> lock(mu_);
  bool spun = false;
  for (;;) {
    if (!buffers_.empty()) {
      Session::Block& front = buffers_.front();
      const size_t left = front.size - head_off_;
      size_t n;
      if (buf.size() >= left) {
        // The whole rest of the block: take it and copy with the lock released, so the
        // receive task is not held up behind our copy.
        Session::Block block = std::move(front);
        const size_t off = head_off_;
        buffers_.pop_front();
        head_off_ = 0;
        if (buffers_.empty()) has_data_.store(false, std::memory_order_relaxed);
        lock.unlock();
        n = left;
        std::memcpy(buf.data(), block.data + off, n);
        if (!block.own.empty()) sess_->PutBlock(std::move(block.own));
      } else {
        n = buf.size();
        std::memcpy(buf.data(), front.data + head_off_, n);
        head_off_ += n;
        lock.unlock();
      }
      sess_->returnTokens(static_cast<int32_t>(n));
      if (sess_->config_.EnableStreamBuffer) readStep(static_cast<int32_t>(n));
      return n;
    }
    if (rstflag_.load() == 1) {
      lock.unlock();
      (void)Close();
      return ErrEOF;
    }
    if (sess_->config_.EnableStreamBuffer && empflag_.load() == 0) {
      lock.unlock();
      sendResume();
      lock.lock();
      continue;
    }
    if (ReadClosed()) return ErrBrokenPipe;
    const int64_t deadline = read_deadline_ns_.load();
    if (Passed(deadline)) return ErrTimeout;
    if (!spun) {
      // On a busy stream the next frame is usually microseconds away, while sleeping on
      // the condition variable and being woken costs more than that: look again for a
      // little while before sleeping.
      spun = true;
      lock.unlock();
      SpinForData();
      lock.lock();
      continue;
    }
    reader_waits_ = true;
    if (deadline == 0) {
      read_cv_.wait(lock);
    } else {
      read_cv_.wait_until(lock, FromNs(deadline));
    }
    reader_waits_ = false;
  }
}

void Stream::SpinForData() {
  // Spinning pays for a stream or two at full speed; many readers spinning at once would
  // only take the processors from the receive task that feeds them. With more streams than
  // spinners the next frame is as likely for another stream: the spin would mostly burn a
  // processor the others need.
  if (sess_->stream_count_.load(std::memory_order_relaxed) > kMaxSpinners) return;
  struct Slot {
    std::atomic<int32_t>& n;
    ~Slot() { n.fetch_sub(1, std::memory_order_relaxed); }
  } slot{sess_->spinners_};
  if (slot.n.fetch_add(1, std::memory_order_relaxed) >= kMaxSpinners) return;
  const auto until = std::chrono::steady_clock::now() + kReadSpin;
  for (int i = 1;; i++) {
    if (has_data_.load(std::memory_order_relaxed) || rstflag_.load(std::memory_order_relaxed) ||
        ReadClosed()) {
      return;
    }
    CpuRelax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
  }
}

void Stream::readStep(int32_t n) {
  const int32_t b = bucket_.fetch_sub(n) - n;
  const int32_t q = count_read_.fetch_add(n) + n;
  const int32_t e = Low32(sess_->NowNs() - last_write_ns_.load());
  const int32_t rt = Low32(sess_->rtt_ns_.load());
  const int32_t need = NeedEstimate(q, rt, e);
  guess_needed_.store(need);
  if (b <= 0 || need >= b) sendResume();
}

// ---- Writing ----

Status Stream::Write(Bytes data) {
  size_t written = 0;
  return Write(data, &written);
}

Status Stream::Write(Bytes data, size_t* written) {
  *written = 0;
  if (WriteClosed()) return ErrBrokenPipe;
  if (fulflag_.load() == 1) {
    // One wait per call: a pause that comes later does not stop this call.
    std::unique_lock<std::mutex> lock(mu_);
    while (!resume_pending_) {
      if (WriteClosed()) return ErrBrokenPipe;
      const int64_t deadline = write_deadline_ns_.load();
      if (Passed(deadline)) return ErrTimeout;
      if (deadline == 0) {
        write_cv_.wait(lock);
      } else {
        write_cv_.wait_until(lock, FromNs(deadline));
      }
    }
    resume_pending_ = false;
  }
  if (data.empty()) return Ok();
  std::lock_guard<std::mutex> wlock(write_mu_);
  size_t total = 0;
  const size_t frame = static_cast<size_t>(frame_size_);
  while (total < data.size()) {
    const size_t n = std::min(frame, data.size() - total);
    Session::FrameWrite w = sess_->writeFrameInternal(this, cmdPSH, id_, data.subspan(total, n));
    switch (w.end) {
      case Session::WaitEnd::kOk:
        total += w.n;
        if (w.err) {
          *written = total;
          return w.err;
        }
        break;
      case Session::WaitEnd::kWriteClosed:
        return ErrBrokenPipe;
      case Session::WaitEnd::kTimeout:
        *written = total;
        return ErrTimeout;
      case Session::WaitEnd::kSessionClosed:
      case Session::WaitEnd::kStreamClosed:
        *written = total;
        return ErrBrokenPipe;
    }
  }
  *written = total;
  return Ok();
}

// ---- Closing ----

Status Stream::Close() {
  {
    std::lock_guard<std::mutex> lock(die_mu_);
    die_r_.Set();
    die_w_.Set();
    if (!die_.Set()) {
      WakeAll();
      if (rstflag_.load() == 1) return Ok();
      return ErrBrokenPipe;
    }
  }
  WakeAll();
  sess_->streamClosed(this);
  std::lock_guard<std::mutex> wlock(write_mu_);
  Session::FrameWrite w = sess_->writeFrameFlushed(cmdFIN, id_);
  if (w.end != Session::WaitEnd::kOk) return ErrBrokenPipe;
  return w.err;
}

Status Stream::CloseWrite() {
  {
    std::lock_guard<std::mutex> lock(die_mu_);
    if (!die_w_.Set()) return Ok();
  }
  WakeAll();
  std::lock_guard<std::mutex> wlock(write_mu_);
  Session::FrameWrite w = sess_->writeFrameFlushed(cmdFIN, id_);
  if (w.end != Session::WaitEnd::kOk) return ErrBrokenPipe;
  return w.err;
}

Status Stream::CloseRead() {
  {
    std::lock_guard<std::mutex> lock(die_mu_);
    if (!die_r_.Set()) return Ok();
  }
  WakeAll();
  sess_->streamClosed(this);
  return Ok();
}

void Stream::sessionClose() {
  {
    std::lock_guard<std::mutex> lock(die_mu_);
    die_.Set();
  }
  WakeAll();
}

int32_t Stream::recycleTokens() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t n = 0;
  for (const auto& b : buffers_) n += static_cast<int64_t>(b.size);
  n -= static_cast<int64_t>(head_off_);
  buffers_.clear();
  head_off_ = 0;
  has_data_.store(false, std::memory_order_relaxed);
  return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

// ---- Deadlines ----

Status Stream::SetReadDeadline(MonoTime t) {
  read_deadline_ns_.store(ToNs(t));
  std::lock_guard<std::mutex> lock(mu_);
  read_cv_.notify_all();
  return Ok();
}

Status Stream::SetWriteDeadline(MonoTime t) {
  write_deadline_ns_.store(ToNs(t));
  {
    std::lock_guard<std::mutex> lock(mu_);
    write_cv_.notify_all();
  }
  sess_->WakeWriters();
  return Ok();
}

Status Stream::SetDeadline(MonoTime t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

// ---- Called by the receive task ----

bool Stream::pushBytes(const FrameView& f) {
  Session::Block block = sess_->MakeBlock(f);
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    buffers_.push_back(std::move(block));
    // Only a reader that sleeps needs the wake, and only one per sleep.
    wake = reader_waits_;
    reader_waits_ = false;
  }
  // Outside the lock, so a reader that looks does not run straight into it. The flag is a
  // hint: a reader that finds nothing after all goes on to wait.
  has_data_.store(true, std::memory_order_relaxed);
  return wake;
}

// Outside the lock: the reader has left its wait, or is about to, and takes mu_ at once.
void Stream::wakeReader() { read_cv_.notify_one(); }

void Stream::flowOnArrival(size_t payload_len) {
  const Config& cfg = sess_->config_;
  if (!cfg.EnableStreamBuffer) return;
  const int32_t len = static_cast<int32_t>(payload_len);
  const int32_t b = bucket_.fetch_add(len) + len;
  const int32_t r = count_read_.exchange(0);
  if (b > cfg.MaxStreamBuffer) {
    sendPause();
    return;
  }
  const int64_t now = sess_->NowNs();
  if (r != 0) {
    last_write_ns_.store(now);
    const int64_t g =
        (8 * static_cast<int64_t>(guess_bucket_) + 2 * static_cast<int64_t>(guess_needed_.load())) /
        10;
    guess_bucket_ = static_cast<int32_t>(g);
  }
  if (guess_bucket_ >= b) {
    boost_timeout_ns_ = now + cfg.BoostTimeout.count();
    return;
  }
  if (now > boost_timeout_ns_) sendPause();
}

void Stream::notifyEOF() {
  if (rstflag_.exchange(1) == 1) return;
  std::lock_guard<std::mutex> lock(mu_);
  read_cv_.notify_all();
}

void Stream::pauseWrite() { fulflag_.store(1); }

void Stream::resumeWrite() {
  fulflag_.store(0);
  std::lock_guard<std::mutex> lock(mu_);
  resume_pending_ = true;
  write_cv_.notify_all();
}

// The pause-state frames. empflag_ is what this reader last asked for; no lock is held
// while a frame waits for the wire, and a frame that cannot go out is never left as if
// it had: the peer's writer must never stay paused while this reader thinks it resumed.
// A FUL waits for room on the control queue (up to KeepAliveTimeout); an EMP goes on the
// data queue, which always takes it. A resume that comes while the FUL still waits calls
// the FUL off instead of sending EMP, so an EMP can never overtake its FUL.
void Stream::sendPause() {
  {
    std::lock_guard<std::mutex> lock(empflag_mu_);
    if (empflag_.load() != 1) return;
    empflag_.store(0);
    if (ful_waiting_) {
      // The FUL still waiting was called off by a resume; it is wanted again.
      ful_cancelled_ = false;
      return;
    }
    ful_waiting_ = true;
  }
  // The FUL may wait for room; no reader waits behind it for data already here.
  sess_->FlushWakes();
  Status st = sess_->writeFrameCtrl(cmdFUL, id_, sess_->config_.KeepAliveTimeout, this);
  if (st.ok()) return;
  // No room in time (or the session closed): the pause was not asked for, so ask again at
  // the next arrival instead of believing the writer paused.
  std::lock_guard<std::mutex> lock(empflag_mu_);
  if (!ful_waiting_) return;
  ful_waiting_ = false;
  if (ful_cancelled_) {
    ful_cancelled_ = false;
  } else {
    empflag_.store(1);
  }
}

bool Stream::admitPause() {
  std::lock_guard<std::mutex> lock(empflag_mu_);
  ful_waiting_ = false;
  if (!ful_cancelled_) return true;
  ful_cancelled_ = false;
  return false;
}

void Stream::sendResume() {
  {
    std::lock_guard<std::mutex> lock(empflag_mu_);
    if (empflag_.load() != 0) return;
    empflag_.store(1);
    if (ful_waiting_) {
      ful_cancelled_ = true;
      return;
    }
  }
  sess_->writeFrameHalf(cmdEMP, id_);
}

}  // namespace larimo::plexon
