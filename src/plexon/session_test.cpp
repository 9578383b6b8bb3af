#include "plexon/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "plexon/stream.h"
#include "testing/plexon/test_util.h"

namespace larimo::plexon {
namespace {

using testing::kLinks;
using testing::Link;
using testing::RawPair;
using testing::SessionPair;

// Settings whose keep-alive acts within a test's time.
Config Quick(Duration interval, Duration timeout) {
  Config c = DefaultConfig();
  c.KeepAliveInterval = interval;
  c.KeepAliveTimeout = timeout;
  return c;
}

TEST(Config, VerifyConfigRules) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;  // "" = accepted
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"zero interval", [](Config& c) { c.KeepAliveInterval = 0s; },
       "keep-alive interval must be positive"},
      {"negative interval", [](Config& c) { c.KeepAliveInterval = -1s; }, ""},
      {"any timeout", [](Config& c) { c.KeepAliveTimeout = -5s; }, ""},
      {"zero frame", [](Config& c) { c.MaxFrameSize = 0; }, "max frame size must be positive"},
      {"frame too big", [](Config& c) { c.MaxFrameSize = 65536; },
       "max frame size must not be larger than 65535"},
      {"largest frame", [](Config& c) { c.MaxFrameSize = 65535; }, ""},
      {"zero receive", [](Config& c) { c.MaxReceiveBuffer = 0; },
       "max receive buffer must be positive"},
      {"zero stream buffer", [](Config& c) { c.MaxStreamBuffer = 0; },
       "max stream receive buffer must be positive"},
      {"stream buffer off",
       [](Config& c) {
         c.EnableStreamBuffer = false;
         c.MaxStreamBuffer = 0;
       },
       ""},
      {"first rule wins",
       [](Config& c) {
         c.KeepAliveInterval = 0s;
         c.MaxFrameSize = 0;
       },
       "keep-alive interval must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    c.change(cfg);
    Status st = VerifyConfig(cfg);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want);
    if (!st.ok()) {
      auto [a, b] = net::Pipe();
      auto s = Server(a, cfg);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

TEST(Config, FixedRecords) {
  struct Case {
    const Config* c;
    Duration interval, timeout;
    int32_t receive, stream;
    Duration idle;
  };
  const Case cases[] = {
      {&directMuxConfig, 5s, 30s, 8 << 20, 4 << 20, 1800s},
      {&forwarderWifiMuxConfig, 6s, 36s, 8 << 20, 4 << 20, 900s},
      {&forwarderMuxConfig, 6s, 36s, 2 << 20, 512 << 10, 900s},
      {&serverTunnelMuxConfig, 10s, 60s, 2 << 20, 1 << 20, 0s},
      {&userSessionMuxConfig, 10s, 60s, 2 << 20, 1 << 20, 900s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.c->KeepAliveInterval, c.interval);
    EXPECT_EQ(c.c->KeepAliveTimeout, c.timeout);
    EXPECT_EQ(c.c->MaxFrameSize, 32768);
    EXPECT_EQ(c.c->MaxReceiveBuffer, c.receive);
    EXPECT_TRUE(c.c->EnableStreamBuffer);
    EXPECT_EQ(c.c->MaxStreamBuffer, c.stream);
    EXPECT_EQ(c.c->BoostTimeout, 10s);
    EXPECT_EQ(c.c->MaxIdleTimeout, c.idle);
    EXPECT_TRUE(VerifyConfig(*c.c).ok());
  }
  Config d = DefaultConfig();
  EXPECT_EQ(d.KeepAliveInterval, 2500ms);
  EXPECT_EQ(d.KeepAliveTimeout, 7500ms);
  EXPECT_EQ(d.MaxReceiveBuffer, 4194304);
  EXPECT_EQ(d.MaxStreamBuffer, 1638400);
  EXPECT_EQ(d.MaxIdleTimeout, 0s);
}

// Frames of several streams queued while the connection is busy go out together, in one
// write, in the order they were queued and with the bytes each would have alone.
TEST(SessionWrite, FramesQueuedTogetherShareOneWrite) {
  Config c = DefaultConfig();
  c.KeepAliveInterval = 60s;
  c.KeepAliveTimeout = 60s;
  auto [a, b] = net::Pipe();
  auto gate = std::make_shared<testing::GateConn>(a);
  auto sess = Server(gate, c);
  ASSERT_TRUE(sess.ok());
  testing::RawPeer peer(b);
  peer.set_skip_probes(false);
  auto probe = peer.Next();  // the first keep-alive probe, written at the start
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe->cmd, cmdNOP);
  std::vector<StreamPtr> streams;
  for (uint32_t sid : {2u, 4u, 6u, 8u}) {
    peer.Send(cmdSYN, sid);
    auto s = (*sess)->AcceptStream();
    ASSERT_TRUE(s.ok());
    streams.push_back(*s);
  }
  gate->Shut();
  const int before = gate->writes();
  std::vector<std::thread> writers;
  const std::string texts[] = {"first", "second", "third", "fourth"};
  for (size_t i = 0; i < streams.size(); i++) {
    writers.emplace_back([&, i] { EXPECT_TRUE(streams[i]->Write(texts[i]).ok()); });
    // One at a time, so that the buffer's order is known: the send task holds the first
    // at the gate, the others are buffered behind it.
    if (i == 0) {
      while (gate->writes() == before) std::this_thread::yield();
    } else {
      while (SessionTestPeer::QueuedWrites(**sess) < i) std::this_thread::yield();
    }
  }
  gate->Open();
  for (auto& t : writers) t.join();
  for (size_t i = 0; i < streams.size(); i++) {
    auto f = peer.Next();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->cmd, cmdPSH);
    EXPECT_EQ(f->sid, 2u + 2 * i);
    EXPECT_EQ(std::string(f->data.begin(), f->data.end()), texts[i]);
  }
  EXPECT_EQ(gate->writes() - before, 2);
  (void)(*sess)->Close();
}

