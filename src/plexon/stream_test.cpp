#include "plexon/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/plexon/test_util.h"

namespace larimo::plexon {
namespace {

using testing::kLinks;
using testing::RawPair;
using testing::SessionPair;

// A scratch buffer for reads whose bytes the test ignores.
MutableBytes Buf8() {
  thread_local uint8_t b[8];
  return MutableBytes(b, 8);
}

std::string Text(const Frame& f) { return std::string(f.data.begin(), f.data.end()); }

std::string ReadOnce(Stream& s, size_t cap = 1 << 20) {
  std::vector<uint8_t> b(cap);
  auto r = s.Read(b);
  if (!r) return "<" + r.error().message() + ">";
  return std::string(reinterpret_cast<char*>(b.data()), *r);
}

// A stream of a raw pair, opened by the peer and accepted by the session.
StreamPtr Accepted(RawPair& p, uint32_t sid = 2) {
  p.peer->Send(cmdSYN, sid);
  auto s = p.session->AcceptStream();
  if (!s) Fatal(s.error().message());
  return *s;
}

TEST(StreamEdges, WriteSplitsIntoFrames) {
  struct Case {
    size_t write;
    std::vector<size_t> frames;
  };
  const Case cases[] = {
      {70000, {32768, 32768, 4464}}, {32768, {32768}}, {32769, {32768, 1}}, {1, {1}}, {0, {}},
  };
  RawPair p;
  StreamPtr s = Accepted(p);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    std::string data(c.write, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
    // The frames outgrow the pipe: take them while the write runs.
    std::string got;
    std::thread taker([&] {
      for (size_t want : c.frames) {
        auto f = p.peer->Next();
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->cmd, cmdPSH);
        EXPECT_EQ(f->sid, 2u);
        EXPECT_EQ(f->data.size(), want);
        got += Text(*f);
      }
    });
    size_t written = 99;
    EXPECT_TRUE(s->Write(AsBytes(data), &written).ok());
    EXPECT_EQ(written, c.write);
    taker.join();
    EXPECT_EQ(got, data);
  }
  // The zero-byte write sent nothing: the next frame is this marker.
  ASSERT_TRUE(s->Write("m").ok());
  auto f = p.peer->Next();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Text(*f), "m");
}

TEST(StreamEdges, OneBlockPerRead) {
  RawPair p;
  StreamPtr s = Accepted(p);
  p.peer->Send(cmdPSH, 2, "abc");
  p.peer->Send(cmdPSH, 2, "defgh");
  EXPECT_EQ(ReadOnce(*s), "abc");
  EXPECT_EQ(ReadOnce(*s, 2), "de");
  EXPECT_EQ(ReadOnce(*s), "fgh");
  // An empty buffer reads nothing and is no error while the stream is open.
  auto r = s->Read(MutableBytes());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
}

TEST(StreamEdges, DataThenEofAfterFin) {
  RawPair p;
  StreamPtr s = Accepted(p);
  p.peer->Send(cmdPSH, 2, "last words");
  p.peer->Send(cmdFIN, 2);
  EXPECT_EQ(ReadOnce(*s), "last words");
  auto end = s->Read(MutableBytes(Buf8()));
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(Is(end.error(), ErrEOF));
  // Reading to the end closed the stream, which answers with its own FIN.
  auto fin = p.peer->Next();
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(fin->cmd, cmdFIN);
  EXPECT_EQ(fin->sid, 2u);
  EXPECT_TRUE(s->GetDieCh().IsSet());
  EXPECT_EQ(s->Write("x").error().message(), "broken pipe");
  EXPECT_TRUE(s->Close().ok());  // the peer had ended it
  EXPECT_EQ(p.session->NumStreams(), 0);
}

TEST(StreamEdges, CloseTwiceAndAfterSessionClose) {
  RawPair p;
  StreamPtr a = Accepted(p, 2);
  StreamPtr b = Accepted(p, 4);
  ASSERT_TRUE(a->Close().ok());
  EXPECT_EQ(a->Close().error().message(), "broken pipe");
  EXPECT_TRUE(a->CloseWrite().ok());
  EXPECT_TRUE(a->CloseRead().ok());
  auto fin = p.peer->Next();
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(fin->cmd, cmdFIN);
  EXPECT_EQ(fin->sid, 2u);
  ASSERT_TRUE(p.session->Close().ok());
  EXPECT_EQ(b->Close().error().message(), "broken pipe");
  uint8_t buf[4];
  EXPECT_TRUE(Is(b->Read(buf).error(), ErrBrokenPipe));
  EXPECT_TRUE(Is(b->Read(MutableBytes()).error(), ErrBrokenPipe));
}

