// The Conn contract, checked the same way on every kind of connection.
#include "base/net/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "base/net/tls.h"
#include "testing/certs/net_certs.h"

namespace larimo::net {
namespace {

using ConnPair = std::pair<ConnPtr, ConnPtr>;

// Makes a connected loopback pair. Port 0 lets the system pick a free port, which the dial then
// learns from Addr(). Accept runs in its own thread, and the join comes before `server` is read,
// so the two threads never touch it at once.
ConnPair TcpPair() {
  auto ln = ListenTCP("127.0.0.1:0");
  if (!ln) Fatal(ln.error().message());
  ConnPtr server;
  std::thread t([&] {
    auto c = (*ln)->Accept();
    if (!c) Fatal(c.error().message());
    server = *c;
  });
  auto client = DialTCP((*ln)->Addr(), 5s);
  t.join();
  if (!client) Fatal(client.error().message());
  (void)(*ln)->Close();
  return {*client, server};
}

// Gives stream connections built from existing descriptors, with no listener or dial involved.
ConnPair SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) Fatal("socketpair");
  auto a = NewConnFromFd(fds[0]);
  auto b = NewConnFromFd(fds[1]);
  if (!a || !b) Fatal("NewConnFromFd");
  return {*a, *b};
}

// TLS over `raw`: the first end is the client.
ConnPair TlsPair(ConnPair raw) {
  TlsConfig server_cfg;
  server_cfg.cert_file = TestCerts().good.server_cert;
  server_cfg.key_file = TestCerts().good.server_key;
  TlsConfig client_cfg;
  client_cfg.ca_file = TestCerts().good.ca_cert;
  client_cfg.server_name = "localhost";
  Result<ConnPtr> server = NewError("not run");
  // Each side of a handshake waits for the other's messages, so the two must run at the same time:
  // the server in this thread, the client in the caller's. Run one after the other, the first
  // would block.
  std::thread t([&] { server = TlsServer(raw.second, server_cfg); });
  auto client = TlsClient(raw.first, client_cfg);
  t.join();
  if (!client || !server) Fatal("tls handshake failed");
  return {*client, *server};
}

// One way to make a connected pair. The name labels the test instances and also selects the
// stricter check in the ReadReady test.
struct Kind {
  const char* name;
  std::function<ConnPair()> make;
};
// GoogleTest finds this by argument lookup and prints the name in place of the struct's raw bytes.
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

// The entries hold only functions, so no socket is opened and no certificate is read until a
// test's SetUp calls make.
const Kind kKinds[] = {
    {"Pipe", [] { return Pipe(); }},
    {"Tcp", TcpPair},
    {"SocketPair", SocketPair},
    {"TlsOverTcp", [] { return TlsPair(TcpPair()); }},
    {"TlsOverPipe", [] { return TlsPair(Pipe()); }},
};

// Gives each test a fresh connected pair, once for every entry of kKinds. TearDown drops the Close
// errors because several tests have closed an end already.
class ConnTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { std::tie(a_, b_) = GetParam().make(); }
  void TearDown() override {
    (void)a_->Close();
    (void)b_->Close();
  }
  ConnPtr a_, b_;
};

// Bytes that no connection buffers in full, so a Write of them blocks while nobody reads.
constexpr size_t kBlockingWrite = 16 << 20;

MonoTime Now() { return std::chrono::steady_clock::now(); }

TEST_P(ConnTest, EchoesBothWays) {
  ASSERT_TRUE(a_->Write("hello").ok());
  uint8_t buf[5];
  // ReadFull is used because a stream may deliver the five bytes in several reads.
  ASSERT_TRUE(ReadFull(*b_, buf).ok());
  EXPECT_EQ(AsText(buf), "hello");
  ASSERT_TRUE(b_->Write("world").ok());
  ASSERT_TRUE(ReadFull(*a_, buf).ok());
  EXPECT_EQ(AsText(buf), "world");
  EXPECT_FALSE(a_->LocalAddr().empty());
  EXPECT_FALSE(a_->RemoteAddr().empty());
}

// ReadReady never waits: it takes what has arrived, and nothing from a connection that
// cannot tell without waiting.
TEST_P(ConnTest, ReadReadyTakesOnlyWhatHasArrived) {
  uint8_t buf[8];
  auto none = a_->ReadReady(buf);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, 0u);
  ASSERT_TRUE(b_->Write("abc").ok());
  // The blocking read of one byte proves that the write has arrived before ReadReady is asked for
  // the remaining "bc".
  ASSERT_TRUE(ReadFull(*a_, MutableBytes(buf, 1)).ok());
  auto rest = a_->ReadReady(buf);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  const std::string got(AsText(Bytes(buf, *rest)));
  const std::string kind = GetParam().name;
  if (kind == "Tcp" || kind == "SocketPair") {
    EXPECT_EQ(got, "bc");
  } else {
    EXPECT_TRUE(got.empty() || got == "bc") << got;
  }
  // A connection that could not tell still holds "bc", so it is read here; otherwise the last
  // check would not start from an empty stream.
  if (got.empty()) {
    ASSERT_TRUE(ReadFull(*a_, MutableBytes(buf, 2)).ok());
  }
  auto after = a_->ReadReady(buf);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(*after, 0u);
}

