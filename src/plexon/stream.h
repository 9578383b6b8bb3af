// One stream of a multiplexer session: an ordinary connection (read, write, close,
// half-close, deadlines, addresses) whose frames share the session's connection.
//
// Safe for one reader and one writer at a time, and for Close, CloseWrite, CloseRead and
// the deadline setters from any thread. A deadline set while a call waits applies to that
// call. Every operation after Close fails with ErrBrokenPipe; reading past the peer's FIN
// gives ErrEOF (after the buffered data) and closes the stream.
//
// With the session's EnableStreamBuffer on, the reading side asks the peer's writer to
// pause (FUL) when the unread amount outgrows what the reader consumes in a round trip or
// passes MaxStreamBuffer, and to resume (EMP) when it catches up. A Write looks at the
// pause only when it starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/conn.h"
#include "base/signal.h"
#include "plexon/session.h"

namespace larimo::plexon {

class Stream final : public net::Conn {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t ID() const { return id_; }

  // Copies at most one received frame's payload. An empty buffer gives 0 bytes, or
  // ErrBrokenPipe once the stream or its reading is closed.
  Result<size_t> Read(MutableBytes buf) override;
  using Conn::Write;
  Status Write(Bytes data) override;
  // As Write; `*written` tells how many bytes the session took before an error (0 when
  // the write side was closed during the call). Bytes taken are sent unless the
  // connection fails; Close and CloseWrite report that.
  Status Write(Bytes data, size_t* written);

  // Ends both directions and sends FIN, waiting until it is on the connection: an error
  // when what was written before could not be sent. A second Close gives ErrBrokenPipe,
  // or none when the peer's FIN had arrived.
  Status Close() override;
  // Sends FIN as Close does; reading goes on. Repeats silently.
  Status CloseWrite() override;
  // Stops reading: buffered and later data for this stream are dropped. Nothing is sent.
  Status CloseRead();

  // Steady-clock times; zero clears. Always succeed.
  Status SetDeadline(MonoTime t) override;
  Status SetReadDeadline(MonoTime t) override;
  Status SetWriteDeadline(MonoTime t) override;

  const Signal& GetDieCh() const { return die_; }
  const Signal& GetDieWCh() const { return die_w_; }
  const Signal& GetDieRCh() const { return die_r_; }

  std::string LocalAddr() const override { return sess_->LocalAddr(); }
  std::string RemoteAddr() const override { return sess_->RemoteAddr(); }

 private:
  friend class Session;
  friend class SessionFuzzDriver;  // fuzz/plexon_frame_fuzz.cpp looks at the pause flag
  friend class SessionTestPeer;
  Stream(uint32_t id, int32_t frame_size, std::shared_ptr<Session> sess);

  // Called by the session's receive task. pushBytes gives the payload to the reader and
  // tells whether the reader waits: then wakeReader is to be called. flowOnArrival is the
  // flow control's part, afterwards.
  bool pushBytes(const FrameView& f);
  void wakeReader();
  void flowOnArrival(size_t payload_len);
  void notifyEOF();    // the peer's FIN
  void pauseWrite();   // FUL
  void resumeWrite();  // EMP
  // Called by the session.
  int32_t recycleTokens();  // discards unread data, gives its byte count
  void sessionClose();

  void readStep(int32_t n);
  void SpinForData();
  void sendPause();
  void sendResume();
  // Called by the session under wmu_ when this stream's FUL finds room: false when a
  // resume called it off meanwhile (then nothing is sent).
  bool admitPause();
  void WakeAll();

  bool ReadClosed() const { return die_.IsSet() || die_r_.IsSet(); }
  bool WriteClosed() const { return die_.IsSet() || die_w_.IsSet(); }
  static bool Passed(int64_t deadline_ns);

  const uint32_t id_;
  const int32_t frame_size_;
  const std::shared_ptr<Session> sess_;

  std::mutex mu_;  // bufferLock; also guards resume_pending_
  std::condition_variable read_cv_;
  std::condition_variable write_cv_;
  std::deque<Session::Block> buffers_;  // guarded by mu_
  size_t head_off_ = 0;                 // bytes of buffers_.front() already read
  bool reader_waits_ = false;           // on read_cv_, and not yet told of data; mu_
  bool resume_pending_ = false;         // bucketNotify; guarded by mu_
  std::atomic<bool> has_data_{false};   // a hint that buffers_ has data, read without mu_

  std::mutex die_mu_;
  Signal die_, die_w_, die_r_;
  std::atomic<int32_t> rstflag_{0};

  std::atomic<int64_t> read_deadline_ns_{0};  // steady clock; 0 = none
  std::atomic<int64_t> write_deadline_ns_{0};
  std::mutex write_mu_;  // one Write (or FIN) at a time

  // Flow control.
  std::atomic<int32_t> bucket_{0};
  std::atomic<int32_t> fulflag_{0};
  // Taken after the session's wmu_ (admitPause), never before it.
  std::mutex empflag_mu_;
  std::atomic<int32_t> empflag_{1};  // changed under empflag_mu_
  bool ful_waiting_ = false;         // a FUL waits for room; guarded by empflag_mu_
  bool ful_cancelled_ = false;       // ...and a resume called it off; guarded by empflag_mu_
  std::atomic<int32_t> count_read_{0};
  int64_t boost_timeout_ns_;  // receive task only
  int32_t guess_bucket_;      // receive task only
  std::atomic<int64_t> last_write_ns_;
  std::atomic<int32_t> guess_needed_{0};
};

}  // namespace larimo::plexon
