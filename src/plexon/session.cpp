#include "plexon/session.h"

#include <algorithm>
#include <cstring>

#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "plexon/parker.h"
#include "plexon/stream.h"

namespace larimo::plexon {
namespace {

constexpr Duration kInitialRTT = 500ms;
// How long the receive task looks for more frames before it wakes the readers it owes,
// once it has handled this much data for them.
constexpr Duration kRecvSpin = 50us;
constexpr size_t kRecvSpinAfterBytes = 32 * 1024;

MonoTime FromNs(int64_t ns) { return MonoTime(Duration(ns)); }

}  // namespace

Result<std::shared_ptr<Session>> NewSession(net::ConnPtr conn, const Config& config, bool client,
                                            Clock* clock) {
  LARIMO_RETURN_IF_ERROR(VerifyConfig(config));
  std::shared_ptr<Session> s(
      new Session(std::move(conn), config, client, clock ? clock : &SystemClock()));
  s->Start();
  return s;
}

Result<std::shared_ptr<Session>> Server(net::ConnPtr conn, std::optional<Config> config,
                                        Clock* clock) {
  return NewSession(std::move(conn), config.value_or(DefaultConfig()), false, clock);
}

Result<std::shared_ptr<Session>> Client(net::ConnPtr conn, std::optional<Config> config,
                                        Clock* clock) {
  return NewSession(std::move(conn), config.value_or(DefaultConfig()), true, clock);
}

Session::Session(net::ConnPtr conn, const Config& config, bool client, Clock* clock)
    : conn_(std::move(conn)),
      config_(config),
      clock_(clock),
      next_id_(client ? 1 : 0),
      bucket_(config.MaxReceiveBuffer),
      wake_batch_bytes_(
          std::min<size_t>(kWakeBatchBytes, static_cast<size_t>(config.MaxReceiveBuffer) / 4)),

