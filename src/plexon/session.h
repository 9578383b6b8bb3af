// A multiplexer session: many ordered, bidirectional byte streams over one reliable
// connection. Either end opens streams; the other end accepts them.
//
// Three tasks run per session: the receive task (the connection's only reader), the
// keep-alive task, and a send task that writes queued frames (NOP, ACK, FUL on the control
// queue, EMP on the data queue) when no stream is writing. Data frames (SYN, FIN, PSH) go
// to the wire from the writing stream's own task, one frame per connection write, under the
// session's write turn; whoever holds the turn writes queued control frames first, then
// queued EMPs, so keep-alive and flow control overtake bulk data.
//
// All methods are safe from any thread. Close ends the tasks; a session that is dropped
// without Close keeps its tasks (and itself) alive until the connection fails.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/net/conn.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "plexon/config.h"
#include "plexon/errors.h"
#include "plexon/frame.h"
#include "plexon/parker.h"

namespace larimo::plexon {

class Stream;
using StreamPtr = std::shared_ptr<Stream>;

// Streams opened by the peer and not yet accepted.
inline constexpr size_t kAcceptBacklog = 1024;
// Control frames waiting for the wire.
inline constexpr size_t kControlQueue = 4;
// Bytes of queued frames the holder of the write turn writes in one call, at most (a
// single frame may be longer).
inline constexpr size_t kBatchBytes = 256 * 1024;
// Batches the holder of the write turn writes, at most, before handing the turn on.
inline constexpr int kLeadBatches = 4;
// Spare payload blocks a session keeps for reuse.
inline constexpr size_t kBlockPool = 64;
// Payloads at least this large may stay in the receive buffer instead of being copied.
inline constexpr size_t kMinViewBytes = 16 * 1024;

class Session final : public net::Listener, public std::enable_shared_from_this<Session> {
 public:
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new stream; its SYN is on the wire when this returns. After 2147483647 streams of
  // this end every call fails with ErrGoAway.
  Result<StreamPtr> OpenStream();
  Result<net::ConnPtr> Open();
  // The next stream the peer opened; waits until one comes, the accept deadline passes
  // (ErrTimeout) or the session closes (ErrBrokenPipe).
  Result<StreamPtr> AcceptStream();
  Result<net::ConnPtr> Accept() override;

  // Closes the connection and every stream; ErrBrokenPipe when already closed.
  Status Close() override;
  bool IsClosed() const { return die_.IsSet(); }
  const Signal& GetDieCh() const { return die_; }
  // Live streams of both origins; 0 once closed.
  int NumStreams();
  // Deadline of AcceptStream (real steady-clock time); zero clears. Always succeeds.
  Status SetDeadline(MonoTime t);

  std::string LocalAddr() const { return conn_->LocalAddr(); }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }
  std::string Addr() const override { return conn_->LocalAddr(); }

  // Last measured keep-alive round trip; 500ms until a probe is answered.
  Duration GetRTT() const { return Duration(rtt_ns_.load(std::memory_order_relaxed)); }
  const Config& config() const { return config_; }

 private:
  friend class Stream;
  friend class SessionTestPeer;
  // Runs a session without its tasks, frame by frame, in fuzz/plexon_frame_fuzz.cpp.
  friend class SessionFuzzDriver;
  friend Result<std::shared_ptr<Session>> NewSession(net::ConnPtr, const Config&, bool, Clock*);

  // Why a wait for the write turn ended.
  enum class WaitEnd { kOk, kSessionClosed, kStreamClosed, kWriteClosed, kTimeout };
  struct FrameWrite {
    WaitEnd end = WaitEnd::kOk;
    size_t n = 0;  // payload bytes the connection took
    Error err;     // the connection's write error, wrapped with "writeFrame"
  };
  // One frame of a writer, queued for the holder of the write turn. The holder writes the
  // frames queued at that moment together, in one call of the connection (and again while
  // more are queued, up to kLeadBatches calls), then hands the turn to the writer of the
  // next frame still queued: frames keep their order, and streams writing at once share
  // system calls and wake-ups instead of taking turns.
  //
  // Writers sleep on their thread's parker, not on wmu_: the writers a batch's results wake
  // then return without queueing up on wmu_ behind each other and behind the holder.
  struct WriteJob {
    const Stream* s = nullptr;
    uint8_t cmd = 0;
    uint32_t sid = 0;
    Bytes payload;
    std::shared_ptr<Parker> parker;  // the writer's thread
    bool taken = false;              // in a batch being written: can no longer be called off; wmu_
    std::atomic<bool> lead{false};   // the turn was handed to this job's writer; set under wmu_
    std::atomic<bool> poked{false};  // close or deadline changed: look again under wmu_
    std::atomic<bool> done{false};   // `result` is set; the job may be gone right after
    Status result;
  };

  Session(net::ConnPtr conn, const Config& config, bool client, Clock* clock);
  void Start();

  void RecvLoop();
  // Acts on one received frame, as the receive task does.
  void HandleFrame(const FrameView& f);
  void SendLoop();
  void KeepAliveLoop();
  void HandleSyn(uint32_t sid);
  void HandleAck(uint32_t sn);
  void SendProbe();
  void DrainAccepts();

