/*
 * Turns application bytes into numbered segments and back. Send cuts bytes into snd_queue_; Flush
 * numbers them, moves them to snd_buf_ as the windows allow and emits them, and they stay there
 * until Input sees them acknowledged. On the receiving side Input sorts pushes into rcv_buf_,
 * MoveReady passes the unbroken run on to rcv_queue_, and Recv drains that. Acks and window probes
 * are only noted by Input and Recv and leave with the next Flush, which does nothing until Update
 * has run once.
 */
#include "lib/kcp/control.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace larimo::kcp {

namespace {

// The object is never freed, so the reference stays good while statics are destroyed at exit.
const Error& ErrWrongConv = *new Error(NewError("kcp: segment of another conversation"));
const Error& ErrMessageTooLarge = *new Error(NewError("kcp: message too large"));

// The two ask values are bits of probe_, so both can wait for the same flush.
constexpr uint32_t kAskSend = 1;         // send a window probe
constexpr uint32_t kAskTell = 2;         // tell our window
constexpr uint32_t kRtoMax = 60000;      // ms
constexpr uint32_t kRtoMinNoDelay = 30;  // ms
constexpr uint32_t kMaxFragments = 255;
constexpr uint32_t kThreshMin = 2;

// Sequence numbers and timestamps wrap: compare by signed distance.
int32_t Diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

}  // namespace

Control::Control(uint32_t conv, Settings s, Output output)
    : conv_(conv), s_(s), output_(std::move(output)), rmt_wnd_(s.rcvWnd) {
  // The datagram must have room for the header and at least one payload byte, or mss_ would be 0
  // and Send would divide by it.
  if (s_.mtu < kHeaderSize + 1 || s_.sndWnd == 0 || s_.rcvWnd == 0 || s_.intervalMs == 0) {
    Fatal("kcp: invalid settings");
  }
  mss_ = s_.mtu - kHeaderSize;
  if (s_.nodelay) rx_minrto_ = kRtoMinNoDelay;
  // A window of 0xffff or more cannot be advertised in the 16-bit field.
  s_.rcvWnd = std::min<uint32_t>(s_.rcvWnd, 0xffff);
  // Until the first segment arrives, the far window is assumed to equal ours.
  rmt_wnd_ = s_.rcvWnd;
  out_.reserve(s_.mtu);
}

void Control::StartAt(uint32_t sn) { snd_una_ = snd_nxt_ = rcv_nxt_ = sn; }

Status Control::Send(Bytes data) {
  if (s_.stream) {
    // Only snd_queue_ is topped up: its segments have no number yet, so a segment that was already
    // sent never changes.
    if (!snd_queue_.empty() && snd_queue_.back().data.size() < mss_) {
      Seg& last = snd_queue_.back();
      const size_t n = std::min<size_t>(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + n);
      data = data.subspan(n);
    }
    while (!data.empty()) {
      const size_t n = std::min<size_t>(mss_, data.size());
      Seg seg;
      seg.data.assign(data.begin(), data.begin() + n);
      snd_queue_.push_back(std::move(seg));
      data = data.subspan(n);
    }
    return {};
  }
  // Rounds up: with mss_ 76, 76 bytes take one fragment and 77 take two.
  const size_t count = data.empty() ? 1 : (data.size() + mss_ - 1) / mss_;
  // A message must fit the receive window whole, or it could never be read.
  if (count > kMaxFragments || count > s_.rcvWnd) return ErrMessageTooLarge;
  for (size_t i = 0; i < count; i++) {
    const size_t n = std::min<size_t>(mss_, data.size());
    Seg seg;
    seg.data.assign(data.begin(), data.begin() + n);
    // Counts down to 0: three fragments carry 2, 1, 0, so the first tells the reader how many to
    // wait for and 0 marks the end.
    seg.h.frg = static_cast<uint8_t>(count - i - 1);
    snd_queue_.push_back(std::move(seg));
    data = data.subspan(n);
  }
  return {};
}