// The session with a quiet keep-alive on a gated pipe, its first probe already through,
// and streams 2 and 4 accepted.
struct GatedSession {
  std::shared_ptr<testing::GateConn> gate;
  std::shared_ptr<Session> sess;
  std::unique_ptr<testing::RawPeer> peer;
  StreamPtr s2, s4;

  GatedSession() {
    Config c = DefaultConfig();
    c.KeepAliveInterval = 60s;
    c.KeepAliveTimeout = 60s;
    auto [a, b] = net::Pipe();
    gate = std::make_shared<testing::GateConn>(a);
    auto made = Server(gate, c);
    if (!made) Fatal(made.error().message());
    sess = *made;
    peer = std::make_unique<testing::RawPeer>(b);
    peer->set_skip_probes(false);
    auto probe = peer->Next();
    if (!probe.ok() || probe->cmd != cmdNOP) Fatal("no first probe");
    for (StreamPtr* s : {&s2, &s4}) {
      peer->Send(cmdSYN, s == &s2 ? 2 : 4);
      auto got = sess->AcceptStream();
      if (!got) Fatal(got.error().message());
      *s = *got;
    }
  }
  ~GatedSession() { (void)sess->Close(); }
};

// A write that the connection refuses reaches the writers: the close that should flush it
// fails, and so does every later write, with the connection's error.
TEST(SessionWrite, FailedConnectionWriteReachesWriters) {
  GatedSession g;
  g.gate->Fail();
  Status first = g.s2->Write("accepted before the failure is known");
  Status closed = g.s2->CloseWrite();
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().message().find("gate: write refused"), std::string::npos)
      << closed.error().message();
  if (!first.ok()) {
    EXPECT_EQ(first.error().message(), closed.error().message());
  }
  EXPECT_TRUE(Is(g.s2->Write("later").error(), ErrBrokenPipe));  // its writing is closed
  Status later = g.s4->Write("later");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), closed.error().message());
  auto opened = g.sess->OpenStream();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), closed.error().message());
}

