/*
 * Runs KCP control blocks over a PacketConn. Reader tasks, one per dialled session and one per
 * listener, pass datagrams to Session::Input, while a single updater task calls Tick on every open
 * session when it is due. The control block's output only collects datagrams in pending_ under the
 * session lock; they are swapped out and written to the socket after unlocking. Read and Write
 * wait on the session's condition variable, which Input, Tick, Shut and the deadline setters
 * signal. Shut takes effect once and runs on_close_, which wakes the dialler's reader or removes
 * the session from the listener's table.
 */
#include "lib/kcp/session.h"

#include <deque>
#include <queue>
#include <unordered_map>

#include "base/random.h"
#include "base/task.h"

namespace larimo::kcp {

const Error& ErrDeadLink = *new Error(NewError("kcp: dead link"));

namespace {

const Error& ErrHalfClose = *new Error(NewError("kcp: half close not supported"));

constexpr size_t kReadBuffer = 64 * 1024;  // bytes: the largest datagram

// Cut to 32 bits, the clock wraps after about 49.7 days; Control compares times by signed
// distance, which allows for that.
uint32_t NowMs(MonoTime t) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

MonoTime Now() { return std::chrono::steady_clock::now(); }

// A deadline in the past: wakes a reader blocked on the PacketConn.
MonoTime WakeNow() { return Now() - std::chrono::seconds(1); }

}  // namespace

// Defined only here, so code elsewhere cannot make one to pass to the constructor.
struct Session::Private {};

// Flushes every session of the process on time, from one task that sleeps until the
// earliest session is due. The task ends when no session is left and starts again with
// the next one.
class Updater {
 public:
  static Updater& Get() {
    static Updater* u = new Updater;  // never destroyed: sessions may outlive statics
    return *u;
  }

  void Add(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(mu_);
    // Due at once, so the first Tick comes without delay.
    heap_.push({Now(), s});
    if (!running_) {
      running_ = true;
      Go("kcp-update", [this] { Loop(); });
    }
    // The loop may be asleep until a later session is due and must look at the top again.
    cv_.notify_one();
  }

 private:
  struct Entry {
    MonoTime due;
    // Weak, so the heap keeps no session alive; the entry of a destroyed one is dropped when its
    // time comes.
    std::weak_ptr<Session> s;
    // With std::greater this puts the earliest entry on top.
    bool operator>(const Entry& o) const { return due > o.due; }
  };

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      // The check and the flag change happen under one lock, so an Add either finds the task still
      // looping or starts a new one.
      if (heap_.empty()) {
        running_ = false;
        return;
      }
      const MonoTime due = heap_.top().due;
      if (Now() < due) {
        // Starts over after waking, since an earlier entry may have been added meanwhile.
        cv_.wait_until(lk, due);
        continue;
      }
      Entry e = heap_.top();
      heap_.pop();
      // Tick writes to the socket and may run the close hook, so other sessions must not wait on
      // mu_ for it. If `s` turns out to be the last owner, the destructor also runs before the
      // lock is taken again.
      lk.unlock();
      std::optional<MonoTime> next;
      if (auto s = e.s.lock()) next = s->Tick();
      lk.lock();
      if (next) heap_.push({*next, std::move(e.s)});
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  bool running_ = false;
};

// ---- Session ----

Session::Session(const Private&, net::PacketConnPtr pc, net::UdpAddr remote, uint32_t conv,
                 const Config& cfg)
    : pc_(std::move(pc)),
      remote_(remote),
      cfg_(cfg),
      ctl_(conv, cfg.kcp, [this](Bytes d) { pending_.emplace_back(d.begin(), d.end()); }) {
  // Control::Flush does nothing before the first Update, so without this a flush from Input or
  // Write ahead of the first Tick would send nothing.
  ctl_.Update(NowMs(Now()));
}

// Does nothing after an earlier Shut; otherwise it runs the close hook, so a session that is
// merely dropped still detaches.
Session::~Session() { Shut(ErrClosed); }

uint32_t Session::conv() const { return ctl_.conv(); }

// Called without mu_, so a slow socket does not hold up readers and writers.
void Session::SendPending(std::vector<std::vector<uint8_t>>& out) {
  // Send errors are losses like any other; the protocol resends.
  for (const auto& d : out) (void)pc_->WriteTo(d, remote_);
  out.clear();
}

void Session::Input(Bytes datagram) {
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // A bad segment ends the datagram; what came before it stands.
    (void)ctl_.Input(datagram);
    // Otherwise the acks wait for the next flush by Tick or Write.
    if (cfg_.ackNoDelay) ctl_.Flush();
    out.swap(pending_);
  }
  // New data may let a reader go on and new acks a writer; both wait on the same variable, so all
  // are woken.
  cv_.notify_all();
  SendPending(out);
}

