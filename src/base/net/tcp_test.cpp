#include "base/net/tcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/net/addr.h"
#include "base/signal.h"

namespace larimo::net {
namespace {

TEST(Tcp, CloseWakesBlockedAcceptInAnotherThread) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  Error err;
  std::thread t([&] { err = (*ln)->Accept().error(); });
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE((*ln)->Close().ok());
  t.join();
  EXPECT_TRUE(Is(err, ErrClosed)) << err.message();
  EXPECT_TRUE(Is((*ln)->Accept().error(), ErrClosed));
  // The port is free again once closed.
  auto again = ListenTCP(JoinHostPort("127.0.0.1", (*ln)->Port()));
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST(Tcp, ListenOnEveryAddressAcceptsIPv4AndLocalhostDials) {
  auto ln = ListenTCP(":0");
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  ASSERT_NE((*ln)->Port(), 0);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::thread t([&] {
      auto c = (*ln)->Accept();
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE((*c)->Write("hi").ok());
    });
    auto c = DialTCP(JoinHostPort(host, (*ln)->Port()), 5s);
    ASSERT_TRUE(c.ok()) << c.error().message();
    uint8_t buf[2];
    ASSERT_TRUE(ReadFull(**c, buf).ok());
    EXPECT_EQ(AsText(buf), "hi");
    t.join();
  }
}

TEST(Tcp, AddressesAreIpPort) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  EXPECT_EQ((*ln)->Addr(), JoinHostPort("127.0.0.1", (*ln)->Port()));
  std::thread t([&] { (void)(*ln)->Accept(); });
  auto c = DialTCP((*ln)->Addr(), 5s);
  t.join();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->RemoteAddr(), (*ln)->Addr());
  EXPECT_EQ((*c)->LocalAddr().rfind("127.0.0.1:", 0), 0u);
}

// Both ends agree on who is who, also when a dual-stack listener sees an IPv4 peer.
TEST(Tcp, AcceptedAndDialledEndsNameEachOther) {
  for (std::string listen : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(listen);
    auto ln = ListenTCP(listen);
    ASSERT_TRUE(ln.ok());
    Result<ConnPtr> server = NewError("not accepted");
    std::thread t([&] { server = (*ln)->Accept(); });
    auto c = DialTCP(JoinHostPort("127.0.0.1", (*ln)->Port()), 5s);
    t.join();
    ASSERT_TRUE(c.ok() && server.ok());
    EXPECT_EQ((*server)->RemoteAddr(), (*c)->LocalAddr());
    EXPECT_EQ((*server)->LocalAddr(), (*c)->RemoteAddr());
    EXPECT_EQ((*c)->RemoteAddr(), JoinHostPort("127.0.0.1", (*ln)->Port()));
  }
}

TEST(Tcp, DialErrors) {
  // A port nobody listens on: take a free one and release it.
  uint16_t port;
  {
    auto ln = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    port = (*ln)->Port();
  }
  auto refused = DialTCP(JoinHostPort("127.0.0.1", port), 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(DialTCP("127.0.0.1", 1s).ok());
  auto unknown = DialTCP("no-such-host.invalid:80", 5s);
  EXPECT_FALSE(unknown.ok());
}

TEST(Tcp, NameResolutionRunsUnderTheDialDeadline) {
  // A nanosecond is gone before the name can be looked up: the dial fails on the lookup.
  auto r = DialTCP("localhost:1", 1ns);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().message();
  EXPECT_NE(r.error().message().find("lookup localhost"), std::string::npos) << r.error().message();
}

TEST(Tcp, DialsIPv6Loopback) {
  auto ln = ListenTCP(":0");
  ASSERT_TRUE(ln.ok());
  if (!ListenTCP("[::1]:0").ok()) GTEST_SKIP() << "no IPv6 loopback";
  std::thread t([&] { (void)(*ln)->Accept(); });
  auto c = DialTCP(JoinHostPort("::1", (*ln)->Port()), 5s);
  t.join();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->RemoteAddr(), JoinHostPort("::1", (*ln)->Port()));
}

TEST(Tcp, ListenOnBusyPortFails) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto second = ListenTCP((*ln)->Addr());
  EXPECT_FALSE(second.ok());
}