// Writers wait while the send buffer is full, in the order they came: a stream that starts
// writing while another fills the buffer is not held back until the other has finished.
TEST(SessionWrite, FullBufferHoldsWritersInTurn) {
  GatedSession g;
  g.gate->Shut();
  const std::string big(2 * kSendHighWater, 'a');
  std::thread first([&] { EXPECT_TRUE(g.s2->Write(big).ok()); });
  while (SessionTestPeer::RoomWaiters(*g.sess) < 1) std::this_thread::yield();
  std::thread second([&] { EXPECT_TRUE(g.s4->Write("b").ok()); });
  while (SessionTestPeer::RoomWaiters(*g.sess) < 2) std::this_thread::yield();
  g.gate->Open();
  size_t a_bytes = 0;
  size_t a_before_b = 0;
  while (a_bytes < big.size()) {
    auto f = g.peer->Next();
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_EQ(f->cmd, cmdPSH);
    if (f->sid == 4) {
      EXPECT_EQ(std::string(f->data.begin(), f->data.end()), "b");
      a_before_b = a_bytes;
      continue;
    }
    ASSERT_EQ(f->sid, 2u);
    ASSERT_TRUE(std::all_of(f->data.begin(), f->data.end(), [](uint8_t c) { return c == 'a'; }));
    a_bytes += f->data.size();
  }
  first.join();
  second.join();
  EXPECT_EQ(a_bytes, big.size());
  EXPECT_GT(a_before_b, 0u);
  EXPECT_LE(a_before_b, kSendHighWater + 64 * 1024);
}

// What writes were told was taken reaches the peer when the session is closed right after,
// although the connection had room for little of it.
TEST(SessionClose, SendsWhatWritesTook) {
  GatedSession g;
  const std::string data(kSendHighWater / 2, 'c');  // far more than the pipe holds
  ASSERT_TRUE(g.s2->Write(data).ok());
  ASSERT_TRUE(g.s4->Write("tail").ok());
  Status closed;
  std::thread closer([&] { closed = g.sess->Close(); });
  size_t got2 = 0;
  std::string got4;
  for (;;) {
    auto f = g.peer->Next();
    if (!f.ok()) break;  // the session closed its connection
    if (f->cmd != cmdPSH) continue;
    if (f->sid == 2) got2 += f->data.size();
    if (f->sid == 4) got4.append(f->data.begin(), f->data.end());
  }
  closer.join();
  EXPECT_TRUE(closed.ok()) << closed.error().message();
  EXPECT_EQ(got2, data.size());
  EXPECT_EQ(got4, "tail");
}

// A connection that takes nothing holds Close only up to its limit, and Close says that
// what was buffered did not go out.
TEST(SessionClose, GivesUpOnAConnectionThatTakesNothing) {
  GatedSession g;
  g.gate->Shut();
  ASSERT_TRUE(g.s2->Write(std::string(64 * 1024, 'd')).ok());
  SessionTestPeer::SetCloseFlushLimit(*g.sess, 100ms);
  const auto start = std::chrono::steady_clock::now();
  Status closed = g.sess->Close();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(Is(closed.error(), ErrTimeout)) << closed.error().message();
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(g.sess->IsClosed());
  EXPECT_TRUE(Is(g.s2->Write("x").error(), ErrBrokenPipe));
}