// Gives the time of the next call, or nothing once the session is closed or dead, which takes it
// out of the updater's heap.
std::optional<MonoTime> Session::Tick() {
  std::vector<std::vector<uint8_t>> out;
  const MonoTime now = Now();
  MonoTime next;
  bool dead = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    const uint32_t ms = NowMs(now);
    ctl_.Update(ms);
    out.swap(pending_);
    dead = ctl_.Dead();
    // Unsigned subtraction gives the right wait even when the clock wraps between the two values.
    next = now + std::chrono::milliseconds(ctl_.Check(ms) - ms);
  }
  cv_.notify_all();
  SendPending(out);
  // Shut locks mu_ itself, so it has to wait until the block above has released it.
  if (dead) {
    Shut(ErrDeadLink);
    return std::nullopt;
  }
  return next;
}

// The first reason is kept and later calls return early. The hook is taken out under the lock, so
// it runs once, and is called without it, because the listener's hook takes another lock.
void Session::Shut(const Error& why) {
  std::function<void()> on_close;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = why;
    on_close.swap(on_close_);
  }
  cv_.notify_all();
  if (on_close) on_close();
}

Result<size_t> Session::Read(MutableBytes buf) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Tested before closed_, so data that arrived before the close can still be read.
    if (ctl_.Readable() > 0) return ctl_.Recv(buf);
    // Only a dead link is reported as such; any other reason, a socket error included, reads as
    // ErrClosed.
    if (closed_) return Is(closed_, ErrDeadLink) ? closed_ : ErrClosed;
    // A zero time means no deadline. The loop reads the deadline again after every wake, so a
    // change applies to a waiting Read.
    if (read_deadline_ != MonoTime{}) {
      if (Now() >= read_deadline_) return ErrTimeout;
      cv_.wait_until(lk, read_deadline_);
    } else {
      cv_.wait(lk);
    }
  }
}

Status Session::Write(Bytes data) {
  // Counts segments sent or queued without an ack: sndWnd 32 lets 64 pile up before Write blocks.
  const size_t limit = 2 * size_t(cfg_.kcp.sndWnd);
  const size_t mss = cfg_.kcp.mtu - kHeaderSize;
  std::unique_lock lk(mu_);
  // Lets an empty write pass once through the closed and deadline checks and reach Send.
  bool first = true;
  while (first || !data.empty()) {
    first = false;
    for (;;) {
      if (closed_) return Is(closed_, ErrDeadLink) ? closed_ : ErrClosed;
      if (write_deadline_ != MonoTime{} && Now() >= write_deadline_) return ErrTimeout;
      if (ctl_.WaitSnd() < limit) break;
      if (write_deadline_ != MonoTime{}) {
        cv_.wait_until(lk, write_deadline_);
      } else {
        cv_.wait(lk);
      }
    }
    // A message goes whole; a stream goes in pieces the send queue has room for.
    size_t n = data.size();
    // With a limit of 64, 60 segments waiting and mss 1376, this piece is at most 4 * 1376 = 5504
    // bytes.
    if (cfg_.kcp.stream) n = std::min(n, (limit - ctl_.WaitSnd()) * mss);
    if (auto st = ctl_.Send(data.first(n)); !st) return st;
    data = data.subspan(n);
    if (!cfg_.writeDelay) {
      ctl_.Flush();
      std::vector<std::vector<uint8_t>> out;
      out.swap(pending_);
      // Only the socket write runs unlocked; the next round checks closed_ and the deadline again.
      lk.unlock();
      SendPending(out);
      lk.lock();
    }
  }
  return {};
}

