// Stream swapping between two multiplexer sessions over in-memory pipes: the relay (each
// end a SwapListener) and the direct path (its streams carry a 4-byte stream id first, as
// the transport's swap request would).
#include "lib/swapplexon/swap.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/pipe.h"
#include "base/select.h"
#include "base/task.h"
#include "plexon/config.h"
#include "plexon/session.h"
#include "plexon/swap_session.h"

namespace larimo::swapplexon {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWait = 10s;

Status Announce(uint32_t id, const net::ConnPtr& c) {
  uint8_t b[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
  return c->Write(Bytes(b, 4));
}

// The requesting side's processor: replacements are streams of the direct session.
class DirectProcessor final : public SwapConnProcessor {
 public:
  std::shared_ptr<plexon::Session> direct;
  std::atomic<bool> down{false};
  Status OnClientConnected(std::string_view) override { return Ok(); }
  Result<net::ConnPtr> OpenClientSwapConn(std::string_view) override { return Open(); }
  Result<net::ConnPtr> OpenDirectSwapConn(std::string_view) override { return Open(); }

 private:
  Result<net::ConnPtr> Open() {
    if (down) return NewError("peer not found");
    return direct->Open();
  }
};

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [r1, r2] = net::Pipe();
    auto [d1, d2] = net::Pipe();
    relayClient_ = *plexon::Client(r1, plexon::forwarderWifiMuxConfig);
    relayServer_ = *plexon::Server(r2, plexon::forwarderWifiMuxConfig);
    proc_->direct = *plexon::Client(d1, plexon::directMuxConfig);
    directServer_ = *plexon::Server(d2, plexon::directMuxConfig);
    a_ = std::make_shared<SwapListener>("tok:b", plexon::SwapMuxSession(relayClient_), proc_);
    b_ = std::make_shared<SwapListener>("tok:b", plexon::SwapMuxSession(relayServer_),
                                        std::weak_ptr<SwapConnProcessor>());
  }
  void TearDown() override {
    (void)a_->Close();
    (void)b_->Close();
    (void)proc_->direct->Close();
    (void)directServer_->Close();
    for (auto& t : tasks_) t.join();
    // The sessions' tasks end before the test does (and before the process exits).
    EXPECT_TRUE(WaitTasksGone("plexon.", kWait));
  }

  // B's side of the direct path: each stream names the id it replaces.
  void ServeSwaps() {
    tasks_.emplace_back([this] {
      for (;;) {
        auto s = directServer_->Accept();
        if (!s.ok()) return;
        uint8_t b[4];
        if (!ReadFull(**s, MutableBytes(b, 4)).ok()) continue;
        uint32_t id = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
        Status st = b_->SwapServerConn("tok:b", id, *s);
        std::lock_guard l(mu_);
        serverSwaps_.push_back(st.ok() ? "" : st.error().message());
      }
    });
  }

  // A relayed stream opened by A and accepted by B.
  std::pair<SwapConnPtr, SwapConnPtr> Pair() {
    auto a = a_->OpenStream();
    EXPECT_TRUE(a.ok());
    (void)(*a)->Write(AsBytes("hi"));
    auto b = b_->AcceptStream();
    EXPECT_TRUE(b.ok());
    uint8_t buf[2];
    EXPECT_TRUE(ReadFull(**b, MutableBytes(buf, 2)).ok());
    return {std::static_pointer_cast<SwapConn>(*a), *b};
  }

  std::shared_ptr<plexon::Session> relayClient_, relayServer_, directServer_;
  std::shared_ptr<DirectProcessor> proc_ = std::make_shared<DirectProcessor>();
  SwapListenerPtr a_, b_;
  std::vector<std::thread> tasks_;
  std::mutex mu_;
  std::vector<std::string> serverSwaps_;
};

// A download from B, moved mid-transfer: A reads every relayed byte, then the replacement's,
// in order; the relay then carries nothing more and later streams go direct.
TEST_F(Swap, DownloadMovesMidTransferWithoutLosingAByte) {
  ServeSwaps();
  auto [a, b] = Pair();
  constexpr size_t kTotal = 8 << 20;
  constexpr size_t kChunk = 32 << 10;
  auto byteAt = [](size_t i) { return static_cast<uint8_t>(i * 31 + (i >> 13)); };
  Signal half;
  std::thread writer([&, b = b] {
    std::vector<uint8_t> chunk(kChunk);
    for (size_t off = 0; off < kTotal; off += kChunk) {
      for (size_t i = 0; i < kChunk; i++) chunk[i] = byteAt(off + i);
      ASSERT_TRUE(b->Write(chunk).ok());
      if (off == kTotal / 2) half.Set();
    }
    (void)b->CloseWrite();
  });
  ASSERT_TRUE(half.WaitFor(kWait));
  ASSERT_TRUE(a_->SwapClientConns(Announce).ok());
  EXPECT_TRUE(a->IsSwapped());

  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  bool ordered = true;
  (void)a->SetReadDeadline(net::DeadlineIn(kWait));
  for (;;) {
    auto r = a->Read(buf);
    if (!r.ok()) {
      EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().message();
      break;
    }
    for (size_t i = 0; i < *r; i++) ordered = ordered && buf[i] == byteAt(got + i);
    got += *r;
  }
  writer.join();
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(b->IsSwapped());
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(serverSwaps_, std::vector<std::string>{""});
  }
  // After the swap a new stream of A's listener is a direct one.
  auto next = a_->OpenStream();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(std::dynamic_pointer_cast<SwapConn>(*next), nullptr);
  (void)(*next)->Close();
  // Without a direct path the listener relays again.
  proc_->down = true;
  auto relayed = a_->OpenStream();
  ASSERT_TRUE(relayed.ok());
  EXPECT_NE(std::dynamic_pointer_cast<SwapConn>(*relayed), nullptr);
}