class SessionLinkTest : public ::testing::TestWithParam<Link> {};
INSTANTIATE_TEST_SUITE_P(Links, SessionLinkTest, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

// Both ends open streams at once; every stream echoes, half-closes and closes. Catches ids
// of the wrong parity, lost SYNs, streams left in the table and data crossing streams.
TEST_P(SessionLinkTest, ManyStreamsBothWays) {
  SessionPair p(GetParam());
  constexpr int kPerSide = 40;
  auto echo_server = [](std::shared_ptr<Session> s, int n) {
    std::vector<std::thread> echoes;
    for (int i = 0; i < n; i++) {
      auto st = s->AcceptStream();
      ASSERT_TRUE(st.ok()) << st.error().message();
      echoes.emplace_back([st = *st] {
        // Reading to the end would close the stream (a peer's FIN ends it once drained), so
        // the message carries its length and the reply goes back before any FIN.
        uint8_t len[4];
        ASSERT_TRUE(ReadFull(*st, len).ok());
        std::string got(size_t(len[0]) | size_t(len[1]) << 8 | size_t(len[2]) << 16, '\0');
        ASSERT_TRUE(ReadFull(*st, {reinterpret_cast<uint8_t*>(got.data()), got.size()}).ok());
        ASSERT_TRUE(st->Write(got).ok());
        ASSERT_TRUE(st->CloseWrite().ok());
        EXPECT_EQ(testing::ReadAllString(*st), "");
        (void)st->Close();
      });
    }
    for (auto& t : echoes) t.join();
  };
  std::thread acc_server(echo_server, p.server, kPerSide);
  std::thread acc_client(echo_server, p.client, kPerSide);
  auto dial = [](std::shared_ptr<Session> s, uint32_t parity, std::string tag) {
    std::vector<std::thread> ts;
    for (int i = 0; i < kPerSide; i++) {
      ts.emplace_back([s, parity, tag, i] {
        auto st = s->OpenStream();
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ((*st)->ID() % 2, parity);
        const std::string msg = tag + std::to_string(i) + std::string(1000 * i, 'q');
        const uint8_t len[4] = {uint8_t(msg.size()), uint8_t(msg.size() >> 8),
                                uint8_t(msg.size() >> 16), 0};
        ASSERT_TRUE((*st)->Write(len).ok());
        ASSERT_TRUE((*st)->Write(msg).ok());
        // The echo comes back and then the peer's half-close: read to the end, then close.
        EXPECT_EQ(testing::ReadAllString(**st), msg);
        (void)(*st)->CloseWrite();
        (void)(*st)->Close();
      });
    }
    for (auto& t : ts) t.join();
  };
  std::thread d1(dial, p.client, 1u, "c");
  std::thread d2(dial, p.server, 0u, "s");
  d1.join();
  d2.join();
  acc_server.join();
  acc_client.join();
  // Both ends saw every FIN; the tables empty out.
  for (int i = 0; i < 500 && (p.client->NumStreams() || p.server->NumStreams()); i++) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(p.client->NumStreams(), 0);
  EXPECT_EQ(p.server->NumStreams(), 0);
}

TEST_P(SessionLinkTest, CloseEndsEverything) {
  SessionPair p(GetParam());
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE((*a)->Write("buffered").ok());
  // Data that arrived before the close is still read, then "broken pipe".
  for (int i = 0; i < 500 && SessionTestPeer::Bucket(*p.server) == DefaultConfig().MaxReceiveBuffer;
       i++) {
    std::this_thread::sleep_for(1ms);
  }
  std::thread blocked_accept([&] {
    auto r = p.server->AcceptStream();
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(Is(r.error(), ErrBrokenPipe));
    }
  });
  ASSERT_TRUE(p.server->Close().ok());
  blocked_accept.join();
  EXPECT_TRUE(p.server->IsClosed());
  EXPECT_TRUE(p.server->GetDieCh().IsSet());
  EXPECT_EQ(p.server->NumStreams(), 0);
  EXPECT_EQ(p.server->Close().error().message(), "broken pipe");
  EXPECT_TRUE(Is(p.server->OpenStream().error(), ErrBrokenPipe));
  uint8_t buf[64];
  auto r = (*b)->Read(buf);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *r), "buffered");
  EXPECT_TRUE(Is((*b)->Read(buf).error(), ErrBrokenPipe));
  EXPECT_TRUE(Is((*b)->Write("x").error(), ErrBrokenPipe));
  // The other end notices the dead link.
  ASSERT_TRUE(p.client->GetDieCh().WaitFor(5s));
}

TEST(Session, StreamIdsStartAndStep) {
  SessionPair p(kLinks[0]);
  for (uint32_t want : {3u, 5u, 7u}) {
    auto s = p.client->OpenStream();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->ID(), want);
  }
  for (uint32_t want : {2u, 4u}) {
    auto s = p.server->OpenStream();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->ID(), want);
    auto accepted = p.client->AcceptStream();
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ((*accepted)->ID(), want);
  }
  EXPECT_EQ(p.client->NumStreams(), 5);
}

