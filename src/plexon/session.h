// A multiplexer session: many ordered, bidirectional byte streams over one reliable
// connection. Either end opens streams; the other end accepts them.
//
// Three tasks run per session: the receive task (the connection's only reader), the
// keep-alive task, and the send task. A stream's Write copies its frames into the session's
// send buffer and returns; the send task writes what is buffered, as much as has come
// together, in one connection write, with queued control frames (NOP, ACK, FUL) and EMPs in
// front of it, so keep-alive and flow control overtake bulk data. Writers wait only while
// the buffer holds more than kSendHighWater bytes, and then in the order they came, until
// it falls to kSendLowWater. A failed connection write fails every later write of the
// session; SYN, FIN and therefore a stream's Close and CloseWrite wait until their frame
// is on the connection, so they report whether what was accepted before went out.
//
// Close first hands the connection what writers were told was taken, for at most
// kCloseFlushLimit (or the keep-alive timeout, when shorter); a connection that fails or
// takes nothing for that long makes Close report it. A session that closes itself, on a
// failed read or a silent peer, drops what is buffered: its connection counts as dead.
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
// Buffered bytes of data frames (SYN, FIN, PSH) above which writers wait, and to which
// the buffer must fall before they go on.
inline constexpr size_t kSendHighWater = 2 * 1024 * 1024;
inline constexpr size_t kSendLowWater = 512 * 1024;
// The send buffer is made of chunks of this size; the send task writes one chunk at a
// time (a frame never spans two).
inline constexpr size_t kSendChunk = 128 * 1024;
// Spare chunks a busy session keeps for reuse, so it does not go back to the allocator
// (and fault in fresh pages) for every chunk.
inline constexpr size_t kSpareChunks = kSendHighWater / kSendChunk + 1;
// How long Close waits for the connection to take the buffered frames.
inline constexpr Duration kCloseFlushLimit = 5s;
// Spare payload blocks a session keeps for reuse.
inline constexpr size_t kBlockPool = 64;
// Received payload bytes after which waiting readers are woken although more data is at
// hand (at most a quarter of the receive budget).
inline constexpr size_t kWakeBatchBytes = 1024 * 1024;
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

  // Closes every stream and, once the buffered frames are on the connection (or could
  // not be put there in time: that error), the connection; ErrBrokenPipe when already
  // closed.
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

  // Why a data frame was not accepted.
  enum class WaitEnd { kOk, kSessionClosed, kStreamClosed, kWriteClosed, kTimeout };
  struct FrameWrite {
    WaitEnd end = WaitEnd::kOk;
    size_t n = 0;     // payload bytes accepted
    Error err;        // the connection's write error, wrapped with "writeFrame"
    uint64_t at = 0;  // the buffer position just past the frame
  };
  // A piece of the send buffer. Writers reserve room in the last chunk under wmu_ and copy
  // their frame without it; the send task takes chunks from the front once every copy into
  // them is done. Control frames are laid out in the headroom in front of the data, so a
  // chunk and the control frames before it go out in one write.
  struct Chunk {
    static constexpr size_t kHeadroom = 64 * kHeaderSize;
    std::unique_ptr<uint8_t[]> mem{new uint8_t[kHeadroom + kSendChunk]};
    size_t used = 0;  // bytes reserved behind the headroom; wmu_
    // Reservations whose bytes are not yet copied, plus kSealed once the send task took the
    // chunk (no more room; set under wmu_). One word, so the copy that finishes last learns
    // from its own decrement that the send task waits for it.
    static constexpr uint32_t kSealed = 1u << 31;
    std::atomic<uint32_t> state{0};
    bool sealed() const { return (state.load() & kSealed) != 0; }
    size_t frames = 0;  // wmu_
    uint8_t* data() { return mem.get() + kHeadroom; }
  };
  // A writer waiting for room, first come first served: the send task reserves room for
  // it and then wakes it.
  struct RoomWaiter {
    size_t len = 0;
    std::shared_ptr<Parker> parker;
    Chunk* chunk = nullptr;  // the reservation, once granted; wmu_
    size_t off = 0;
    uint64_t at = 0;
    std::atomic<bool> granted{false};
    std::atomic<bool> poked{false};  // close or deadline changed: look again under wmu_
  };

  Session(net::ConnPtr conn, const Config& config, bool client, Clock* clock);
  void Start();

  void RecvLoop();
  // Acts on one received frame, as the receive task does. With `more`, readers this
  // frame's data is for may be woken later, by FlushWakes.
  void HandleFrame(const FrameView& f, bool more = false);
  // Wakes the readers whose data came in frames handled with `more`. The receive task
  // calls it before anything that may wait.
  void FlushWakes();
  // Whether the next frame is at hand or comes without waiting for the connection: looks
  // for a little while when readers are owed a wake.
  bool NextFrameSoon(FrameReader& reader);
  void SendLoop();
  void KeepAliveLoop();
  void HandleSyn(uint32_t sid);
  void HandleAck(uint32_t sn);
  void SendProbe();
  void DrainAccepts();
  // Close; with `flush` it first writes what is buffered (see Close).
  Status Shut(bool flush);
  // Writes the buffered frames within close_flush_limit_; the error when some data frame
  // could not be written.
  Status FlushBuffered();

  // Copies one data frame into the send buffer, waiting for room while the buffer is
  // above its high mark. With `s`, that stream's close, write-side close and write
  // deadline end the wait. A frame the call returns kOk without an error for is sent
  // unless the connection fails.
  FrameWrite writeFrameInternal(const Stream* s, uint8_t cmd, uint32_t sid, Bytes payload);
  // writeFrameInternal, then waits until the frame is on the connection: the connection's
  // write error, or ErrBrokenPipe wrapped with "writeFrame" when the session closed first.
  FrameWrite writeFrameFlushed(uint8_t cmd, uint32_t sid);
  // Queues a control frame, waiting up to `limit` (real time) for room: ErrTimeout when
  // none came, and the frame is not sent. A FUL names its stream in `pause_of`, which may
  // call it off while it waits (its reader resumed meanwhile). Takes wmu_, then the
  // stream's empflag_mu_.
  Status writeFrameCtrl(uint8_t cmd, uint32_t sid, Duration limit, Stream* pause_of = nullptr);
  // Puts a frame without payload (EMP) on the data queue and returns at once: the send
  // task writes it behind the control frames. Never dropped while the session lives.
  void writeFrameHalf(uint8_t cmd, uint32_t sid);
  // Reserves `len` bytes at the end of the buffer. Requires wmu_.
  void ReserveLocked(size_t len, Chunk** chunk, size_t* off, uint64_t* at);
  // A copy into `c` is complete: wakes the send task when it waits for it or for work.
  // Takes wmu_ only then.
  void CopyDone(Chunk* c);
  bool HasWorkLocked() const;  // Requires wmu_.
  // Takes the queued control frames and EMPs into pending_out_. Requires wmu_ and the turn.
  void TakePendingLocked();
  // Ends a turn at the wire. Requires wmu_.
  void ReleaseTurnLocked();
  // Writes the control frames and the first chunk of the buffer, as the send task does.
  // Requires wmu_ (released while writing) and the turn (writing_).
  void SendOnceLocked(std::unique_lock<std::mutex>& lock);
  // Gives room to waiting writers in their order, while it lasts. Requires wmu_; the
  // parkers returned are to be woken once wmu_ is released.
  void GrantRoomLocked(std::vector<std::shared_ptr<Parker>>* wake);
  // What the send task does once, without waiting: when nobody is writing, writes the
  // queued frames. False when there was nothing to do.
  bool FlushPending();
  // Gives the spare chunks back to the allocator while nothing is buffered; the keep-alive
  // task calls it, so an idle session holds no send buffer.
  void TrimSpares();
  // Wakes every task waiting for room or for the wire, so it re-checks its conditions.
  void WakeWriters();

  // A received payload as a stream keeps it: large payloads stay where the receive task
  // read them (the stream holds that buffer), as long as the buffers so held come to no
  // more than about twice the receive budget; others are copied into a block from a small
  // pool, so a steady flow does not keep the allocator busy.
  struct Block {
    std::vector<uint8_t> own;  // the copy, when there is one
    SlabRef slab;              // the receive buffer, when the payload stayed there
    const uint8_t* data = nullptr;
    size_t size = 0;
    Session* counted = nullptr;  // set while the block holds `slab`

    Block() = default;
    Block(Block&& o) noexcept { *this = std::move(o); }
    Block& operator=(Block&& o) noexcept;
    ~Block() { Release(); }
    void Release();
  };
  Block MakeBlock(const FrameView& f);
  // Counts one more block holding `slab`: false, counting nothing, when that would hold
  // one receive buffer more than max_held_slabs_. Receive task only.
  bool HoldSlab(const Slab& slab);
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

  // Streams whose waiting readers are to be woken, and the payload bytes handled since
  // the last wakes; the receive task's only.
  std::vector<StreamPtr> wakes_;
  size_t wake_bytes_ = 0;
  const size_t wake_batch_bytes_;

  std::mutex stream_mu_;
  std::unordered_map<uint32_t, StreamPtr> streams_;  // guarded by stream_mu_
  // streams_.size(), for readers deciding whether to spin without taking stream_mu_ from
  // the receive task. Set under stream_mu_.
  std::atomic<size_t> stream_count_{0};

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

  // The send buffer and the control queue.
  std::mutex wmu_;
  bool writing_ = false;                       // somebody writes to the connection; wmu_
  std::atomic<bool> loop_waiting_{false};      // the send task sleeps on send_cv_; set under wmu_
  std::deque<std::unique_ptr<Chunk>> out_;     // guarded by wmu_; written in order
  std::vector<std::unique_ptr<Chunk>> spare_;  // guarded by wmu_
  size_t buffered_ = 0;                        // bytes reserved in out_; wmu_
  uint64_t reserved_at_ = 0;                   // bytes ever reserved; wmu_
  uint64_t written_at_ = 0;                    // bytes ever written; wmu_
  Error send_err_;                             // the first failed write; wmu_
  std::deque<RoomWaiter*> room_waiters_;       // guarded by wmu_
  rawHeader ctrl_[kControlQueue];              // guarded by wmu_
  size_t ctrl_head_ = 0, ctrl_len_ = 0;        // guarded by wmu_
  // Data-queue frames without payload (EMP); at most one per stream at a time.
  std::vector<rawHeader> half_;         // guarded by wmu_
  std::vector<rawHeader> pending_out_;  // taken with the turn; its holder's only
  std::condition_variable ctrl_room_cv_;
  std::condition_variable send_cv_;     // the send task: work, or a copy finished
  std::condition_variable flushed_cv_;  // written_at_ rose, or the connection failed
  int flush_waiters_ = 0;               // guarded by wmu_
  Duration close_flush_limit_;          // set once, or by a test before Close

  std::mutex pool_mu_;
  std::vector<std::vector<uint8_t>> pool_;  // guarded by pool_mu_
  std::atomic<int32_t> held_slabs_{0};      // receive buffers that blocks hold
  std::atomic<int32_t> spinners_{0};        // readers looking for data before they sleep
  const int32_t max_held_slabs_;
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
