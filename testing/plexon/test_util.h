// Helpers for the multiplexer's tests: session pairs over real links and a raw-frame peer.
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "plexon/frame.h"
#include "plexon/session.h"
#include "plexon/stream.h"

namespace larimo::plexon {

// Reaches into a session for what only a test may see or set.
class SessionTestPeer {
 public:
  static int32_t Bucket(Session& s) { return s.bucket_.load(); }
  static int32_t HeldSlabs(Session& s) { return s.held_slabs_.load(); }
  static int32_t MaxHeldSlabs(Session& s) { return s.max_held_slabs_; }
  static void SetNextStreamID(Session& s, uint32_t id) {
    std::lock_guard<std::mutex> lock(s.next_id_mu_);
    s.next_id_ = id;
  }
  // Data frames buffered and not yet taken by the send task.
  static size_t QueuedWrites(Session& s) {
    std::lock_guard<std::mutex> lock(s.wmu_);
    size_t n = 0;
    for (const auto& c : s.out_) {
      if (!c->sealed()) n += c->frames;
    }
    return n;
  }
  // Whether the stream's reader sleeps waiting for data.
  static bool ReaderWaits(Stream& s) {
    std::lock_guard<std::mutex> lock(s.mu_);
    return s.reader_waits_;
  }
  // Writers waiting for room in the send buffer.
  static size_t RoomWaiters(Session& s) {
    std::lock_guard<std::mutex> lock(s.wmu_);
    return s.room_waiters_.size();
  }
  static void SetCloseFlushLimit(Session& s, Duration d) { s.close_flush_limit_ = d; }
  // Queues a control frame without waiting: ErrTimeout when the queue is full.
  static Status QueueControl(Session& s, uint8_t cmd, uint32_t sid) {
    return s.writeFrameCtrl(cmd, sid, Duration::zero());
  }
};

namespace testing {

using ConnPair = std::pair<net::ConnPtr, net::ConnPtr>;

inline ConnPair TcpPair() {
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!ln) Fatal(ln.error().message());
  net::ConnPtr server;
  std::thread t([&] {
    auto c = (*ln)->Accept();
    if (!c) Fatal(c.error().message());
    server = *c;
  });
  auto client = net::DialTCP((*ln)->Addr(), 5s);
  t.join();
  if (!client) Fatal(client.error().message());
  (void)(*ln)->Close();
  return {*client, server};
}

struct Link {
  const char* name;
  std::function<ConnPair()> make;
};
inline void PrintTo(const Link& l, std::ostream* os) { *os << l.name; }

inline const Link kLinks[] = {
    {"Pipe", [] { return net::Pipe(); }},
    {"Tcp", TcpPair},
};

// A client and a server session on the two ends of one link; closed at the end.
struct SessionPair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;

  SessionPair(const Link& link, std::optional<Config> config = std::nullopt) {
    auto [a, b] = link.make();
    auto c = Client(a, config);
    auto s = Server(b, config);
    if (!c || !s) Fatal("session pair");
    client = *c;
    server = *s;
  }
  ~SessionPair() {
    (void)client->Close();
    (void)server->Close();
  }
};

// The far end of a session, spoken frame by frame.
class RawPeer {
 public:
  explicit RawPeer(net::ConnPtr conn) : conn_(std::move(conn)), reader_(*conn_) {}
  ~RawPeer() { (void)conn_->Close(); }

  void Send(uint8_t cmd, uint32_t sid, std::string_view payload = {}) {
    std::string f(kHeaderSize + payload.size(), '\0');
    EncodeFrame(cmd, sid, AsBytes(payload), reinterpret_cast<uint8_t*>(f.data()));
    SendBytes(f);
  }
  void SendBytes(std::string_view bytes) {
    auto st = conn_->Write(bytes);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  // The next frame other than a keep-alive probe, with its payload copied; fails the test
  // on a read error. Times out after `limit`.
  Result<Frame> Next(Duration limit = 5s) {
    (void)conn_->SetReadDeadline(net::DeadlineIn(limit));
    for (;;) {
      auto f = reader_.Next();
      if (!f.ok()) return f.error();
      if (f->header.Cmd() == cmdNOP && skip_probes_) continue;
      Frame out;
      out.ver = f->header.Version();
      out.cmd = f->header.Cmd();
      out.sid = f->header.StreamID();
      out.data.assign(f->payload.begin(), f->payload.end());
      return out;
    }
  }
  void set_skip_probes(bool on) { skip_probes_ = on; }
  net::Conn& conn() { return *conn_; }

 private:
  net::ConnPtr conn_;
  FrameReader reader_;
  bool skip_probes_ = true;
};

// A server session on one end of a pipe and a raw peer on the other.
struct RawPair {
  std::shared_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;

  explicit RawPair(std::optional<Config> config = std::nullopt, bool client = false,
                   Clock* clock = nullptr) {
    auto [a, b] = net::Pipe();
    auto s = client ? Client(a, config, clock) : Server(a, config, clock);
    if (!s) Fatal(s.error().message());
    session = *s;
    peer = std::make_unique<RawPeer>(b);
  }
  ~RawPair() { (void)session->Close(); }
};

// A connection whose writes wait while its gate is shut: a slow link that holds the
// session's writer and lets its queues fill.
class GateConn final : public net::Conn {
 public:
  explicit GateConn(net::ConnPtr c) : c_(std::move(c)) {}
  void Shut() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  Result<size_t> Read(MutableBytes b) override { return c_->Read(b); }
  // From now on every write fails.
  void Fail() {
    std::lock_guard<std::mutex> lock(mu_);
    failing_ = true;
  }
  // Waits while the gate is shut, up to the write deadline.
  Status Write(Bytes d) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      writes_++;
      for (;;) {
        if (open_) break;
        if (deadline_ == MonoTime{}) {
          cv_.wait(lock);
        } else if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && !open_) {
          return ErrTimeout;
        }
      }
      if (failing_) return NewError("gate: write refused");
    }
    return c_->Write(d);
  }
  // Write calls so far, those waiting at the gate included.
  int writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  Status Close() override {
    Open();
    return c_->Close();
  }
  Status CloseWrite() override { return c_->CloseWrite(); }
  Status SetReadDeadline(MonoTime t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(MonoTime t) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      deadline_ = t;
      cv_.notify_all();
    }
    return c_->SetWriteDeadline(t);
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  net::ConnPtr c_;
  std::mutex mu_;
  std::condition_variable cv_;
  MonoTime deadline_;
  bool open_ = true;
  bool failing_ = false;
  int writes_ = 0;
};

// Checks after each test that every session task has ended: a session whose tasks outlive
// its Close leaks its connection and threads.
class NoTasksLeft : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    EXPECT_TRUE(WaitTasksGone("plexon.", 10s)) << "plexon tasks still running";
  }
};

inline const bool kNoTasksLeftListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new NoTasksLeft);
  return true;
}();

inline std::string ReadAllString(net::Conn& c, size_t max = 64 << 20) {
  auto r = ReadAll(c, max);
  if (!r) return "<error: " + r.error().message() + ">";
  return *r;
}

}  // namespace testing
}  // namespace larimo::plexon