TEST(Session, IdSpaceRunsOut) {
  for (bool client : {true, false}) {
    SCOPED_TRACE(client ? "client" : "server");
    RawPair p(std::nullopt, client);
    SessionTestPeer::SetNextStreamID(*p.session, client ? 4294967293u : 4294967292u);
    auto last = p.session->OpenStream();
    ASSERT_TRUE(last.ok());
    EXPECT_EQ((*last)->ID(), client ? 4294967295u : 4294967294u);
    for (int i = 0; i < 3; i++) {
      auto r = p.session->OpenStream();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "stream id overflows, should start a new connection");
    }
    // Existing streams keep working, and the peer may still open streams.
    auto syn = p.peer->Next();
    ASSERT_TRUE(syn.ok());
    EXPECT_EQ(syn->cmd, cmdSYN);
    ASSERT_TRUE((*last)->Write("still").ok());
    auto psh = p.peer->Next();
    ASSERT_TRUE(psh.ok());
    EXPECT_EQ(std::string(psh->data.begin(), psh->data.end()), "still");
    p.peer->Send(cmdSYN, 10);
    auto acc = p.session->AcceptStream();
    ASSERT_TRUE(acc.ok());
    EXPECT_EQ((*acc)->ID(), 10u);
  }
}

// ---- Raw frames from a peer ----

TEST(SessionRaw, BadVersionClosesSession) {
  RawPair p;
  p.peer->Send(cmdSYN, 2);
  auto s = p.session->AcceptStream();
  ASSERT_TRUE(s.ok());
  p.peer->SendBytes(std::string("\x02\x02\x00\x00\x02\x00\x00\x00", 8));
  ASSERT_TRUE(p.session->GetDieCh().WaitFor(5s));
  EXPECT_TRUE(Is(p.session->OpenStream().error(), ErrBrokenPipe));
  EXPECT_TRUE(Is(p.session->AcceptStream().error(), ErrBrokenPipe));
  uint8_t b[8];
  EXPECT_TRUE(Is((*s)->Read(b).error(), ErrBrokenPipe));
}

TEST(SessionRaw, UnknownCommandIgnored) {
  RawPair p;
  p.peer->Send(7, 1);
  p.peer->Send(200, 9);
  p.peer->Send(cmdSYN, 1);
  p.peer->Send(cmdPSH, 1, "after");
  auto s = p.session->AcceptStream();
  ASSERT_TRUE(s.ok());
  uint8_t b[16];
  auto r = (*s)->Read(b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(b), *r), "after");
  EXPECT_FALSE(p.session->IsClosed());
}

TEST(SessionRaw, DuplicateSynIgnoredReusedIdOpensAgain) {
  RawPair p;
  p.peer->Send(cmdSYN, 1);
  p.peer->Send(cmdPSH, 1, "a");
  p.peer->Send(cmdSYN, 1);
  p.peer->Send(cmdPSH, 1, "b");
  auto s = p.session->AcceptStream();
  ASSERT_TRUE(s.ok());
  uint8_t b[4];
  std::string got;
  for (int i = 0; i < 2; i++) {
    auto r = (*s)->Read(b);
    ASSERT_TRUE(r.ok());
    got.append(reinterpret_cast<char*>(b), *r);
  }
  EXPECT_EQ(got, "ab");
  (void)p.session->SetDeadline(net::DeadlineIn(50ms));
  auto none = p.session->AcceptStream();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrTimeout));
  EXPECT_EQ(none.error().message(), "i/o timeout");
  EXPECT_EQ(p.session->NumStreams(), 1);

  // Once the stream has left the table, the same id opens a new one.
  ASSERT_TRUE((*s)->Close().ok());
  auto fin = p.peer->Next();
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(fin->cmd, cmdFIN);
  (void)p.session->SetDeadline(MonoTime{});
  p.peer->Send(cmdSYN, 1);
  auto again = p.session->AcceptStream();
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->get(), s->get());
}

TEST(SessionRaw, AcceptDeadlineInThePastFiresAtOnce) {
  RawPair p;
  (void)p.session->SetDeadline(MonoTime(std::chrono::steady_clock::now() - 1s));
  auto r = p.session->AcceptStream();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
}

TEST(SessionRaw, NopAnsweredOnlyWithStreamBuffer) {
  for (bool enable : {true, false}) {
    SCOPED_TRACE(enable);
    Config c = DefaultConfig();
    c.EnableStreamBuffer = enable;
    RawPair p(c);
    p.peer->Send(cmdNOP, 77);
    // A SYN after the NOP: its echo-free handling proves the NOP was processed.
    p.peer->Send(cmdSYN, 2);
    ASSERT_TRUE(p.session->AcceptStream().ok());
    auto f = p.peer->Next(enable ? 5s : 100ms);
    if (enable) {
      ASSERT_TRUE(f.ok()) << f.error().message();
      EXPECT_EQ(f->cmd, cmdACK);
      EXPECT_EQ(f->sid, 77u);
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_TRUE(Is(f.error(), ErrTimeout)) << f.error().message();
    }
  }
}