// A requesting-side write right after the swap while B sends nothing: it waits for the
// relayed end, then ends its own relayed data and goes over the replacement; with a nearer
// write deadline it fails with "i/o timeout" and writes nothing.
TEST_F(Swap, RequestingWriteWaitsForTheRelayedEnd) {
  ServeSwaps();
  auto [a, b] = Pair();
  ASSERT_TRUE(a_->SwapClientConns(Announce).ok());

  (void)a->SetWriteDeadline(net::DeadlineIn(1s));
  MonoTime start = std::chrono::steady_clock::now();
  auto st = a->Write(AsBytes("early"));
  Duration took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "i/o timeout");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, kRelayedEndWait);

  (void)a->SetWriteDeadline(MonoTime{});
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->Write(AsBytes("late")).ok());
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kRelayedEndWait - 100ms);
  // B reads the relayed stream to its end, then the replacement: only "late" arrived.
  (void)b->SetReadDeadline(net::DeadlineIn(kWait));
  uint8_t buf[16];
  auto r = b->Read(buf);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(AsText(Bytes(buf, *r)), "late");
  EXPECT_TRUE(b->IsSwapped());
}

TEST_F(Swap, RefusedSwaps) {
  ServeSwaps();
  auto [a, b] = Pair();
  // An id B does not have.
  auto stray = proc_->direct->Open();
  ASSERT_TRUE(stray.ok());
  ASSERT_TRUE(Announce(a->ID() + 100, *stray).ok());
  // The real one, twice: the second is refused and the first replacement stays.
  ASSERT_TRUE(a_->SwapClientConns(Announce).ok());
  auto again = proc_->direct->Open();
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(Announce(a->ID(), *again).ok());
  EXPECT_EQ(a->doClientSwap(*again, Announce).error().message(), "already swapped");
  auto deadline = net::DeadlineIn(kWait);
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (serverSwaps_.size() == 3) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    Select().After(10ms, [] {}).Run();
  }
  std::lock_guard l(mu_);
  EXPECT_EQ(serverSwaps_, (std::vector<std::string>{"not find conn", "", "already swapped"}));
  (void)a->Close();
  EXPECT_EQ(a->doClientSwap(*again, Announce).error().message(), "connection already closed");
}

// No direct stream to be had: every stream stays relayed and keeps working.
TEST_F(Swap, NoReplacementKeepsRelaying) {
  auto [a, b] = Pair();
  proc_->down = true;
  EXPECT_FALSE(a_->SwapClientConns(Announce).ok());
  EXPECT_FALSE(a->IsSwapped());
  ASSERT_TRUE(a->Write(AsBytes("still")).ok());
  uint8_t buf[5];
  (void)b->SetReadDeadline(net::DeadlineIn(kWait));
  ASSERT_TRUE(ReadFull(*b, MutableBytes(buf, 5)).ok());
  auto relayed = a_->OpenStream();
  ASSERT_TRUE(relayed.ok());
  EXPECT_NE(std::dynamic_pointer_cast<SwapConn>(*relayed), nullptr);
}

// The accepting side's relay ending closes its streams together with their replacements.
TEST_F(Swap, ClosingTheListenerClosesMovedStreams) {
  ServeSwaps();
  auto [a, b] = Pair();
  ASSERT_TRUE(a_->SwapClientConns(Announce).ok());
  auto deadline = net::DeadlineIn(kWait);
  while (!b->IsSwapped()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    Select().After(10ms, [] {}).Run();
  }
  (void)relayServer_->Close();
  EXPECT_TRUE(b_->IsClosed());
  EXPECT_TRUE(b->IsClosed());
  (void)a->SetReadDeadline(net::DeadlineIn(kWait));
  uint8_t buf[4];
  auto r = a->Read(buf);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace larimo::swapplexon