      rtt_ns_(Duration(kInitialRTT).count()),
      close_flush_limit_(config.KeepAliveTimeout > Duration::zero()
                             ? std::min<Duration>(config.KeepAliveTimeout, kCloseFlushLimit)
                             : kCloseFlushLimit),
      max_held_slabs_(static_cast<int32_t>(
          std::max<int64_t>(4, 2 * static_cast<int64_t>(config.MaxReceiveBuffer) /
                                   static_cast<int64_t>(kReadBufferBytes)))) {}

Session::~Session() = default;

void Session::Start() {
  auto self = shared_from_this();
  Go("plexon.recv", [self] { self->RecvLoop(); });
  Go("plexon.send", [self] { self->SendLoop(); });
  Go("plexon.keepalive", [self] { self->KeepAliveLoop(); });
}

// ---- Opening and accepting ----

Result<StreamPtr> Session::OpenStream() {
  if (IsClosed()) return ErrBrokenPipe;
  StreamPtr stream;
  {
    std::lock_guard<std::mutex> id_lock(next_id_mu_);
    if (go_away_) return ErrGoAway;
    std::lock_guard<std::mutex> lock(stream_mu_);
    if (IsClosed()) return ErrBrokenPipe;
    uint32_t sid;
    // A misbehaving peer may have opened an id of our parity; skip it rather than
    // replace its stream.
    do {
      next_id_ += 2;
      sid = next_id_;
      if (sid == (sid & 1)) {
        go_away_ = true;
        return ErrGoAway;
      }
    } while (streams_.count(sid) != 0);
    stream.reset(new Stream(sid, config_.MaxFrameSize, shared_from_this()));
    // Entered before the SYN goes out, so the peer's first data cannot find it missing.
    streams_.emplace(sid, stream);
    stream_count_.store(streams_.size(), std::memory_order_relaxed);
  }
  FrameWrite w = writeFrameFlushed(cmdSYN, stream->ID());
  Error err = w.err;
  if (w.end != WaitEnd::kOk) err = Wrap(ErrBrokenPipe, "writeFrame");
  if (err) {
    streamClosed(stream.get());
    return err;
  }
  if (IsClosed()) return ErrBrokenPipe;
  return stream;
}

Result<net::ConnPtr> Session::Open() {
  LARIMO_ASSIGN_OR_RETURN(StreamPtr s, OpenStream());
  return net::ConnPtr(std::move(s));
}

Result<StreamPtr> Session::AcceptStream() {
  std::optional<StreamPtr> got;
  if (accepts_.TryRecv(&got) == ChanStatus::kOk) return std::move(*got);
  Error err;
  Select sel;
  sel.Recv<StreamPtr>(accepts_,
                      [&](std::optional<StreamPtr> v) {
                        if (v) {
                          got = std::move(v);
                        } else {
                          err = ErrBrokenPipe;
                        }
                      })
      .On(die_, [&] { err = ErrBrokenPipe; });
  const int64_t deadline = accept_deadline_ns_.load();
  if (deadline != 0) sel.Until(FromNs(deadline), [&] { err = ErrTimeout; });
  sel.Run();
  if (got && *got) return std::move(*got);
  if (!err) err = ErrBrokenPipe;
  return err;
}

Result<net::ConnPtr> Session::Accept() {
  LARIMO_ASSIGN_OR_RETURN(StreamPtr s, AcceptStream());
  return net::ConnPtr(std::move(s));
}

Status Session::SetDeadline(MonoTime t) {
  accept_deadline_ns_.store(t == MonoTime{} ? 0 : t.time_since_epoch().count());
  return Ok();
}

int Session::NumStreams() {
  if (IsClosed()) return 0;
  std::lock_guard<std::mutex> lock(stream_mu_);
  return static_cast<int>(streams_.size());
}

// ---- Closing ----

Status Session::Close() { return Shut(true); }

Status Session::Shut(bool flush) {
  {
    std::lock_guard<std::mutex> lock(die_mu_);
    if (!die_.Set()) return ErrBrokenPipe;
  }
  std::unordered_map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    streams.swap(streams_);
    stream_count_.store(0, std::memory_order_relaxed);
  }
  for (auto& [id, s] : streams) s->sessionClose();
  streams.clear();
  DrainAccepts();
  notifyBucket();
  // Writers still waiting for room give up; those that have their room finish their copy.
  WakeWriters();
  Status flushed = flush ? FlushBuffered() : Ok();
  Status closed = conn_->Close();
  if (!flushed.ok()) return flushed;
  return closed;
}

Status Session::FlushBuffered() {
  std::unique_lock<std::mutex> lock(wmu_);
  // Control frames alone are not worth the wait.
  if (out_.empty()) return Ok();
  // The send task may be in the middle of a write: the limit applies to it as well.
  conn_->SetWriteDeadline(net::DeadlineIn(close_flush_limit_)).IgnoreError();
  flush_waiters_++;
  while (!send_err_ && HasWorkLocked()) {
    if (writing_) {
      flushed_cv_.wait(lock);
      continue;
    }
    writing_ = true;
    SendOnceLocked(lock);
    ReleaseTurnLocked();
  }
  flush_waiters_--;
  // Once a write has failed nothing more is written, so data of the buffer was lost.
  if (send_err_) return send_err_;
  return Ok();
}

void Session::DrainAccepts() {
  // Queued streams hold the session; dropping them lets it go once its tasks end.
  std::optional<StreamPtr> s;
  while (accepts_.TryRecv(&s) == ChanStatus::kOk) {
    if (*s) (*s)->sessionClose();
    s.reset();
  }
}

// ---- Payload blocks ----

Session::Block& Session::Block::operator=(Block&& o) noexcept {
  if (this == &o) return *this;
  Release();
  own = std::move(o.own);
  slab = std::move(o.slab);
  data = o.data;
  size = o.size;
  counted = o.counted;
  o.data = nullptr;
  o.size = 0;
  o.counted = nullptr;
  return *this;
}

void Session::Block::Release() {
  if (counted != nullptr && slab->holders.fetch_sub(1, std::memory_order_release) == 1) {
    counted->held_slabs_.fetch_sub(1, std::memory_order_relaxed);
  }
  counted = nullptr;
  slab.reset();
}