TEST(SessionRaw, RttFromMatchingAckOnly) {
  RawPair p;
  EXPECT_EQ(p.session->GetRTT(), 500ms);
  p.peer->set_skip_probes(false);
  auto probe = p.peer->Next();
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe->cmd, cmdNOP);
  p.peer->Send(cmdACK, probe->sid + 1);  // not the latest probe
  p.peer->Send(cmdSYN, 2);
  ASSERT_TRUE(p.session->AcceptStream().ok());
  EXPECT_EQ(p.session->GetRTT(), 500ms);
  p.peer->Send(cmdACK, probe->sid);
  p.peer->Send(cmdSYN, 4);
  ASSERT_TRUE(p.session->AcceptStream().ok());
  EXPECT_LT(p.session->GetRTT(), 500ms);
}

TEST(SessionRaw, PshForUnknownStreamKeepsBudget) {
  RawPair p;
  const int32_t full = DefaultConfig().MaxReceiveBuffer;
  p.peer->Send(cmdPSH, 99, std::string(1000, 'x'));
  p.peer->Send(cmdFIN, 99);
  p.peer->Send(cmdFUL, 99);
  p.peer->Send(cmdEMP, 99);
  p.peer->Send(cmdSYN, 2);
  p.peer->Send(cmdPSH, 2, std::string(300, 'y'));
  p.peer->Send(cmdSYN, 4);  // processed after the PSH above
  auto s2 = p.session->AcceptStream();
  ASSERT_TRUE(s2.ok());
  ASSERT_TRUE(p.session->AcceptStream().ok());
  EXPECT_EQ(SessionTestPeer::Bucket(*p.session), full - 300);
  uint8_t b[1000];
  auto r = (*s2)->Read(b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 300u);
  EXPECT_EQ(SessionTestPeer::Bucket(*p.session), full);
}

// A peer that opened an id of our parity does not lose its stream to our next OpenStream.
TEST(SessionRaw, OwnParityIdFromPeerIsSkipped) {
  RawPair p;  // a server: even ids
  p.peer->Send(cmdSYN, 2);
  p.peer->Send(cmdPSH, 2, "theirs");
  auto theirs = p.session->AcceptStream();
  ASSERT_TRUE(theirs.ok());
  auto ours = p.session->OpenStream();
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ((*ours)->ID(), 4u);
  uint8_t b[16];
  auto r = (*theirs)->Read(b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(b), *r), "theirs");
}