TEST(Tcp, FdIsReleasedByClose) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::thread t([&] { (void)(*ln)->Accept(); });
  auto c = DialTCP((*ln)->Addr(), 5s);
  t.join();
  ASSERT_TRUE(c.ok());
  auto* tcp = dynamic_cast<TcpConn*>(c->get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_GE(tcp->Fd(), 0);
  EXPECT_TRUE(tcp->SetKeepAlive(30s).ok());
  ASSERT_TRUE(tcp->Close().ok());
  EXPECT_EQ(tcp->Fd(), -1);
  EXPECT_TRUE(Is(tcp->SetReadDeadline(MonoTime{}).error(), ErrClosed));
}

TEST(Tcp, RaiseOpenFileLimit) { EXPECT_TRUE(RaiseOpenFileLimit().ok()); }

// ---- waking blocked calls ----

std::pair<ConnPtr, ConnPtr> Connected() {
  auto ln = ListenTCP("127.0.0.1:0");
  if (!ln) Fatal(ln.error().message());
  Result<ConnPtr> server = NewError("not accepted");
  std::thread t([&] { server = (*ln)->Accept(); });
  auto client = DialTCP((*ln)->Addr(), 5s);
  t.join();
  if (!client || !server) Fatal("tcp pair");
  return {*client, *server};
}

// The longest a test waits for a thread to get somewhere.
constexpr auto kReachLimit = 10s;