size_t Control::Readable() const {
  if (s_.stream) {
    size_t n = 0;
    for (const Seg& seg : rcv_queue_) n += seg.data.size();
    // The offset belongs to the front segment and goes back to 0 whenever that one is popped, so
    // it never exceeds the sum.
    return n - rcv_queue_offset_;
  }
  // A whole message: the first segment says how many fragments follow.
  if (rcv_queue_.empty() || rcv_queue_.size() < size_t(rcv_queue_.front().h.frg) + 1) return 0;
  size_t n = 0;
  for (const Seg& seg : rcv_queue_) {
    n += seg.data.size();
    if (seg.h.frg == 0) break;
  }
  return n;
}

Result<size_t> Control::Recv(MutableBytes out) {
  // Taken before anything is popped, because MoveReady below may fill the queue again.
  const bool wasFull = rcv_queue_.size() >= s_.rcvWnd;
  size_t n = 0;
  if (s_.stream) {
    while (!rcv_queue_.empty() && n < out.size()) {
      Seg& seg = rcv_queue_.front();
      const size_t take = std::min(seg.data.size() - rcv_queue_offset_, out.size() - n);
      std::memcpy(out.data() + n, seg.data.data() + rcv_queue_offset_, take);
      n += take;
      rcv_queue_offset_ += take;
      if (rcv_queue_offset_ == seg.data.size()) {
        rcv_queue_.pop_front();
        rcv_queue_offset_ = 0;
      }
    }
  } else {
    // The size is checked before the first pop, so a short buffer leaves the message whole for
    // another try.
    const size_t size = Readable();
    if (size == 0) return size_t{0};
    if (size > out.size()) return ErrShortBuffer;
    // Readable has just confirmed that every fragment is queued, so the loop meets frg 0 before
    // the queue runs out.
    for (;;) {
      Seg seg = std::move(rcv_queue_.front());
      rcv_queue_.pop_front();
      if (!seg.data.empty()) std::memcpy(out.data() + n, seg.data.data(), seg.data.size());
      n += seg.data.size();
      if (seg.h.frg == 0) break;
    }
  }
  // The slots freed above may let in segments that were in order but had no room.
  MoveReady();
  // The far side stopped at our zero window; tell it at once that there is room again.
  if (wasFull && rcv_queue_.size() < s_.rcvWnd) probe_ |= kAskTell;
  return n;
}

// rcv_nxt_ advances only when a segment enters rcv_queue_, so the una we send never covers one
// still held in rcv_buf_. Called after each insert and after each read, the two events that can
// unblock the front.
void Control::MoveReady() {
  while (!rcv_buf_.empty() && rcv_buf_.front().h.sn == rcv_nxt_ && rcv_queue_.size() < s_.rcvWnd) {
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    rcv_nxt_++;
  }
}

uint16_t Control::WindowUnused() const {
  // Segments in rcv_buf_ do not lower the figure. The cast loses nothing, since the constructor
  // caps rcvWnd at 0xffff.
  return rcv_queue_.size() < s_.rcvWnd ? static_cast<uint16_t>(s_.rcvWnd - rcv_queue_.size()) : 0;
}

// Smooths the round trip and derives the resend timeout. With intervalMs 40, a first sample of 100
// gives srtt 100, variation 50 and a timeout of 100 + 200 = 300. A second of 180 gives variation
// (150 + 80) / 4 = 57, srtt 880 / 8 = 110 and a timeout of 338.
void Control::UpdateAck(int32_t rtt) {
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    const int32_t delta = std::abs(rtt - rx_srtt_);
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    // Kept at 1 or more, because 0 means that no sample has been taken.
    rx_srtt_ = std::max<int32_t>(1, (7 * rx_srtt_ + rtt) / 8);
  }
  const uint32_t rto =
      uint32_t(rx_srtt_) + std::max<uint32_t>(s_.intervalMs, 4 * uint32_t(rx_rttval_));
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