// An empty PSH is dropped: a read never returns zero bytes without an error.
TEST(SessionRaw, EmptyPshDropped) {
  RawPair p;
  p.peer->Send(cmdSYN, 2);
  p.peer->Send(cmdPSH, 2, "");
  p.peer->Send(cmdPSH, 2, "x");
  auto s = p.session->AcceptStream();
  ASSERT_TRUE(s.ok());
  uint8_t b[4];
  auto r = (*s)->Read(b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
}

// Frames read from the connection together are all handled before their readers are
// woken; every reader asleep on one of them must still be woken.
TEST(SessionRaw, SleepingReadersWokenForFramesReadTogether) {
  RawPair p;
  constexpr uint32_t kStreams = 8;
  std::vector<StreamPtr> streams;
  for (uint32_t i = 0; i < kStreams; i++) {
    p.peer->Send(cmdSYN, 2 + 2 * i);
    auto s = p.session->AcceptStream();
    ASSERT_TRUE(s.ok());
    // A lost wake fails the read instead of hanging the test.
    (void)(*s)->SetReadDeadline(net::DeadlineIn(10s));
    streams.push_back(*s);
  }
  std::vector<std::string> got(kStreams);
  std::vector<std::thread> readers;
  for (uint32_t i = 0; i < kStreams; i++) {
    readers.emplace_back([&, i] {
      std::vector<uint8_t> b(64);
      auto r = streams[i]->Read(b);
      got[i] = r.ok() ? std::string(b.begin(), b.begin() + *r) : r.error().message();
    });
  }
  for (const StreamPtr& s : streams) {
    while (!SessionTestPeer::ReaderWaits(*s)) std::this_thread::yield();
  }
  std::string batch;
  for (uint32_t i = 0; i < kStreams; i++) {
    const std::string data = "data " + std::to_string(i);
    std::string f(kHeaderSize + data.size(), '\0');
    EncodeFrame(cmdPSH, 2 + 2 * i, AsBytes(data), reinterpret_cast<uint8_t*>(f.data()));
    batch += f;
  }
  p.peer->SendBytes(batch);
  for (auto& t : readers) t.join();
  for (uint32_t i = 0; i < kStreams; i++) EXPECT_EQ(got[i], "data " + std::to_string(i));
}

// Large payloads may stay in the receive buffers, but never more of them than the bound,
// however the peer spreads its data over streams nobody reads.
TEST(SessionRaw, HeldReceiveBuffersBounded) {
  Config c = DefaultConfig();
  c.MaxReceiveBuffer = 1 << 20;
  c.EnableStreamBuffer = false;
  RawPair p(c);
  const int32_t max_held = SessionTestPeer::MaxHeldSlabs(*p.session);
  std::vector<StreamPtr> streams;
  for (uint32_t id = 2; id < 2 + 2 * 40; id += 2) {
    p.peer->Send(cmdSYN, id);
    auto s = p.session->AcceptStream();
    ASSERT_TRUE(s.ok());
    streams.push_back(*s);
  }
  // Interleave one large payload per stream with filler for an unknown stream, so that
  // nearly every receive buffer holds one stream's payload.
  std::thread feed([&] {
    for (int round = 0; round < 2; round++) {
      for (uint32_t id = 2; id < 2 + 2 * 40; id += 2) {
        p.peer->Send(cmdPSH, id, std::string(16384, 'v'));
        p.peer->Send(cmdPSH, 999, std::string(60000, 'f'));
      }
    }
  });
  for (int i = 0; i < 200; i++) {
    EXPECT_LE(SessionTestPeer::HeldSlabs(*p.session), max_held);
    std::this_thread::sleep_for(1ms);
  }
  std::vector<uint8_t> b(1 << 16);
  for (int round = 0; round < 2; round++) {
    for (auto& s : streams) {
      auto r = s->Read(b);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, 16384u);
      EXPECT_EQ(b[0], 'v');
      EXPECT_EQ(b[16383], 'v');
    }
  }
  feed.join();
  streams.clear();
  EXPECT_EQ(SessionTestPeer::HeldSlabs(*p.session), 0);
}

// The receive budget holds back the whole session until the application reads.
TEST(SessionRaw, ExhaustedBudgetStopsReading) {
  Config c = DefaultConfig();
  c.MaxReceiveBuffer = 100000;
  c.EnableStreamBuffer = false;
  RawPair p(c);
  p.peer->Send(cmdSYN, 2);
  auto s = p.session->AcceptStream();
  ASSERT_TRUE(s.ok());
  const std::string chunk(60000, 'z');
  p.peer->Send(cmdPSH, 2, chunk);
  p.peer->Send(cmdPSH, 2, chunk);  // budget now below zero
  p.peer->Send(cmdSYN, 4);         // must wait for the application
  // A slow machine may take a while to read the second frame.
  for (int i = 0; i < 5000 && SessionTestPeer::Bucket(*p.session) > 0; i++) {
    std::this_thread::sleep_for(1ms);
  }
  (void)p.session->SetDeadline(net::DeadlineIn(100ms));
  EXPECT_TRUE(Is(p.session->AcceptStream().error(), ErrTimeout));
  EXPECT_LE(SessionTestPeer::Bucket(*p.session), 0);
  std::vector<uint8_t> b(70000);
  ASSERT_TRUE((*s)->Read(b).ok());  // one block back: budget positive again
  (void)p.session->SetDeadline(net::DeadlineIn(5s));
  auto next = p.session->AcceptStream();
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ((*next)->ID(), 4u);
}