// Tells whether a thread of this process sleeps in ppoll, that is blocked in a wait and not
// spinning through one. Its /proc files stay open, so that it can look while descriptors
// have run out.
class TaskProbe {
 public:
  explicit TaskProbe(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    syscall_ = ::open((task + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
    stat_ = ::open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~TaskProbe() {
    if (syscall_ >= 0) ::close(syscall_);
    if (stat_ >= 0) ::close(stat_);
  }
  TaskProbe(const TaskProbe&) = delete;
  TaskProbe& operator=(const TaskProbe&) = delete;

  bool SleepsInPoll() const {
    const std::string nr = Text(syscall_), stat = Text(stat_);
    const size_t paren = stat.rfind(") ");
    return nr.starts_with(std::to_string(SYS_ppoll) + " ") && paren != std::string::npos &&
           paren + 2 < stat.size() && stat[paren + 2] == 'S';
  }

 private:
  static std::string Text(int fd) {
    char buf[512];
    ssize_t n = fd < 0 ? -1 : ::pread(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  int syscall_ = -1;
  int stat_ = -1;
};

// Waits until the probed thread sleeps in ppoll, `limit` at most.
bool ReachesSleep(const TaskProbe& probe, Duration limit = kReachLimit) {
  MonoTime end = DeadlineIn(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (probe.SleepsInPoll()) return true;
    std::this_thread::yield();
  }
  return false;
}

// A call on a new thread, which has never waited before; it starts once `gate` is set.
class Blocked {
 public:
  explicit Blocked(std::function<Status()> call, const Signal* gate = nullptr)
      : t_([this, call, gate] {
          tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
          started_.Set();
          if (gate != nullptr) gate->Wait();
          result_ = call();
          done_.Set();
        }) {
    started_.Wait();
    probe_ = std::make_unique<TaskProbe>(tid_.load());
  }
  ~Blocked() {
    if (t_.joinable()) t_.join();
  }
  const TaskProbe& probe() const { return *probe_; }
  // The call's result once it has returned, within `limit`; "still blocked" otherwise.
  Status Outcome(Duration limit = kReachLimit) {
    if (!done_.WaitFor(limit)) return NewError("still blocked");
    t_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  Status result_;
  Signal started_;
  Signal done_;
  std::unique_ptr<TaskProbe> probe_;
  std::thread t_;
};

// The error of a call that is to fail; a call that succeeded gives an error saying so.
Error Failure(const Status& st) { return st.ok() ? NewError("succeeded") : st.error(); }

Status ReadOne(Conn& c) {
  uint8_t b[1];
  auto r = c.Read(b);
  return r ? Ok() : Status(r.error());
}

Status WriteUntilBlocked(Conn& c) {
  std::vector<uint8_t> big(64 << 20);
  return c.Write(big);
}

struct WakeCase {
  const char* name;
  std::function<void(Conn&)> act;
  const Error& want;
};

// A thread's first wait already hears Close and deadline changes, for a reader and a writer.
TEST(TcpWake, ReachesAThreadBlockedForTheFirstTime) {
  // Built here: the errors are not there yet while globals are made.
  const WakeCase wakes[] = {
      {"Close", [](Conn& c) { ASSERT_TRUE(c.Close().ok()); }, ErrClosed},
      {"PassedDeadline", [](Conn& c) { ASSERT_TRUE(c.SetDeadline(DeadlineIn(-1s)).ok()); },
       ErrTimeout},
      {"NearDeadline", [](Conn& c) { ASSERT_TRUE(c.SetDeadline(DeadlineIn(20ms)).ok()); },
       ErrTimeout},
  };
  for (const WakeCase& w : wakes) {
    for (bool write : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (write ? " write" : " read"));
      auto [a, b] = Connected();
      Blocked call([&, a = a] { return write ? WriteUntilBlocked(*a) : ReadOne(*a); });
      ASSERT_TRUE(ReachesSleep(call.probe()));
      w.act(*a);
      Status st = call.Outcome();
      EXPECT_TRUE(Is(Failure(st), w.want)) << Failure(st).message();
    }
  }
}

// A deadline that passes before the thread's first wait: the wait ends without ever
// needing a wake.
TEST(TcpWake, DeadlineExpiresInAFirstWait) {
  auto [a, b] = Connected();
  ASSERT_TRUE(a->SetReadDeadline(DeadlineIn(30ms)).ok());
  MonoTime start = std::chrono::steady_clock::now();
  Blocked call([a = a] { return ReadOne(*a); });
  Status st = call.Outcome();
  EXPECT_TRUE(Is(Failure(st), ErrTimeout)) << Failure(st).message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
}

// A deadline change wakes only its own direction; Close wakes every waiter, several
// readers at once included.
TEST(TcpWake, DeadlineWakesItsDirectionAndCloseWakesAll) {
  auto [a, b] = Connected();
  Blocked writer([a = a] { return WriteUntilBlocked(*a); });
  Blocked reader1([a = a] { return ReadOne(*a); });
  Blocked reader2([a = a] { return ReadOne(*a); });
  ASSERT_TRUE(ReachesSleep(writer.probe()));
  ASSERT_TRUE(ReachesSleep(reader1.probe()));
  ASSERT_TRUE(ReachesSleep(reader2.probe()));
  ASSERT_TRUE(a->SetReadDeadline(DeadlineIn(-1s)).ok());
  Status r1 = reader1.Outcome(), r2 = reader2.Outcome();
  EXPECT_TRUE(Is(Failure(r1), ErrTimeout)) << Failure(r1).message();
  EXPECT_TRUE(Is(Failure(r2), ErrTimeout)) << Failure(r2).message();
  // The writer was not disturbed: it still sleeps in its wait.
  EXPECT_TRUE(ReachesSleep(writer.probe()));
  ASSERT_TRUE(a->SetReadDeadline(MonoTime{}).ok());
  Blocked reader3([a = a] { return ReadOne(*a); });
  ASSERT_TRUE(ReachesSleep(reader3.probe()));
  ASSERT_TRUE(a->Close().ok());
  Status w = writer.Outcome(), r3 = reader3.Outcome();
  EXPECT_TRUE(Is(Failure(w), ErrClosed)) << Failure(w).message();
  EXPECT_TRUE(Is(Failure(r3), ErrClosed)) << Failure(r3).message();
}

// A wake that did not end the call (a later deadline) is used up: the same thread then
// sleeps again, on this connection and on the next one, instead of spinning.
TEST(TcpWake, AWakeIsUsedUpBeforeTheThreadWaitsAgain) {
  auto [a, b] = Connected();
  auto [c, d] = Connected();
  std::atomic<int> phase{0};
  Blocked call([&, a = a, c = c]() -> Status {
    LARIMO_RETURN_IF_ERROR(ReadOne(*a));
    phase.store(1);
    return ReadOne(*c);
  });
  ASSERT_TRUE(ReachesSleep(call.probe()));
  ASSERT_TRUE(a->SetReadDeadline(DeadlineIn(1h)).ok());
  ASSERT_TRUE(a->SetReadDeadline(DeadlineIn(2h)).ok());
  ASSERT_TRUE(ReachesSleep(call.probe()));
  EXPECT_EQ(phase.load(), 0);
  ASSERT_TRUE(b->Write("x").ok());
  MonoTime end = DeadlineIn(kReachLimit);
  while (phase.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_EQ(phase.load(), 1);
  ASSERT_TRUE(ReachesSleep(call.probe()));
  ASSERT_TRUE(d->Write("y").ok());
  EXPECT_TRUE(call.Outcome().ok());
}

// When descriptors have run out a thread cannot get its wake eventfd; its wait still ends
// on Close, on a deadline set later, and on data.
TEST(TcpWake, AThreadWithoutWakeDescriptorStillHearsEverything) {
  const std::function<void(Conn&, Conn&)> acts[] = {
      [](Conn& a, Conn&) { ASSERT_TRUE(a.Close().ok()); },
      [](Conn& a, Conn&) { ASSERT_TRUE(a.SetReadDeadline(DeadlineIn(20ms)).ok()); },
      [](Conn&, Conn& b) { ASSERT_TRUE(b.Write("x").ok()); },
  };
  const Error* wants[] = {&ErrClosed, &ErrTimeout, nullptr};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto [a, b] = Connected();
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    size_t open_now = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                    std::filesystem::directory_iterator{});
    rlimit low = old;
    low.rlim_cur = open_now + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::atomic<bool> wakeless{false};
    Signal go;
    Blocked call(
        [&, a = a] {
          int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          wakeless.store(probe < 0);
          if (probe >= 0) ::close(probe);
          return ReadOne(*a);
        },
        &go);
    std::vector<int> spare;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spare.push_back(fd);
    go.Set();
    bool slept = ReachesSleep(call.probe());
    acts[i](*a, *b);
    Status st = call.Outcome();
    for (int fd : spare) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_TRUE(wakeless.load());
    EXPECT_TRUE(slept);
    if (wants[i] == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      EXPECT_TRUE(Is(Failure(st), *wants[i])) << Failure(st).message();
    }
  }
}

// ---- read-ahead ----

// Bytes that differ from their neighbours and repeat at no power of two, so that a byte
// served twice, skipped or out of place shows.
std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 23);
  }
  return out;
}

int FdOf(const ConnPtr& c) { return dynamic_cast<TcpConn&>(*c).Fd(); }

// Waits until the socket of `c` holds `n` unread bytes (and, with `eof`, the peer's end).
bool SocketHolds(const ConnPtr& c, int n, bool eof = false) {
  MonoTime end = DeadlineIn(kReachLimit);
  while (std::chrono::steady_clock::now() < end) {
    int queued = -1;
    if (::ioctl(FdOf(c), FIONREAD, &queued) != 0) return false;
    pollfd p{FdOf(c), POLLRDHUP, 0};
    bool ended = ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0;
    if (queued == n && ended == eof) return true;
    std::this_thread::yield();
  }
  return false;
}

// Reads whatever size sequence (repeated) give every byte once and in order: small reads
// served from the read-ahead buffer, large ones from the socket, and the switches between.
TEST(TcpReadAhead, ReadSizeSequencesGiveTheStreamInOrder) {
  const std::string want = Pattern(100 << 10);
  const std::vector<std::vector<size_t>> sequences = {
      {1},
      {7},
      {33},
      {4095},
      {4096},
      {5000},
      {65536},
      {1, 4095, 7, 5000, 33, 65536, 4096, 2},
      {4097, 1, 4095, 3},
      {2, 65536},
  };
  for (const auto& seq : sequences) {
    SCOPED_TRACE(::testing::PrintToString(seq));
    auto [a, b] = Connected();
    ASSERT_TRUE(a->SetReadDeadline(DeadlineIn(kReachLimit)).ok());
    std::thread writer([b = b, &want] {
      EXPECT_TRUE(b->Write(want).ok());
      EXPECT_TRUE(b->CloseWrite().ok());
    });
    std::string got;
    std::vector<uint8_t> buf(65536);
    Error end;
    for (size_t i = 0; got.size() <= want.size(); i++) {
      const size_t size = seq[i % seq.size()];
      auto n = a->Read(MutableBytes(buf.data(), size));
      if (!n) {
        end = n.error();
        break;
      }
      if (*n == 0 || *n > size) {
        ADD_FAILURE() << *n << " bytes for a read of " << size;
        break;
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    writer.join();
    EXPECT_TRUE(Is(end, ErrEOF)) << end.message();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "bytes differ";
  }
}

// A large read after a small one gives the buffered bytes alone first (bytes that came in
// since follow in the next read), whether the large read is one byte or many past the
// buffer's size.
TEST(TcpReadAhead, LargeReadGivesBufferedBytesFirst) {
  for (size_t large : {size_t{4096}, size_t{65536}}) {
    SCOPED_TRACE(large);
    auto [a, b] = Connected();
    ASSERT_TRUE(a->SetReadDeadline(DeadlineIn(kReachLimit)).ok());
    const std::string first = Pattern(3000, 2), second = Pattern(2000, 3);
    ASSERT_TRUE(b->Write(first).ok());
    ASSERT_TRUE(SocketHolds(a, 3000));
    uint8_t one[1];
    ASSERT_EQ(a->Read(one).value_or(0), 1u);
    EXPECT_EQ(one[0], static_cast<uint8_t>(first[0]));
    ASSERT_TRUE(b->Write(second).ok());
    ASSERT_TRUE(SocketHolds(a, 2000));
    std::vector<uint8_t> buf(large);
    auto n = a->Read(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), first.substr(1));
    n = a->Read(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), second);
  }
}

Error Failure(const Result<size_t>& r) { return r.ok() ? NewError("succeeded") : r.error(); }

std::string AsString(const std::vector<uint8_t>& buf, size_t n) {
  return std::string(reinterpret_cast<const char*>(buf.data()), n);
}

// ReadReady gives buffered bytes without waiting, small or large, 0 when neither the buffer
// nor the socket has any, and the end only after every byte.
TEST(TcpReadAhead, ReadReadyServesTheBufferFirst) {
  auto [a, b] = Connected();
  ASSERT_TRUE(a->SetReadDeadline(DeadlineIn(kReachLimit)).ok());
  auto& tcp = dynamic_cast<TcpConn&>(*a);
  std::vector<uint8_t> small(10), large(65536);
  EXPECT_EQ(tcp.ReadReady(small).value_or(99), 0u);
  EXPECT_EQ(tcp.ReadReady(large).value_or(99), 0u);
  const std::string data = Pattern(3000, 4);
  ASSERT_TRUE(b->Write(data).ok());
  ASSERT_TRUE(SocketHolds(a, 3000));
  uint8_t one[1];
  ASSERT_EQ(a->Read(one).value_or(0), 1u);
  ASSERT_TRUE(SocketHolds(a, 0));  // all of it is in the buffer now
  auto n = tcp.ReadReady(small);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(AsString(small, *n), data.substr(1, 10));
  n = tcp.ReadReady(large);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(AsString(large, *n), data.substr(11));
  EXPECT_EQ(tcp.ReadReady(small).value_or(99), 0u);
  EXPECT_EQ(tcp.ReadReady(large).value_or(99), 0u);
  // A small ReadReady fills the buffer itself; the end comes after what it holds.
  ASSERT_TRUE(b->Write("hello").ok());
  ASSERT_TRUE(b->CloseWrite().ok());
  ASSERT_TRUE(SocketHolds(a, 5, true));
  std::vector<uint8_t> two(2);
  n = tcp.ReadReady(two);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(AsString(two, *n), "he");
  n = tcp.ReadReady(large);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(AsString(large, *n), "llo");
  EXPECT_TRUE(Is(Failure(tcp.ReadReady(small)), ErrEOF));
  EXPECT_TRUE(Is(Failure(a->Read(small)), ErrEOF));
}

// The peer's end is reported after every buffered byte, to small and to large reads.
TEST(TcpReadAhead, EndComesAfterBufferedBytes) {
  for (size_t second : {size_t{1}, size_t{65536}}) {
    SCOPED_TRACE(second);
    auto [a, b] = Connected();
    ASSERT_TRUE(a->SetReadDeadline(DeadlineIn(kReachLimit)).ok());
    ASSERT_TRUE(b->Write("0123456789").ok());
    ASSERT_TRUE(b->CloseWrite().ok());
    ASSERT_TRUE(SocketHolds(a, 10, true));
    std::vector<uint8_t> buf(second);
    uint8_t one[1];
    ASSERT_EQ(a->Read(one).value_or(0), 1u);
    std::string got(1, static_cast<char>(one[0]));
    Error end;
    while (got.size() <= 10) {
      auto n = a->Read(buf);
      if (!n) {
        end = n.error();
        break;
      }
      got += AsString(buf, *n);
    }
    EXPECT_EQ(got, "0123456789");
    EXPECT_TRUE(Is(end, ErrEOF)) << end.message();
  }
}

// A small read that has used up the buffer blocks again, and Close from another thread
// wakes it; a read after Close fails even with bytes still buffered.
TEST(TcpReadAhead, CloseWakesASmallReadAndEndsBufferedReading) {
  auto [a, b] = Connected();
  ASSERT_TRUE(a->SetReadDeadline(DeadlineIn(kReachLimit)).ok());
  ASSERT_TRUE(b->Write("xy").ok());
  ASSERT_TRUE(SocketHolds(a, 2));
  uint8_t one[1];
  ASSERT_EQ(a->Read(one).value_or(0), 1u);
  ASSERT_EQ(a->Read(one).value_or(0), 1u);
  EXPECT_EQ(one[0], 'y');
  Blocked call([a = a] { return ReadOne(*a); });
  ASSERT_TRUE(ReachesSleep(call.probe()));
  ASSERT_TRUE(a->Close().ok());
  Status st = call.Outcome();
  EXPECT_TRUE(Is(Failure(st), ErrClosed)) << Failure(st).message();

  auto [c, d] = Connected();
  ASSERT_TRUE(c->SetReadDeadline(DeadlineIn(kReachLimit)).ok());
  ASSERT_TRUE(d->Write("abc").ok());
  ASSERT_TRUE(SocketHolds(c, 3));
  ASSERT_EQ(c->Read(one).value_or(0), 1u);
  ASSERT_TRUE(c->Close().ok());
  EXPECT_TRUE(Is(Failure(ReadOne(*c)), ErrClosed));
  EXPECT_TRUE(Is(Failure(dynamic_cast<TcpConn&>(*c).ReadReady(one)), ErrClosed));
}

// ---- deferred accept ----

// Long enough that a silent client is not handed over while the test runs.
constexpr auto kTestDeferAccept = 30s;

// With deferral a client that speaks is accepted with its bytes there to read, and one that
// connected earlier but says nothing is not handed to Accept before it.
TEST(TcpDeferAccept, AcceptWaitsForFirstBytes) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  ASSERT_TRUE((*ln)->SetDeferAccept(kTestDeferAccept).ok());
  auto silent = DialTCP((*ln)->Addr(), 5s);
  ASSERT_TRUE(silent.ok()) << silent.error().message();
  auto speaker = DialTCP((*ln)->Addr(), 5s);
  ASSERT_TRUE(speaker.ok()) << speaker.error().message();
  ASSERT_TRUE((*speaker)->Write("hello").ok());
  auto first = (*ln)->Accept();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ((*first)->RemoteAddr(), (*speaker)->LocalAddr());
  std::vector<uint8_t> buf(16);
  auto n = dynamic_cast<TcpConn&>(**first).ReadReady(buf);  // there without waiting
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(AsString(buf, *n), "hello");
  // Once the silent one speaks it is accepted too.
  ASSERT_TRUE((*silent)->Write("late").ok());
  auto second = (*ln)->Accept();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ((*second)->RemoteAddr(), (*silent)->LocalAddr());
  ASSERT_TRUE((*second)->SetReadDeadline(DeadlineIn(kReachLimit)).ok());
  uint8_t four[4];
  ASSERT_TRUE(ReadFull(**second, four).ok());
  EXPECT_EQ(AsText(four), "late");
  // A closed listener takes no option.
  ASSERT_TRUE((*ln)->Close().ok());
  EXPECT_FALSE((*ln)->SetDeferAccept(kTestDeferAccept).ok());
}

}  // namespace
}  // namespace larimo::net