// Must follow every removal from snd_buf_: the send window and the range checks on acks start from
// snd_una_.
void Control::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().h.sn; }

// una is the number the far side still waits for, so it is not removed itself: una 10 clears
// everything up to 9.
void Control::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().h.sn) > 0) snd_buf_.pop_front();
}

void Control::ParseAck(uint32_t sn) {
  // Only numbers in [snd_una_, snd_nxt_) can be in flight; older acks are repeats, and later ones
  // name segments never sent.
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  // snd_buf_ is ordered by sequence number.
  auto it = std::lower_bound(snd_buf_.begin(), snd_buf_.end(), sn,
                             [](const Seg& s, uint32_t v) { return Diff(s.h.sn, v) < 0; });
  if (it != snd_buf_.end() && it->h.sn == sn) snd_buf_.erase(it);
}

// Adds one skip to each unacknowledged segment older than `sn`. With 5, 7 and 9 in flight, an ack
// of 8 counts against 5 and 7. Input calls it once per datagram with the highest ack, so a batch
// of acks counts as one skip.
void Control::ParseFastAck(uint32_t sn, uint32_t /*ts*/) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (Seg& seg : snd_buf_) {
    if (Diff(sn, seg.h.sn) <= 0) break;
    seg.fastack++;
  }
}

void Control::ParseData(const SegmentHeader& h, Bytes payload) {
  const uint32_t sn = h.sn;
  // Accepts rcv_nxt_ up to rcv_nxt_ + rcvWnd - 1, for example 100 to 227 with a window of 128.
  // This also bounds rcv_buf_.
  if (Diff(sn, rcv_nxt_ + s_.rcvWnd) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  // Find the place from the back: segments mostly arrive in order.
  auto it = rcv_buf_.end();
  // With 5, 7 and 9 held, 8 passes 9, stops at 7 and goes between them.
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->h.sn == sn) return;  // a duplicate
    if (Diff(sn, prev->h.sn) > 0) break;
    it = prev;
  }
  Seg seg;
  seg.h = h;
  // Copied, because the payload span borrows from the caller's datagram.
  seg.data.assign(payload.begin(), payload.end());
  rcv_buf_.insert(it, std::move(seg));
  MoveReady();
}