bool Session::HoldSlab(const Slab& slab) {
  // Only the receive task adds holders: when there were none, no reader can take one away
  // meanwhile, so the undo below restores exactly what was there.
  if (slab.holders.fetch_add(1, std::memory_order_relaxed) > 0) return true;
  if (held_slabs_.fetch_add(1, std::memory_order_relaxed) < max_held_slabs_) return true;
  held_slabs_.fetch_sub(1, std::memory_order_relaxed);
  slab.holders.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

Session::Block Session::MakeBlock(const FrameView& f) {
  Block b;
  if (f.payload.size() >= kMinViewBytes && f.slab && HoldSlab(*f.slab)) {
    b.counted = this;
    b.slab = f.slab;
    b.data = f.payload.data();
    b.size = f.payload.size();
    return b;
  }
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!pool_.empty()) {
      b.own = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  b.own.assign(f.payload.begin(), f.payload.end());
  b.data = b.own.data();
  b.size = b.own.size();
  return b;
}

void Session::PutBlock(std::vector<uint8_t>&& block) {
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (pool_.size() < kBlockPool) pool_.push_back(std::move(block));
}

// ---- Receive budget ----

void Session::returnTokens(int32_t n) {
  if (n <= 0) return;
  const int32_t old = bucket_.fetch_add(n);
  // Only a rise out of an empty budget can find the receive task waiting.
  if (old <= 0 && old + static_cast<int64_t>(n) > 0) notifyBucket();
}

void Session::notifyBucket() {
  std::lock_guard<std::mutex> lock(bucket_mu_);
  bucket_pending_ = true;
  bucket_cv_.notify_one();
}

void Session::streamClosed(Stream* s) {
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    auto it = streams_.find(s->ID());
    if (it != streams_.end() && it->second.get() == s) streams_.erase(it);
    stream_count_.store(streams_.size(), std::memory_order_relaxed);
  }
  returnTokens(s->recycleTokens());
}

// ---- Receive task ----

void Session::RecvLoop() {
  FrameReader reader(*conn_);
  for (;;) {
    while (bucket_.load() <= 0) {
      FlushWakes();
      std::unique_lock<std::mutex> lock(bucket_mu_);
      bucket_cv_.wait(lock, [&] { return bucket_pending_ || die_.IsSet(); });
      bucket_pending_ = false;
      if (die_.IsSet()) break;
    }
    if (die_.IsSet()) break;
    // Readers are woken only before the connection may keep us waiting, or once a batch
    // has come together: each wake costs about as much as reading the frame, and a reader
    // woken for several frames is woken once.
    if (wake_bytes_ >= wake_batch_bytes_ || !NextFrameSoon(reader)) FlushWakes();
    auto next = reader.Next();
    if (!next.ok()) break;
    HandleFrame(*next, /*more=*/true);
  }
  FlushWakes();
  (void)Shut(false);
  DrainAccepts();
}

