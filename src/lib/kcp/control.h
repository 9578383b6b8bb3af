// The KCP control block: automatic repeat request over an unreliable datagram service, with
// sliding send and receive windows, selective and cumulative acknowledgements, fast resend
// and window probing. It does no I/O and reads no clock: the owner feeds it datagrams
// (Input), application bytes (Send), and the time in milliseconds (Update/Flush), and it
// hands finished datagrams to the output function. Not thread-safe: the owner serialises
// every call (Session does so under its lock).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "lib/kcp/segment.h"

namespace larimo::kcp {

// Per-session settings; the defaults are the protocol's usual ones.
struct Settings {
  bool stream = false;        // bytes without message boundaries
  bool nodelay = false;       // low minimum RTO and gentle back-off
  uint32_t intervalMs = 100;  // flush period
  uint32_t fastResend = 0;    // resend after this many skipped acks; 0 = never
  bool noCongestion = false;  // the window is min(send window, far receive window)
  uint32_t mtu = 1400;        // bytes of one datagram
  uint32_t sndWnd = 32;       // segments
  uint32_t rcvWnd = 128;      // segments
  // Window probing when the far window is zero: the first probe after this wait, then
  // half as long again each time up to the cap.
  uint32_t probeWaitMs = 7000;
  uint32_t probeWaitMaxMs = 120000;
};

class Control {
 public:
  using Output = std::function<void(Bytes datagram)>;

  Control(uint32_t conv, Settings s, Output output);
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  uint32_t conv() const { return conv_; }

  // Queues application bytes. In stream mode they join the last queued segment while it has
  // room; otherwise one message becomes up to 255 fragments, and no more than the
  // receive window holds ("kcp: message too large" beyond that).
  Status Send(Bytes data);
  // Copies received bytes into `out`. Stream mode gives any number that is ready (a
  // segment may be consumed in part); message mode gives one whole message and fails with
  // ErrShortBuffer when it does not fit. 0 when nothing is ready.
  Result<size_t> Recv(MutableBytes out);
  // Bytes ready for Recv without waiting.
  size_t Readable() const;

  // Handles one datagram. Segments of another conversation or malformed ones end it with an
  // error; what was handled before stays handled.
  Status Input(Bytes datagram);

  // Advances the clock; flushes when the interval has passed (or on the first call).
  void Update(uint32_t nowMs);
  // When the next Update is due, at most one interval ahead.
  uint32_t Check(uint32_t nowMs) const;
  // Sends acknowledgements, window probes, new segments the windows allow, and resends.
  void Flush();

  // Segments sent or queued and not yet acknowledged.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  // True once a segment was sent kDeadLink times without an acknowledgement.
  bool Dead() const { return dead_; }
  uint32_t RemoteWindow() const { return rmt_wnd_; }

  // Starts both sequence spaces at `sn` (tests of the sequence-number wrap; both ends must
  // agree). Only before the first Send or Input.
  void StartAt(uint32_t sn);

  static constexpr uint32_t kDeadLink = 20;  // transmissions of one segment

 private:
  struct Seg {
    SegmentHeader h;
    std::vector<uint8_t> data;
    uint32_t resendts = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
  };

  uint16_t WindowUnused() const;
  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseUna(uint32_t una);
  void ParseAck(uint32_t sn);
  void ParseFastAck(uint32_t sn, uint32_t ts);
  void ParseData(const SegmentHeader& h, Bytes payload);
  void MoveReady();
  void Emit(std::vector<uint8_t>& buf, const SegmentHeader& h, Bytes payload);

  const uint32_t conv_;
  Settings s_;
  Output output_;
  uint32_t mss_;

  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2, cwnd_ = 1, incr_ = 0;
  int32_t rx_srtt_ = 0, rx_rttval_ = 0;
  uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  uint32_t rmt_wnd_;
  uint32_t current_ = 0, ts_flush_ = 0;
  bool updated_ = false;
  uint32_t probe_ = 0, ts_probe_ = 0, probe_wait_ = 0;
  bool dead_ = false;

  std::deque<Seg> snd_queue_, snd_buf_, rcv_buf_, rcv_queue_;
  size_t rcv_queue_offset_ = 0;  // bytes of rcv_queue_.front() already read (stream mode)
  std::vector<std::pair<uint32_t, uint32_t>> acks_;  // (sn, ts) to acknowledge
  std::vector<uint8_t> out_;
};

}  // namespace larimo::kcp