TEST_P(ConnTest, ReadDeadlineFires) {
  MonoTime start = Now();
  ASSERT_TRUE(a_->SetReadDeadline(DeadlineIn(50ms)).ok());
  uint8_t buf[8];
  auto r = a_->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message(), "i/o timeout");
  // The deadline is 50 ms away; 5 ms of slack allows for coarse timers.
  EXPECT_GE(Now() - start, 45ms);
  // The time-out is not an end: clearing the deadline lets the next read succeed.
  ASSERT_TRUE(a_->SetReadDeadline(MonoTime{}).ok());
  ASSERT_TRUE(b_->Write("x").ok());
  auto n = a_->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
}

// The deadline is checked ahead of the data: a byte that could be read must not hide a time-out
// that has already passed.
TEST_P(ConnTest, PassedDeadlineFailsAtOnceEvenWithDataWaiting) {
  ASSERT_TRUE(b_->Write("x").ok());
  ASSERT_TRUE(a_->SetReadDeadline(Now() - 1s).ok());
  uint8_t buf[1];
  auto r = a_->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
}

// The read starts with no deadline, so the setter itself must wake it or make it look again. `err`
// belongs to the reader thread until the join.
TEST_P(ConnTest, DeadlineSetLaterReachesBlockedRead) {
  Error err;
  std::thread reader([&] {
    uint8_t buf[8];
    auto r = a_->Read(buf);
    if (!r) err = r.error();
  });
  std::this_thread::sleep_for(30ms);  // let the reader block without a deadline
  MonoTime start = Now();
  ASSERT_TRUE(a_->SetReadDeadline(DeadlineIn(20ms)).ok());
  reader.join();
  EXPECT_TRUE(Is(err, ErrTimeout)) << err.message();
  // Far above the 20 ms deadline, so that a busy machine still passes.
  EXPECT_LT(Now() - start, 3s);
}

TEST_P(ConnTest, DeadlineInThePastWakesBlockedRead) {
  Error err;
  std::thread reader([&] {
    uint8_t buf[8];
    auto r = a_->Read(buf);
    if (!r) err = r.error();
  });
  std::this_thread::sleep_for(30ms);
  // SetDeadline covers both directions, and the current time counts as already passed, so the
  // blocked read has to return without further waiting.
  ASSERT_TRUE(a_->SetDeadline(Now()).ok());
  reader.join();
  EXPECT_TRUE(Is(err, ErrTimeout)) << err.message();
}

TEST_P(ConnTest, WriteDeadlineFiresWhenPeerDoesNotRead) {
  // 16 MiB with nobody reading on b_: the write fills whatever buffering there is, then blocks
  // until the deadline ends it.
  std::vector<uint8_t> big(kBlockingWrite);
  ASSERT_TRUE(a_->SetWriteDeadline(DeadlineIn(100ms)).ok());
  auto st = a_->Write(big);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrTimeout)) << st.error().message();
}

// Closing one's own end must give ErrClosed, not ErrEOF, which is kept for the peer ending the
// stream.
TEST_P(ConnTest, CloseWakesBlockedReadInAnotherThread) {
  Error err;
  std::thread reader([&] {
    uint8_t buf[8];
    auto r = a_->Read(buf);
    if (!r) err = r.error();
  });
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(a_->Close().ok());
  reader.join();
  EXPECT_TRUE(Is(err, ErrClosed)) << err.message();
  // Closed for good: every later call says so.
  uint8_t buf[1];
  EXPECT_TRUE(Is(a_->Read(buf).error(), ErrClosed));
  EXPECT_TRUE(Is(a_->Write("x").error(), ErrClosed));
  EXPECT_TRUE(Is(a_->Close().error(), ErrClosed));
}

TEST_P(ConnTest, CloseWakesBlockedWrite) {
  Error err;
  std::thread writer([&] {
    std::vector<uint8_t> big(kBlockingWrite);
    auto st = a_->Write(big);
    err = st.error();
  });
  // Gives the writer time to fill the buffers and block, so that Close meets a write in progress.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(a_->Close().ok());
  writer.join();
  EXPECT_TRUE(Is(err, ErrClosed)) << err.message();
}