bool Session::NextFrameSoon(FrameReader& reader) {
  if (reader.Buffered() || reader.ReadAhead()) return true;
  // On a busy connection the next frame is often microseconds away, and waking the
  // readers now would have them wake again for it. A short message is not kept waiting.
  if (wakes_.empty() || wake_bytes_ < kRecvSpinAfterBytes) return false;
  const auto until = std::chrono::steady_clock::now() + kRecvSpin;
  for (int i = 1;; i++) {
    CpuRelax();
    if (i % 64 == 0) {
      if (reader.ReadAhead()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }
}

void Session::FlushWakes() {
  for (const StreamPtr& s : wakes_) s->wakeReader();
  wakes_.clear();
  wake_bytes_ = 0;
}

void Session::HandleFrame(const FrameView& f, bool more) {
  const rawHeader& h = f.header;
  const uint32_t sid = h.StreamID();
  // Handling the others may wait (for room in a queue, or for the keep-alive task).
  if (h.Cmd() != cmdPSH) FlushWakes();
  data_ready_.store(1);
  if (h.Cmd() != cmdNOP && h.Cmd() != cmdACK) last_active_ns_.store(NowNs());
  switch (h.Cmd()) {
    case cmdSYN:
      HandleSyn(sid);
      break;
    case cmdFIN:
    case cmdPSH:
    case cmdFUL:
    case cmdEMP: {
      StreamPtr s;
      {
        std::lock_guard<std::mutex> lock(stream_mu_);
        auto it = streams_.find(sid);
        if (it != streams_.end()) s = it->second;
      }
      if (!s) break;
      if (h.Cmd() == cmdFIN) {
        s->notifyEOF();
      } else if (h.Cmd() == cmdPSH) {
        if (f.payload.empty()) break;
        bucket_.fetch_sub(static_cast<int32_t>(f.payload.size()));
        if (s->pushBytes(f)) wakes_.push_back(s);
        wake_bytes_ += f.payload.size();
        s->flowOnArrival(f.payload.size());
      } else if (h.Cmd() == cmdFUL) {
        s->pauseWrite();
      } else {
        s->resumeWrite();
      }
      break;
    }
    case cmdNOP:
      if (config_.EnableStreamBuffer) (void)writeFrameCtrl(cmdACK, sid, config_.KeepAliveTimeout);
      break;
    case cmdACK:
      HandleAck(sid);
      break;
    default:
      break;  // unknown commands are read and ignored
  }
  if (!more) FlushWakes();
}

void Session::HandleSyn(uint32_t sid) {
  StreamPtr s;
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    if (IsClosed() || streams_.count(sid) != 0) return;
    s.reset(new Stream(sid, config_.MaxFrameSize, shared_from_this()));
    streams_.emplace(sid, s);
    stream_count_.store(streams_.size(), std::memory_order_relaxed);
  }
  if (accepts_.TrySend(s) == ChanStatus::kOk) return;
  // The backlog is full: read nothing more until the application accepts or we close.
  Select().Send<StreamPtr>(accepts_, s, nullptr).On(die_, nullptr).Run();
}

void Session::HandleAck(uint32_t sn) {
  const int64_t sent = rtt_test_ns_.load();
  if (sn != rtt_sn_.load() || sent == kUnset) return;
  rtt_ns_.store(NowNs() - sent);
  if (got_ack_.TrySend(true) == ChanStatus::kOk) return;
  Select().Send<bool>(got_ack_, true, nullptr).On(die_, nullptr).Run();
}

// ---- Writing ----

bool Session::HasWorkLocked() const { return ctrl_len_ > 0 || !half_.empty() || !out_.empty(); }

void Session::TakePendingLocked() {
  pending_out_.clear();
  for (size_t i = 0; i < ctrl_len_; i++) {
    pending_out_.push_back(ctrl_[(ctrl_head_ + i) % kControlQueue]);
  }
  if (ctrl_len_ > 0) ctrl_room_cv_.notify_all();
  ctrl_head_ = ctrl_len_ = 0;
  // Behind the control frames, as frames of the data queue come behind them.
  pending_out_.insert(pending_out_.end(), half_.begin(), half_.end());
  half_.clear();
}

void Session::ReserveLocked(size_t len, Chunk** chunk, size_t* off, uint64_t* at) {
  Chunk* c = out_.empty() ? nullptr : out_.back().get();
  if (c == nullptr || c->sealed() || c->used + len > kSendChunk) {
    std::unique_ptr<Chunk> fresh;
    if (!spare_.empty()) {
      fresh = std::move(spare_.back());
      spare_.pop_back();
      fresh->used = 0;
      fresh->frames = 0;
      fresh->state.store(0);
    } else {
      fresh = std::make_unique<Chunk>();
    }
    c = fresh.get();
    out_.push_back(std::move(fresh));
  }
  *chunk = c;
  *off = c->used;
  c->used += len;
  c->frames++;
  c->state.fetch_add(1);
  buffered_ += len;
  reserved_at_ += len;
  *at = reserved_at_;
}

void Session::CopyDone(Chunk* c) {
  // Once the count is 0 the send task may write the chunk and reuse or free it: nothing of
  // it is looked at after the decrement. The lock orders the wake after the send task's
  // look at the count, so it cannot fall asleep past it.
  const uint32_t before = c->state.fetch_sub(1, std::memory_order_acq_rel);
  if (before == (Chunk::kSealed | 1) || loop_waiting_.load()) {
    std::lock_guard<std::mutex> lock(wmu_);
    send_cv_.notify_all();
  }
}

void Session::GrantRoomLocked(std::vector<std::shared_ptr<Parker>>* wake) {
  if (room_waiters_.empty()) return;
  if (send_err_ || die_.IsSet()) {
    // Each waiter sees why and leaves the queue itself.
    for (RoomWaiter* w : room_waiters_) {
      w->poked.store(true, std::memory_order_release);
      wake->push_back(w->parker);
    }
    return;
  }
  if (buffered_ > kSendLowWater) return;
  while (!room_waiters_.empty()) {
    RoomWaiter* w = room_waiters_.front();
    if (buffered_ + w->len > kSendHighWater) break;
    ReserveLocked(w->len, &w->chunk, &w->off, &w->at);
    room_waiters_.pop_front();
    // The waiter may return as soon as it sees the grant: nothing of it is touched after.
    wake->push_back(w->parker);
    w->granted.store(true, std::memory_order_release);
  }
}

void Session::ReleaseTurnLocked() {
  writing_ = false;
  if (loop_waiting_.load() && HasWorkLocked()) send_cv_.notify_all();
  if (flush_waiters_ > 0) flushed_cv_.notify_all();
}

void Session::TrimSpares() {
  std::vector<std::unique_ptr<Chunk>> drop;
  std::lock_guard<std::mutex> lock(wmu_);
  if (out_.empty()) drop.swap(spare_);
}

void Session::WakeWriters() {
  std::lock_guard<std::mutex> lock(wmu_);
  for (RoomWaiter* w : room_waiters_) {
    w->poked.store(true, std::memory_order_release);
    w->parker->Unpark();
  }
  ctrl_room_cv_.notify_all();
  send_cv_.notify_all();
  flushed_cv_.notify_all();
}

void Session::SendOnceLocked(std::unique_lock<std::mutex>& lock) {
  Chunk* c = nullptr;
  if (!out_.empty()) {
    c = out_.front().get();
    c->state.fetch_or(Chunk::kSealed);
    send_cv_.wait(lock, [&] { return c->state.load(std::memory_order_acquire) == Chunk::kSealed; });
  }
  TakePendingLocked();
  const bool failed = static_cast<bool>(send_err_);
  lock.unlock();
  Status st = Ok();
  if (!failed) {
    const size_t head = pending_out_.size() * kHeaderSize;
    for (const rawHeader& h : pending_out_) {
      if (h.Cmd() == cmdEMP) {
        last_active_ns_.store(NowNs());
        break;
      }
    }
    if (c != nullptr) last_active_ns_.store(NowNs());
    // Nobody waits for the control frames' results; the keep-alive sees a dead connection.
    if (c != nullptr && head <= Chunk::kHeadroom) {
      // The control frames go in front of the data, in the same write.
      uint8_t* start = c->data() - head;
      for (size_t i = 0; i < pending_out_.size(); i++) {
        std::memcpy(start + i * kHeaderSize, pending_out_[i].data(), kHeaderSize);
      }
      st = conn_->Write(Bytes(start, head + c->used));
    } else {
      if (head > 0) {
        std::vector<uint8_t> control(head);
        for (size_t i = 0; i < pending_out_.size(); i++) {
          std::memcpy(control.data() + i * kHeaderSize, pending_out_[i].data(), kHeaderSize);
        }
        st = conn_->Write(control);
      }
      if (c != nullptr && st.ok()) st = conn_->Write(Bytes(c->data(), c->used));
    }
  }
  pending_out_.clear();
  lock.lock();
  if (!st.ok() && !send_err_) send_err_ = Wrap(st.error(), "writeFrame");
  if (c != nullptr) {
    buffered_ -= c->used;
    // Only bytes that reached the connection count as written.
    if (!send_err_) written_at_ += c->used;
    std::unique_ptr<Chunk> done = std::move(out_.front());
    out_.pop_front();
    if (spare_.size() < kSpareChunks) spare_.push_back(std::move(done));
  }
  if (flush_waiters_ > 0) flushed_cv_.notify_all();
  std::vector<std::shared_ptr<Parker>> wake;
  GrantRoomLocked(&wake);
  if (!wake.empty()) {
    lock.unlock();
    for (auto& p : wake) p->Unpark();
    lock.lock();
  }
}

Session::FrameWrite Session::writeFrameInternal(const Stream* s, uint8_t cmd, uint32_t sid,
                                                Bytes payload) {
  FrameWrite out;
  const size_t len = kHeaderSize + payload.size();
  auto blocked = [&]() -> std::optional<WaitEnd> {
    if (die_.IsSet()) return WaitEnd::kSessionClosed;
    if (s != nullptr) {
      if (s->die_.IsSet()) return WaitEnd::kStreamClosed;
      if (s->die_w_.IsSet()) return WaitEnd::kWriteClosed;
      if (Stream::Passed(s->write_deadline_ns_.load())) return WaitEnd::kTimeout;
    }
    return std::nullopt;
  };
  Chunk* c = nullptr;
  size_t off = 0;
  std::unique_lock<std::mutex> lock(wmu_);
  if (auto why = blocked()) {
    out.end = *why;
    return out;
  }
  if (send_err_) {
    out.err = send_err_;
    return out;
  }
  if (room_waiters_.empty() && buffered_ + len <= kSendHighWater) {
    ReserveLocked(len, &c, &off, &out.at);
  } else {
    // First come, first served: the send task reserves room for us once the buffer has
    // fallen to its low mark.
    RoomWaiter me;
    me.len = len;
    me.parker = ThreadParker();
    room_waiters_.push_back(&me);
    for (;;) {
      const int64_t deadline = s != nullptr ? s->write_deadline_ns_.load() : 0;
      lock.unlock();
      while (!me.granted.load(std::memory_order_acquire) &&
             !me.poked.exchange(false, std::memory_order_acq_rel) && !Stream::Passed(deadline)) {
        me.parker->Park(deadline);
      }
      lock.lock();
      if (me.granted.load(std::memory_order_acquire)) break;
      std::optional<WaitEnd> why = blocked();
      if (why || send_err_) {
        room_waiters_.erase(std::find(room_waiters_.begin(), room_waiters_.end(), &me));
        // Writers behind this one may fit now.
        std::vector<std::shared_ptr<Parker>> wake;
        GrantRoomLocked(&wake);
        lock.unlock();
        for (auto& p : wake) p->Unpark();
        if (why) {
          out.end = *why;
        } else {
          out.err = send_err_;
        }
        return out;
      }
    }
    c = me.chunk;
    off = me.off;
    out.at = me.at;
  }
  lock.unlock();
  EncodeFrame(cmd, sid, payload, c->data() + off);
  CopyDone(c);
  out.n = payload.size();
  return out;
}

Session::FrameWrite Session::writeFrameFlushed(uint8_t cmd, uint32_t sid) {
  FrameWrite w = writeFrameInternal(nullptr, cmd, sid, {});
  if (w.end != WaitEnd::kOk || w.err) return w;
  std::unique_lock<std::mutex> lock(wmu_);
  flush_waiters_++;
  for (;;) {
    if (written_at_ >= w.at) break;
    if (send_err_) {
      w.err = send_err_;
      break;
    }
    if (die_.IsSet()) {
      w.end = WaitEnd::kSessionClosed;
      break;
    }
    if (!writing_ && HasWorkLocked()) {
      // Nobody is at it: write the buffer ourselves rather than wake the send task.
      writing_ = true;
      SendOnceLocked(lock);
      ReleaseTurnLocked();
      continue;
    }
    flushed_cv_.wait(lock);
  }
  flush_waiters_--;
  return w;
}

Status Session::writeFrameCtrl(uint8_t cmd, uint32_t sid, Duration limit, Stream* pause_of) {
  const MonoTime deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(wmu_);
  while (ctrl_len_ == kControlQueue) {
    if (die_.IsSet()) return ErrBrokenPipe;
    if (ctrl_room_cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        ctrl_len_ == kControlQueue) {
      return ErrTimeout;
    }
  }
  if (die_.IsSet()) return ErrBrokenPipe;
  // A pause whose resume came while it waited for room goes out neither.
  if (pause_of != nullptr && !pause_of->admitPause()) return Ok();
  ctrl_[(ctrl_head_ + ctrl_len_) % kControlQueue] = rawHeader::Make(cmd, 0, sid);
  ctrl_len_++;
  if (loop_waiting_.load()) send_cv_.notify_all();
  return Ok();
}

void Session::writeFrameHalf(uint8_t cmd, uint32_t sid) {
  std::lock_guard<std::mutex> lock(wmu_);
  if (die_.IsSet()) return;
  half_.push_back(rawHeader::Make(cmd, 0, sid));
  if (loop_waiting_.load()) send_cv_.notify_all();
}

// ---- Send task ----

void Session::SendLoop() {
  std::unique_lock<std::mutex> lock(wmu_);
  for (;;) {
    loop_waiting_.store(true);
    send_cv_.wait(lock, [&] { return die_.IsSet() || (HasWorkLocked() && !writing_); });
    loop_waiting_.store(false);
    if (die_.IsSet()) return;
    writing_ = true;
    SendOnceLocked(lock);
    ReleaseTurnLocked();
  }
}

bool Session::FlushPending() {
  std::unique_lock<std::mutex> lock(wmu_);
  if (die_.IsSet() || writing_ || !HasWorkLocked()) return false;
  writing_ = true;
  SendOnceLocked(lock);
  ReleaseTurnLocked();
  return true;
}

// ---- Keep-alive task ----

void Session::SendProbe() {
  rtt_test_ns_.store(NowNs());
  const uint32_t sn = rtt_sn_.fetch_add(1) + 1;
  (void)writeFrameCtrl(cmdNOP, sn, config_.KeepAliveTimeout);
}

void Session::KeepAliveLoop() {
  const Duration interval = config_.KeepAliveInterval;
  const Duration timeout = config_.KeepAliveTimeout;
  Timer ping(interval + timeout, clock_);
  Timer silence(timeout, clock_);
  auto reset = [](Timer& t, Duration d) {
    t.Stop();
    t.Drain();
    t.Reset(d);
  };
  SendProbe();
  if (!config_.EnableStreamBuffer) reset(ping, interval);
  for (;;) {
    bool done = false;
    Select()
        .Recv<MonoTime>(silence.C(),
                        [&](std::optional<MonoTime>) {
                          if (data_ready_.exchange(0) == 1) {
                            reset(ping, interval);
                            reset(silence, interval + timeout);
                          } else {
                            (void)Shut(false);
                            done = true;
                          }
                        })
        .Recv<bool>(got_ack_,
                    [&](std::optional<bool>) {
                      reset(ping, interval);
                      reset(silence, interval + timeout);
                    })
        .Recv<MonoTime>(ping.C(),
                        [&](std::optional<MonoTime>) {
                          reset(ping, config_.EnableStreamBuffer ? interval + timeout : interval);
                          SendProbe();
                          notifyBucket();
                          TrimSpares();
                          reset(silence, timeout);
                          const int64_t last = last_active_ns_.load();
                          if (config_.MaxIdleTimeout > Duration::zero() && last != kUnset &&
                              NowNs() - last > config_.MaxIdleTimeout.count()) {
                            (void)Shut(false);
                            done = true;
                          }
                        })
        .On(die_, [&] { done = true; })
        .Run();
    if (done) break;
  }
  ping.Stop();
  silence.Stop();
}

}  // namespace larimo::plexon