// A peer that opens streams without end is held at the accept backlog: the receive task
// stops reading, so the table cannot grow past the backlog.
TEST(SessionRaw, SynFloodBoundedByBacklog) {
  RawPair p;
  // More than the backlog, the pipe and the session's read buffer hold together.
  constexpr int kSyns = 40000;
  std::atomic<bool> done{false};
  std::thread flood([&] {
    std::string burst;
    for (uint32_t id = 2; id < 2 + 2 * kSyns; id += 2) {
      std::string f(kHeaderSize, '\0');
      EncodeFrame(cmdSYN, id, {}, reinterpret_cast<uint8_t*>(f.data()));
      burst += f;
    }
    (void)p.peer->conn().Write(burst);
    done = true;
  });
  // The flood stalls once the backlog is full and the pipe's buffer too.
  for (int i = 0; i < 200 && p.session->NumStreams() < static_cast<int>(kAcceptBacklog); i++) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(p.session->NumStreams(), static_cast<int>(kAcceptBacklog) + 1);
  EXPECT_FALSE(done.load());
  for (int i = 0; i < kSyns; i++) {
    auto s = p.session->AcceptStream();
    ASSERT_TRUE(s.ok());
    ASSERT_EQ((*s)->ID(), static_cast<uint32_t>(2 + 2 * i));
    (void)(*s)->CloseRead();
  }
  flood.join();
  EXPECT_TRUE(done.load());
}

// ---- Keep-alive and idle limit ----

// A peer that answered a probe and then says nothing is dropped after two intervals and two
// time-outs, not before.
TEST(SessionKeepAlive, SilentPeerDroppedAfterTwoRounds) {
  // The answer must reach the session within one time-out of its start, also on a busy
  // machine.
  const Duration interval = 100ms, timeout = 400ms;
  RawPair p(Quick(interval, timeout));
  p.peer->set_skip_probes(false);
  auto probe = p.peer->Next();
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe->cmd, cmdNOP);
  p.peer->Send(cmdACK, probe->sid);
  const MonoTime answered = std::chrono::steady_clock::now();
  // Keep draining probes so the session's writes never block.
  std::thread drain([&] {
    while (p.peer->Next(5s).ok()) {
    }
  });
  ASSERT_TRUE(p.session->GetDieCh().WaitFor(5s));
  const Duration took = std::chrono::steady_clock::now() - answered;
  EXPECT_GE(took, 2 * interval + 2 * timeout - 20ms);
  EXPECT_LT(took, 2 * interval + 2 * timeout + 2s);
  (void)p.peer->conn().Close();
  drain.join();
}

TEST(SessionKeepAlive, PairStaysUpWhileIdle) {
  SessionPair p(kLinks[0], Quick(20ms, 1s));
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(p.client->IsClosed());
  EXPECT_FALSE(p.server->IsClosed());
  EXPECT_LT(p.client->GetRTT(), 500ms);
}

TEST(SessionKeepAlive, FakeClockDropsSilentPeer) {
  FakeClock clock;
  Config c = Quick(1s, 3s);
  RawPair p(c, false, &clock);
  ASSERT_TRUE(clock.WaitForPending(2));
  // Nothing ever comes from the peer: the first silence check closes the session.
  clock.Advance(2900ms);
  EXPECT_FALSE(p.session->GetDieCh().WaitFor(50ms));
  clock.Advance(200ms);
  EXPECT_TRUE(p.session->GetDieCh().WaitFor(5s));
  // The clock must outlive the session's tasks.
  EXPECT_TRUE(WaitTasksGone("plexon.", 5s));
}

TEST(SessionKeepAlive, IdleLimit) {
  // A long silence limit, so that only idleness can close these sessions.
  Config c = Quick(20ms, 1s);
  c.MaxIdleTimeout = 150ms;
  {
    // Only keep-alive frames: never idle.
    SessionPair p(kLinks[0], c);
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(p.client->IsClosed());
  }
  {
    SessionPair p(kLinks[0], c);
    auto s = p.client->OpenStream();
    ASSERT_TRUE(s.ok());
    const MonoTime opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.client->GetDieCh().WaitFor(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 150ms);
  }
}

}  // namespace
}  // namespace larimo::plexon