TEST_P(ConnTest, EndOfStreamIsToldApartFromUnexpectedEnd) {
  ASSERT_TRUE(b_->Write("abc").ok());
  ASSERT_TRUE(b_->CloseWrite().ok());
  uint8_t buf[5];
  // Three bytes arrive for a buffer of five, so ReadFull has a partial record when the stream
  // ends.
  auto st = ReadFull(*a_, buf);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrUnexpectedEOF)) << st.error().message();
  // Nothing is left now, so the same end reads as a clean ErrEOF; this also shows that EOF is
  // reported again on later reads.
  st = ReadFull(*a_, buf);
  EXPECT_TRUE(Is(st.error(), ErrEOF)) << st.error().message();
  // After CloseWrite the other direction still carries bytes.
  ASSERT_TRUE(a_->Write("back").ok());
  uint8_t back[4];
  ASSERT_TRUE(ReadFull(*b_, back).ok());
  EXPECT_EQ(AsText(back), "back");
}

// Close must not discard bytes already written: the peer gets all of "tail" first and sees the end
// only on the next read.
TEST_P(ConnTest, PeerCloseReadsAsEOFAfterBufferedBytes) {
  ASSERT_TRUE(b_->Write("tail").ok());
  ASSERT_TRUE(b_->Close().ok());
  uint8_t buf[4];
  ASSERT_TRUE(ReadFull(*a_, buf).ok());
  EXPECT_EQ(AsText(buf), "tail");
  auto r = a_->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().message();
}

// Two threads write 8 chunks of 256 KiB each, one filled with 'a' and the other with 'b'. Reading
// back in the same chunk size lines up with the writes, so a split write would show as a chunk
// with both letters.
TEST_P(ConnTest, WritesOfConcurrentCallersAreNeverInterleaved) {
  constexpr size_t kChunk = 256 * 1024;
  constexpr int kPerWriter = 8;
  auto writer = [&](uint8_t fill) {
    std::vector<uint8_t> chunk(kChunk, fill);
    for (int i = 0; i < kPerWriter; ++i) ASSERT_TRUE(a_->Write(chunk).ok());
  };
  std::thread w1(writer, 'a'), w2(writer, 'b');
  std::vector<uint8_t> chunk(kChunk);
  for (int i = 0; i < 2 * kPerWriter; ++i) {
    ASSERT_TRUE(ReadFull(*b_, chunk).ok());
    // The order of the two writers is free, so each chunk is compared with its own first byte and
    // not with an expected letter.
    for (uint8_t c : chunk) ASSERT_EQ(c, chunk[0]) << "chunk " << i << " mixes two writes";
  }
  w1.join();
  w2.join();
}

// The name generator makes instances such as Kinds/ConnTest.EchoesBothWays/Tcp, so the names in
// kKinds must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Kinds, ConnTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pipe, WriteToClosedPeerFailsWithClosedPipe) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(b->Close().ok());
  auto st = a->Write("x");
  ASSERT_FALSE(st.ok());
  // The writer's own end is still open, so the error is ErrClosedPipe and not ErrClosed.
  EXPECT_TRUE(Is(st.error(), ErrClosedPipe));
  EXPECT_EQ(a->LocalAddr(), "pipe");
}

TEST(Pipe, PeerCloseWakesBlockedWriterWithClosedPipe) {
  auto [a, b] = Pipe(16);
  Error err;
  // 64 bytes do not fit the pipe of 16, so the write is still blocked when b closes. The capture
  // `a = a` copies the shared pointer, as a structured binding cannot be captured like a plain
  // variable in every language version.
  std::thread writer([&, a = a] { err = a->Write(std::string(64, 'x')).error(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(b->Close().ok());
  writer.join();
  EXPECT_TRUE(Is(err, ErrClosedPipe)) << err.message();
}

TEST(Pipe, SlowReaderGetsEveryByteInOrderThroughSmallBuffer) {
  auto [a, b] = Pipe(7);
  std::string sent;
  // The letters repeat every 26 bytes, which is no multiple of 7, so a lost or repeated
  // buffer-load would shift the text and fail the comparison.
  for (int i = 0; i < 5000; ++i) sent += static_cast<char>('a' + i % 26);
  std::thread writer([&, a = a] {
    ASSERT_TRUE(a->Write(sent).ok());
    ASSERT_TRUE(a->CloseWrite().ok());
  });
  // Reads while the writer is still sending, since 5000 bytes cannot pass through 7 without a
  // reader. The writer's CloseWrite is what lets ReadAll return.
  auto got = ReadAll(*b, 1 << 20);
  writer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, sent);
}

}  // namespace
}  // namespace larimo::net