// The reading side pauses a writer that runs ahead and lets it go once caught up.
TEST(StreamFlow, ReaderSendsFulThenEmp) {
  Config c = DefaultConfig();
  c.MaxStreamBuffer = 100000;
  RawPair p(c);
  StreamPtr s = Accepted(p);
  const std::string chunk(30000, 'f');
  for (int i = 0; i < 4; i++) p.peer->Send(cmdPSH, 2, chunk);  // 120000 unread
  auto ful = p.peer->Next();
  ASSERT_TRUE(ful.ok());
  EXPECT_EQ(ful->cmd, cmdFUL);
  EXPECT_EQ(ful->sid, 2u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(ReadOnce(*s).size(), chunk.size());
  auto emp = p.peer->Next();
  ASSERT_TRUE(emp.ok());
  EXPECT_EQ(emp->cmd, cmdEMP);
  EXPECT_EQ(emp->sid, 2u);
  // One FUL per pause, one EMP per resume: reading on sends nothing more.
  p.peer->Send(cmdPSH, 2, "z");
  EXPECT_EQ(ReadOnce(*s), "z");
  EXPECT_TRUE(Is(p.peer->Next(100ms).error(), ErrTimeout));
}

// A slow link: the session's writer is stuck and its control queue is full when the
// reader catches up. The reader must not wait for room, and its EMP must still reach the
// peer once the link moves, after the FUL; a lost EMP would leave the peer paused for good.
TEST(StreamFlow, ResumeOverASlowQueueIsNeverLost) {
  Config c = DefaultConfig();
  c.MaxStreamBuffer = 100;
  c.KeepAliveInterval = 10s;
  c.KeepAliveTimeout = 1s;
  auto [a, b] = net::Pipe();
  auto gate = std::make_shared<testing::GateConn>(a);
  auto sess = Server(gate, c);
  ASSERT_TRUE(sess.ok());
  testing::RawPeer peer(b);
  gate->Shut();
  peer.Send(cmdSYN, 2);
  auto s = (*sess)->AcceptStream();
  ASSERT_TRUE(s.ok());
  peer.Send(cmdPSH, 2, std::string(200, 'p'));  // past MaxStreamBuffer: FUL
  peer.Send(cmdSYN, 4);                         // handled once the FUL is queued
  ASSERT_TRUE((*sess)->AcceptStream().ok());
  // Fill the control queue behind the writer that the gate holds.
  int queued = 0;
  while (SessionTestPeer::QueueControl(**sess, cmdNOP, 0).ok()) ASSERT_LT(++queued, 100);
  EXPECT_EQ(ReadOnce(**s).size(), 200u);  // caught up: EMP
  gate->Open();
  std::vector<uint8_t> seen;
  for (;;) {
    auto f = peer.Next();
    ASSERT_TRUE(f.ok()) << "no EMP reached the peer: " << f.error().message();
    if (f->sid != 2) continue;
    seen.push_back(f->cmd);
    if (f->cmd == cmdEMP) break;
  }
  EXPECT_EQ(seen, (std::vector<uint8_t>{cmdFUL, cmdEMP}));
  (void)(*sess)->Close();
}

TEST(StreamFlow, WriterWaitsForEmp) {
  RawPair p;
  StreamPtr s = Accepted(p);
  p.peer->Send(cmdFUL, 2);
  p.peer->Send(cmdSYN, 4);  // handled after the FUL
  ASSERT_TRUE(p.session->AcceptStream().ok());
  (void)s->SetWriteDeadline(net::DeadlineIn(50ms));
  size_t written = 9;
  Status st = s->Write(AsBytes(std::string_view("paused")), &written);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "i/o timeout");
  EXPECT_EQ(written, 0u);
  (void)s->SetWriteDeadline(MonoTime{});
  std::atomic<bool> wrote{false};
  std::thread w([&] {
    EXPECT_TRUE(s->Write("resumed").ok());
    wrote = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(wrote.load());
  p.peer->Send(cmdEMP, 2);
  w.join();
  auto f = p.peer->Next();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Text(*f), "resumed");
}

TEST(StreamFlow, CloseReadDropsDataAndKeepsPause) {
  RawPair p;
  StreamPtr s = Accepted(p);
  const int32_t full = DefaultConfig().MaxReceiveBuffer;
  p.peer->Send(cmdPSH, 2, std::string(500, 'u'));
  p.peer->Send(cmdFUL, 2);
  p.peer->Send(cmdSYN, 4);
  ASSERT_TRUE(p.session->AcceptStream().ok());
  EXPECT_EQ(SessionTestPeer::Bucket(*p.session), full - 500);
  ASSERT_TRUE(s->CloseRead().ok());
  EXPECT_EQ(SessionTestPeer::Bucket(*p.session), full);  // unread bytes came back
  p.peer->Send(cmdPSH, 2, std::string(500, 'v'));
  p.peer->Send(cmdEMP, 2);
  p.peer->Send(cmdSYN, 6);
  ASSERT_TRUE(p.session->AcceptStream().ok());
  EXPECT_EQ(SessionTestPeer::Bucket(*p.session), full);
  uint8_t b[8];
  EXPECT_TRUE(Is(s->Read(b).error(), ErrBrokenPipe));
  (void)s->SetWriteDeadline(net::DeadlineIn(50ms));
  EXPECT_TRUE(Is(s->Write("x").error(), ErrTimeout));
}

// A write side closed while a Write is under way ends it with 0 bytes, though frames had
// gone out: the caller must not count on any of them.
TEST(StreamFlow, CloseWriteDuringWriteGivesZero) {
  RawPair p;
  StreamPtr s = Accepted(p);
  // Far more than the pipe and the session's send buffer hold.
  const std::string big(kSendHighWater + (1 << 20), 'w');
  std::atomic<bool> started{false};
  size_t written = 1;
  Status st;
  std::thread w([&] {
    started = true;
    st = s->Write(AsBytes(big), &written);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(30ms);
  std::thread closer([&] { EXPECT_TRUE(s->CloseWrite().ok()); });
  std::this_thread::sleep_for(10ms);
  size_t psh_bytes = 0;
  for (;;) {
    auto f = p.peer->Next();
    ASSERT_TRUE(f.ok());
    if (f->cmd == cmdFIN) break;
    ASSERT_EQ(f->cmd, cmdPSH);
    psh_bytes += f->data.size();
  }
  w.join();
  closer.join();
  EXPECT_GT(psh_bytes, 0u);
  EXPECT_LT(psh_bytes, big.size());
  EXPECT_TRUE(Is(st.error(), ErrBrokenPipe));
  EXPECT_EQ(written, 0u);
}

class StreamLinkTest : public ::testing::TestWithParam<testing::Link> {};
INSTANTIATE_TEST_SUITE_P(Links, StreamLinkTest, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(StreamLinkTest, HalfCloseBothWays) {
  SessionPair p(GetParam());
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE((*a)->Write("question").ok());
  ASSERT_TRUE((*a)->CloseWrite().ok());
  EXPECT_TRUE(Is((*a)->Write("more").error(), ErrBrokenPipe));
  EXPECT_EQ(testing::ReadAllString(**b), "question");
  // b reached the end, which closed it and sent FIN back: a reads EOF too.
  EXPECT_TRUE(Is((*b)->Write("answer").error(), ErrBrokenPipe));
  EXPECT_EQ(testing::ReadAllString(**a), "");
  EXPECT_FALSE((*a)->LocalAddr().empty());
  EXPECT_EQ((*a)->RemoteAddr(), p.client->RemoteAddr());
}

TEST_P(StreamLinkTest, AnswerAfterPeerCloseWrite) {
  SessionPair p(GetParam());
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE((*a)->Write("ping").ok());
  ASSERT_TRUE((*a)->CloseWrite().ok());
  EXPECT_EQ(ReadOnce(**b), "ping");
  ASSERT_TRUE((*b)->Write("pong").ok());  // b has not read the end yet
  EXPECT_EQ(ReadOnce(**a), "pong");
}

// ---- Deadlines ----

TEST(StreamDeadline, ReadTimesOutThenStillWorks) {
  SessionPair p(kLinks[0]);
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  (void)(*b)->SetReadDeadline(net::DeadlineIn(30ms));
  const MonoTime t0 = std::chrono::steady_clock::now();
  auto r = (*b)->Read(MutableBytes(Buf8()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
  // Buffered data wins over a passed deadline.
  ASSERT_TRUE((*a)->Write("late").ok());
  // Until the bytes are buffered at the reading end: they take the session's budget.
  for (int i = 0;
       i < 2000 && SessionTestPeer::Bucket(*p.server) == DefaultConfig().MaxReceiveBuffer; i++) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ReadOnce(**b), "late");
  (void)(*b)->SetReadDeadline(MonoTime{});
  ASSERT_TRUE((*a)->Write("again").ok());
  EXPECT_EQ(ReadOnce(**b), "again");
}

TEST(StreamDeadline, NewDeadlineReachesWaitingCalls) {
  SessionPair p(kLinks[0]);
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  Error read_err;
  std::thread reader([&] {
    auto r = (*b)->Read(MutableBytes(Buf8()));
    read_err = r.ok() ? Error() : r.error();
  });
  std::this_thread::sleep_for(20ms);
  (void)(*b)->SetReadDeadline(MonoTime(std::chrono::steady_clock::now() - 1s));
  reader.join();
  EXPECT_TRUE(Is(read_err, ErrTimeout));
}

TEST(StreamDeadline, CloseWakesBlockedCalls) {
  SessionPair p(kLinks[0]);
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  Error read_err;
  std::thread reader([&] {
    auto r = (*a)->Read(MutableBytes(Buf8()));
    read_err = r.ok() ? Error() : r.error();
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*a)->CloseRead().ok());
  reader.join();
  EXPECT_TRUE(Is(read_err, ErrBrokenPipe));
}

}  // namespace
}  // namespace larimo::plexon