Status Session::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
  }
  // Another thread may close in between; Shut then finds closed_ set and returns.
  Shut(ErrClosed);
  return {};
}

Status Session::CloseWrite() { return ErrHalfClose; }

Status Session::SetReadDeadline(MonoTime t) {
  {
    std::lock_guard lk(mu_);
    read_deadline_ = t;
  }
  // Waiting readers must wake to see the new deadline, or they would sleep on by the old one.
  cv_.notify_all();
  return {};
}

Status Session::SetWriteDeadline(MonoTime t) {
  {
    std::lock_guard lk(mu_);
    write_deadline_ = t;
  }
  cv_.notify_all();
  return {};
}

std::string Session::LocalAddr() const { return pc_->LocalAddr().String(); }
std::string Session::RemoteAddr() const { return remote_.String(); }

// ---- Dial ----

Result<std::shared_ptr<Session>> Dial(net::PacketConnPtr pc, net::UdpAddr remote,
                                      const Config& cfg) {
  auto s = std::make_shared<Session>(Session::Private{}, pc, remote, RandUint32(), cfg);
  // Captures the connection and not the session, which would otherwise own itself through its
  // hook. The past deadline wakes a reader blocked in ReadFrom.
  s->on_close_ = [pc] { (void)pc->SetReadDeadline(WakeNow()); };
  // The reader holds the session only while handling one datagram. Once the last owner lets go,
  // the destructor's hook wakes ReadFrom, lock() fails and the task ends.
  std::weak_ptr<Session> weak = s;
  Go("kcp-read", [pc, weak, remote] {
    std::vector<uint8_t> buf(kReadBuffer);
    for (;;) {
      auto r = pc->ReadFrom(buf);
      auto s = weak.lock();
      if (!s) return;
      if (!r.ok()) {
        {
          std::lock_guard lk(s->mu_);
          if (s->closed_) return;
        }
        // A timeout on an open session is no failure, so reading goes on.
        if (Is(r.error(), ErrTimeout)) continue;
        s->Shut(r.error());
        return;
      }
      // Datagrams of any other source are not ours to read.
      if (r->second != remote) continue;
      s->Input(Bytes(buf.data(), r->first));
    }
  });
  Updater::Get().Add(s);
  return s;
}

// ---- Listener ----

struct SessionListener::State : std::enable_shared_from_this<SessionListener::State> {
  net::PacketConnPtr pc;
  Config cfg;
  std::mutex mu;  // leaf lock
  std::condition_variable cv;
  // Weak, so the table does not keep sessions alive: the backlog owns them until they are
  // accepted, then the caller does.
  std::unordered_map<net::UdpAddr, std::weak_ptr<Session>> sessions;
  std::deque<std::shared_ptr<Session>> backlog;
  Error closed;
  MonoTime accept_deadline{};

  void Run() {
    std::vector<uint8_t> buf(kReadBuffer);
    for (;;) {
      auto r = pc->ReadFrom(buf);
      if (!r.ok()) {
        std::lock_guard lk(mu);
        if (closed) return;
        if (Is(r.error(), ErrTimeout)) continue;
        closed = r.error();
        cv.notify_all();
        return;
      }
      const Bytes d(buf.data(), r->first);
      if (auto s = Find(r->second, d)) s->Input(d);
    }
  }