Status Control::Input(Bytes datagram) {
  // Compared at the end to see whether this datagram acknowledged anything new at the front.
  const uint32_t prevUna = snd_una_;
  bool ackSeen = false;
  uint32_t maxAck = 0, maxAckTs = 0;
  SegmentReader reader(datagram);
  SegmentHeader h;
  Bytes payload;
  Status st;
  for (;;) {
    auto more = reader.Next(h, payload);
    if (!more.ok()) {
      st = more.error();
      break;
    }
    if (!*more) break;
    if (h.conv != conv_) {
      st = ErrWrongConv;
      break;
    }
    // Every command carries the sender's window and una, so both are applied before the command is
    // looked at.
    rmt_wnd_ = h.wnd;
    ParseUna(h.una);
    ShrinkBuf();
    switch (h.cmd) {
      case kCmdAck:
        // The echoed ts came from our own current_, so the difference is the round trip. One that
        // lies in the future gives no sample.
        if (Diff(current_, h.ts) >= 0) UpdateAck(Diff(current_, h.ts));
        ParseAck(h.sn);
        ShrinkBuf();
        if (!ackSeen || Diff(h.sn, maxAck) > 0) {
          maxAck = h.sn;
          maxAckTs = h.ts;
        }
        ackSeen = true;
        break;
      case kCmdPush:
        // A push beyond the window gets no ack, so the sender keeps it and tries again. One below
        // rcv_nxt_ is acknowledged again, since the first ack may have been lost; ParseData then
        // drops it.
        if (Diff(h.sn, rcv_nxt_ + s_.rcvWnd) < 0) {
          // Acks wait for the next flush; a flood between two flushes is bounded, and a
          // push not acknowledged now is acknowledged by una or by its resend.
          if (acks_.size() < 4 * size_t(s_.rcvWnd)) acks_.emplace_back(h.sn, h.ts);
          ParseData(h, payload);
        }
        break;
      case kCmdWindowAsk:
        probe_ |= kAskTell;
        break;
      default:  // kCmdWindowTell: rmt_wnd_ is already updated
        break;
    }
  }
  // Runs even when a bad segment ended the loop, so acks read before it still count.
  if (ackSeen) ParseFastAck(maxAck, maxAckTs);
  // The congestion window grows at most once per datagram, and only when snd_una_ moved. Below
  // ssthresh_ it gains a whole segment.
  if (!s_.noCongestion && Diff(snd_una_, prevUna) > 0 && cwnd_ < rmt_wnd_) {
    if (cwnd_ < ssthresh_) {
      cwnd_++;
      incr_ += mss_;
    } else {
      // Growth is counted in bytes here. With mss_ 1000, cwnd_ 4 and incr_ 4000, one step adds 250
      // + 62, giving 4312; cwnd_ stays 4 until incr_ reaches 5000. The floor of mss_ keeps the
      // divisor above zero.
      incr_ = std::max(incr_, mss_);
      incr_ += (mss_ * mss_) / incr_ + mss_ / 16;
      if ((cwnd_ + 1) * mss_ <= incr_) cwnd_ = (incr_ + mss_ - 1) / std::max<uint32_t>(mss_, 1);
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss_;
    }
  }
  return st;
}

void Control::Emit(std::vector<uint8_t>& buf, const SegmentHeader& h, Bytes payload) {
  // A segment is never split: when it does not fit, the datagram so far goes out first. The test
  // for an empty buffer avoids handing over an empty datagram.
  if (buf.size() + kHeaderSize + payload.size() > s_.mtu && !buf.empty()) {
    output_(buf);
    buf.clear();
  }
  AppendSegment(buf, h, payload);
}