  // Writes one data frame as the session's writer. With `s`, that stream's close,
  // write-side close and write deadline end the wait for the turn.
  FrameWrite writeFrameInternal(const Stream* s, uint8_t cmd, uint32_t sid, Bytes payload);
  // Queues a control frame, waiting up to `limit` (real time) for room: ErrTimeout when
  // none came, and the frame is not sent. A FUL names its stream in `pause_of`, which may
  // call it off while it waits (its reader resumed meanwhile). Takes wmu_, then the
  // stream's empflag_mu_.
  Status writeFrameCtrl(uint8_t cmd, uint32_t sid, Duration limit, Stream* pause_of = nullptr);
  // Puts a frame without payload (EMP) on the data queue and returns at once: the next
  // holder of the write turn sends it, behind the control frames. Never dropped while the
  // session lives.
  void writeFrameHalf(uint8_t cmd, uint32_t sid);
  void ReleaseTurn();
  // Hands the turn to the first queued writer, or frees it. Requires wmu_; the parker
  // returned is to be woken once wmu_ is released.
  [[nodiscard]] std::shared_ptr<Parker> ReleaseTurnLocked();
  void TakePendingLocked();       // Requires wmu_ and the turn.
  bool HasPendingLocked() const;  // Requires wmu_.
  // Takes the queued frames of writers up to kBatchBytes (at least one) into `batch_`.
  // Requires wmu_ and the turn.
  void TakeJobsLocked();
  // Writes the frames taken with the turn (control frames first, then the writers'
  // frames) in one call, and gives every writer in the batch its result. Requires
  // holding the turn, not wmu_.
  void WritePending();
  // What the send task does once, without waiting: when nobody holds the turn, writes the
  // queued frames. False when there was nothing to do.
  bool FlushPending();
  // Wakes every task waiting for the turn or for room, so it re-checks its conditions.
  void WakeWriters();

  // A received payload as a stream keeps it: large payloads stay where the receive task
  // read them (the stream holds that buffer), as long as such views pin no more than about
  // twice the receive budget; others are copied into a block from a small pool, so a
  // steady flow does not keep the allocator busy.
  struct Block {
    std::vector<uint8_t> own;  // the copy, when there is one
    SlabRef slab;              // the receive buffer, when the payload stayed there
    const uint8_t* data = nullptr;
    size_t size = 0;
    Session* counted = nullptr;  // set while the block counts as a view

    Block() = default;
    Block(Block&& o) noexcept { *this = std::move(o); }
    Block& operator=(Block&& o) noexcept;
    ~Block() { Release(); }
    void Release();
  };
  Block MakeBlock(const FrameView& f);
  void PutBlock(std::vector<uint8_t>&& block);

  void returnTokens(int32_t n);
  void streamClosed(Stream* s);
  void notifyBucket();

  int64_t NowNs() { return clock_->Now().time_since_epoch().count(); }

  const net::ConnPtr conn_;
  const Config config_;
  Clock* const clock_;

  std::mutex next_id_mu_;
  uint32_t next_id_;      // guarded by next_id_mu_
  bool go_away_ = false;  // guarded by next_id_mu_

  std::atomic<int32_t> bucket_;
  std::mutex bucket_mu_;
  std::condition_variable bucket_cv_;
  bool bucket_pending_ = false;  // guarded by bucket_mu_

  std::mutex stream_mu_;
  std::unordered_map<uint32_t, StreamPtr> streams_;  // guarded by stream_mu_

  std::mutex die_mu_;
  Signal die_;

  Chan<StreamPtr> accepts_{kAcceptBacklog};
  std::atomic<int32_t> data_ready_{0};
  std::atomic<int64_t> accept_deadline_ns_{0};  // steady clock; 0 = none
  static constexpr int64_t kUnset = INT64_MIN;
  std::atomic<int64_t> last_active_ns_{kUnset};  // session clock
  std::atomic<uint32_t> rtt_sn_{0};
  std::atomic<int64_t> rtt_test_ns_{kUnset};  // session clock
  std::atomic<int64_t> rtt_ns_;
  Chan<bool> got_ack_{1};

  // The write turn and the control queue.
  std::mutex wmu_;
  bool writing_ = false;                 // guarded by wmu_
  std::deque<WriteJob*> jobs_;           // guarded by wmu_; written in order
  rawHeader ctrl_[kControlQueue];        // guarded by wmu_
  size_t ctrl_head_ = 0, ctrl_len_ = 0;  // guarded by wmu_
  // Data-queue frames without payload (EMP); at most one per stream at a time.
  std::vector<rawHeader> half_;         // guarded by wmu_
  std::vector<rawHeader> pending_out_;  // taken with the turn; its holder's only
  std::vector<WriteJob*> batch_;        // taken with the turn; its holder's only
  std::condition_variable ctrl_room_cv_;
  std::condition_variable ctrl_ready_cv_;
  std::vector<uint8_t> send_buf_;  // used by the turn's holder only

  std::mutex pool_mu_;
  std::vector<std::vector<uint8_t>> pool_;  // guarded by pool_mu_
  std::atomic<int32_t> views_{0};           // blocks that hold a receive buffer
  std::atomic<int32_t> spinners_{0};        // readers looking for data before they sleep
  const int32_t max_views_;
};

// Sessions of the two ends of a connection. `config` defaults to DefaultConfig() and is
// checked with VerifyConfig. The server hands out even stream ids from 2, the client odd
// ids from 3. `clock` drives keep-alive, idle limit and round-trip measurement (the real
// clock when null; it must outlive the session); stream and accept deadlines are always
// real steady-clock times.
Result<std::shared_ptr<Session>> Server(net::ConnPtr conn,
                                        std::optional<Config> config = std::nullopt,
                                        Clock* clock = nullptr);
Result<std::shared_ptr<Session>> Client(net::ConnPtr conn,
                                        std::optional<Config> config = std::nullopt,
                                        Clock* clock = nullptr);

}  // namespace larimo::plexon