  // The session of `from`, made when `d` is the first valid datagram of a new address.
  std::shared_ptr<Session> Find(const net::UdpAddr& from, Bytes d) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu);
      // A known address gets its session whatever the conversation id; Control refuses segments
      // with a wrong one.
      if (auto it = sessions.find(from); it != sessions.end()) {
        if ((s = it->second.lock())) return s;
        sessions.erase(it);
      }
      // With a full backlog the datagram is dropped, and a resend from the far side can try again
      // later.
      if (closed || backlog.size() >= kAcceptBacklog) return nullptr;
      // The whole datagram must parse before a session is made for it. The first segment sets the
      // conversation id, and Run then feeds the same bytes to the new session from the start.
      SegmentReader reader(d);
      SegmentHeader h;
      Bytes payload;
      uint32_t conv = 0;
      bool any = false;
      for (;;) {
        auto more = reader.Next(h, payload);
        if (!more.ok()) return nullptr;
        if (!*more) break;
        if (!any) conv = h.conv;
        any = true;
      }
      if (!any) return nullptr;
      s = std::make_shared<Session>(Session::Private{}, pc, from, conv, cfg);
      std::weak_ptr<State> self = weak_from_this();
      std::weak_ptr<Session> ws = s;
      // Both captures are weak: the session neither keeps the listener's state alive nor owns
      // itself.
      s->on_close_ = [self, from, ws] {
        auto st = self.lock();
        if (!st) return;
        std::lock_guard lk(st->mu);
        auto it = st->sessions.find(from);
        // By now the address may belong to a newer session, so the entry goes only if it is this
        // one. Comparing owners still works while the session is being destroyed, when lock()
        // would give null.
        if (it != st->sessions.end() && !it->second.owner_before(ws) &&
            !ws.owner_before(it->second)) {
          st->sessions.erase(it);
        }
      };
      sessions[from] = s;
      backlog.push_back(s);
    }
    cv.notify_all();
    Updater::Get().Add(s);
    return s;
  }
};

Result<std::shared_ptr<SessionListener>> Listen(net::PacketConnPtr pc, const Config& cfg) {
  auto st = std::make_shared<SessionListener::State>();
  st->pc = std::move(pc);
  st->cfg = cfg;
  // The task shares ownership of the state, which therefore lasts until Run returns.
  Go("kcp-read", [st] { st->Run(); });
  return std::make_shared<SessionListener>(st);
}

SessionListener::~SessionListener() { (void)Close(); }

Result<std::shared_ptr<Session>> SessionListener::AcceptSession() {
  std::unique_lock lk(st_->mu);
  for (;;) {
    // Looked at before `closed`, so sessions queued before a socket error can still be accepted;
    // Close empties the backlog itself.
    if (!st_->backlog.empty()) {
      auto s = std::move(st_->backlog.front());
      st_->backlog.pop_front();
      return s;
    }
    if (st_->closed) return ErrClosed;
    const MonoTime d = st_->accept_deadline;
    if (d != MonoTime{}) {
      if (Now() >= d) return ErrTimeout;
      st_->cv.wait_until(lk, d);
    } else {
      st_->cv.wait(lk);
    }
  }
}

Result<net::ConnPtr> SessionListener::Accept() {
  LARIMO_ASSIGN_OR_RETURN(auto s, AcceptSession());
  return net::ConnPtr(std::move(s));
}

void SessionListener::SetAcceptDeadline(MonoTime t) {
  {
    std::lock_guard lk(st_->mu);
    st_->accept_deadline = t;
  }
  st_->cv.notify_all();
}

Status SessionListener::Close() {
  std::deque<std::shared_ptr<Session>> pending;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return ErrClosed;
    // Set before the read deadline below, so that Run, woken by the timeout, finds it and ends
    // instead of reading on.
    st_->closed = ErrClosed;
    pending.swap(st_->backlog);
  }
  st_->cv.notify_all();
  // Done after unlocking, because each session's close hook locks the same mutex.
  for (auto& s : pending) (void)s->Close();
  (void)st_->pc->SetReadDeadline(WakeNow());
  return {};
}

std::string SessionListener::Addr() const { return st_->pc->LocalAddr().String(); }

}  // namespace larimo::kcp