void Control::Flush() {
  // Before the first Update there is no clock value to stamp segments with.
  if (!updated_) return;
  out_.clear();
  SegmentHeader h;
  h.conv = conv_;
  // These fields are shared by all acks and probes below; only cmd, sn and ts change.
  h.wnd = WindowUnused();
  h.una = rcv_nxt_;

  h.cmd = kCmdAck;
  for (const auto& [sn, ts] : acks_) {
    h.sn = sn;
    h.ts = ts;
    Emit(out_, h, {});
  }
  acks_.clear();
  h.sn = h.ts = 0;

  // The first flush that sees a zero window only starts the timer. With the defaults the first
  // probe follows after 7000 ms, the next 10500 ms later, then 15750 ms. Any open window resets
  // the wait.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = s_.probeWaitMs;
      ts_probe_ = current_ + probe_wait_;
    } else if (Diff(current_, ts_probe_) >= 0) {
      probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, s_.probeWaitMaxMs);
      ts_probe_ = current_ + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = probe_wait_ = 0;
  }
  if (probe_ & kAskSend) {
    h.cmd = kCmdWindowAsk;
    Emit(out_, h, {});
  }
  if (probe_ & kAskTell) {
    h.cmd = kCmdWindowTell;
    Emit(out_, h, {});
  }
  probe_ = 0;

  uint32_t cwnd = std::min(s_.sndWnd, rmt_wnd_);
  if (!s_.noCongestion) cwnd = std::min(cwnd_, cwnd);
  // Numbers are given out here, not in Send, and only while fewer than cwnd are outstanding. A
  // zero far window admits nothing new, but segments already in snd_buf_ are still resent below.
  while (!snd_queue_.empty() && Diff(snd_nxt_, snd_una_ + cwnd) < 0) {
    Seg seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    seg.h.conv = conv_;
    seg.h.cmd = kCmdPush;
    seg.h.sn = snd_nxt_++;
    snd_buf_.push_back(std::move(seg));
  }

  const uint32_t resent = s_.fastResend > 0 ? s_.fastResend : UINT32_MAX;
  // The first timeout gets an extra eighth: 200 ms becomes 225. With nodelay nothing is added.
  const uint32_t rtomin = s_.nodelay ? 0 : (rx_rto_ >> 3);
  bool change = false, lost = false;
  // The order of the tests matters: a segment that is both overdue and skipped counts as lost and
  // backs off.
  for (Seg& seg : snd_buf_) {
    bool send = false;
    if (seg.xmit == 0) {
      send = true;
      seg.rto = rx_rto_;
      seg.resendts = current_ + seg.rto + rtomin;
    } else if (Diff(current_, seg.resendts) >= 0) {
      send = true;
      // A timeout of 200 grows to 300 and 450 with nodelay, otherwise it at least doubles to 400
      // and 800.
      seg.rto += s_.nodelay ? seg.rto / 2 : std::max(seg.rto, rx_rto_);
      seg.rto = std::min(seg.rto, kRtoMax);
      seg.resendts = current_ + seg.rto;
      lost = true;
    } else if (seg.fastack >= resent) {
      send = true;
      // Fresh skips are needed before another fast resend, and the timeout is not lengthened.
      seg.fastack = 0;
      seg.resendts = current_ + seg.rto;
      change = true;
    }
    if (!send) continue;
    seg.xmit++;
    // Each transmission gets a new timestamp, so the echoed ts times the copy that was answered.
    seg.h.ts = current_;
    seg.h.wnd = h.wnd;
    seg.h.una = rcv_nxt_;
    Emit(out_, seg.h, seg.data);
    if (seg.xmit >= kDeadLink) dead_ = true;
  }
  if (!out_.empty()) {
    output_(out_);
    out_.clear();
  }

  if (s_.noCongestion) return;
  // Skipped acks show that data still flows, so the window is only halved: 20 in flight and
  // fastResend 3 give ssthresh_ 10 and cwnd_ 13.
  if (change) {
    const uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  // Comes second so that a timeout overrides the milder cut above and restarts from one segment.
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

void Control::Update(uint32_t nowMs) {
  current_ = nowMs;
  if (!updated_) {
    updated_ = true;
    ts_flush_ = current_;
  }
  int32_t slap = Diff(current_, ts_flush_);
  if (slap >= 10000 || slap < -10000) {  // the clock jumped
    ts_flush_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    // Counts from the planned time, so small delays do not add up. With interval 100 and a flush
    // due at 1000, a call at 1030 plans 1100; a call at 1250 has missed that too and plans 1350.
    ts_flush_ += s_.intervalMs;
    if (Diff(current_, ts_flush_) >= 0) ts_flush_ = current_ + s_.intervalMs;
    Flush();
  }
}

// Gives the nearer of the next flush and the earliest resend timer, or nowMs when either is
// already due.
uint32_t Control::Check(uint32_t nowMs) const {
  if (!updated_) return nowMs;
  uint32_t tsFlush = ts_flush_;
  const int32_t slap = Diff(nowMs, tsFlush);
  if (slap >= 10000 || slap < -10000) tsFlush = nowMs;
  if (Diff(nowMs, tsFlush) >= 0) return nowMs;
  int32_t wait = std::min<int32_t>(Diff(tsFlush, nowMs), int32_t(s_.intervalMs));
  for (const Seg& seg : snd_buf_) {
    const int32_t d = Diff(seg.resendts, nowMs);
    if (d <= 0) return nowMs;
    wait = std::min(wait, d);
  }
  return nowMs + uint32_t(wait);
}

}  // namespace larimo::kcp
