/*
 * Runs KCP sessions end to end over UDP sockets on the loopback address: a bulk transfer through a
 * faulty relay, traffic from foreign addresses, and a blocked Read ended by a deadline or by
 * Close. The tests share one configuration and drive both ends themselves, closing sessions before
 * their listener. Each ends by waiting for the tasks whose names start with "kcp-" to go, so a
 * reader or update task that outlives its sessions fails the test.
 */
#include "lib/kcp/session.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <thread>

#include "base/net/udp.h"
#include "base/signal.h"
#include "base/task.h"
#include "testing/netlab/impair.h"

namespace larimo::kcp {
namespace {

// With a send window of 256 segments, Write blocks once 512 are queued, at most 512 * 1300 =
// 665,600 bytes. With writeDelay, small writes leave at the next timed flush, up to 40 ms later.
Config PathConfig() {
  Config c;
  c.kcp = Settings{.stream = true,
                   .intervalMs = 40,
                   .fastResend = 3,
                   .noCongestion = true,
                   .mtu = 1300,
                   .sndWnd = 256,
                   .rcvWnd = 512};
  c.writeDelay = true;
  return c;
}

// SHA-256 of a byte stream fed in pieces.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(Bytes b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Finalises the digest, so it can be called once, after the last Update. The two-digit format
  // keeps leading zeros: byte 10 prints as "0a", and 32 bytes give 64 digits.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string hex;
    for (unsigned int i = 0; i < n; i++) hex += fmt::format("{:02x}", md[i]);
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

TEST(Session, TwentyMiBHashedThroughLossReorderAndDuplication) {
  auto serverPc = *net::ListenUDP("127.0.0.1:0");
  netlab::SetBuffers(*serverPc, 2 << 20, 512 << 10);
  auto ln = *Listen(serverPc, PathConfig());
  auto relay = *netlab::ImpairRelay::Start(
      "127.0.0.1:0", serverPc->LocalAddr(),
      {.lossPercent = 5, .reorderPercent = 5, .dupPercent = 2, .seed = 42});
  auto clientPc = *net::ListenUDP("127.0.0.1:0");
  netlab::SetBuffers(*clientPc, 2 << 20, 512 << 10);
  // The client dials the relay instead of the server, so traffic in both directions crosses it and
  // the server sees the relay as the far address.
  auto client = *Dial(clientPc, relay->Addr(), PathConfig());
  const MonoTime start = std::chrono::steady_clock::now();

  constexpr size_t kTotal = 20 << 20;
  std::vector<uint8_t> data(kTotal);
  std::mt19937_64 rng(7);
  // Fills whole 8-byte words. kTotal is 20,971,520, a multiple of 8, so no tail stays zero; the
  // fixed seed gives the same words on every run.
  for (size_t i = 0; i + 8 <= kTotal; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  Sha256 whole;
  whole.Update(data);
  const std::string want = whole.Hex();

  std::string got;
  Signal clientDone;
  // The server needs its own thread: 20 MiB is far more than the send queue holds, so the client's
  // Write returns only if someone reads meanwhile. A failed ASSERT here leaves just the lambda;
  // `got` then stays empty and the final comparison fails.
  std::thread server([&] {
    auto s = ln->AcceptSession();
    ASSERT_TRUE(s.ok()) << s.error().message();
    Sha256 hash;
    std::vector<uint8_t> buf(64 * 1024);
    size_t n = 0;
    (*s)->SetReadDeadline(net::DeadlineIn(60s)).IgnoreError();
    // Read may return fewer bytes than the buffer holds, so the end is found by counting bytes
    // rather than calls.
    while (n < kTotal) {
      auto r = (*s)->Read(buf);
      ASSERT_TRUE(r.ok()) << r.error().message() << " after " << n;
      hash.Update(Bytes(buf.data(), *r));
      n += *r;
    }
    got = hash.Hex();
    ASSERT_TRUE((*s)->Write(std::string_view("done")).ok());
    // The answer must reach the client before the session goes.
    clientDone.WaitFor(60s);
    (void)(*s)->Close();
  });

  ASSERT_TRUE(client->Write(data).ok());
  char done[4];
  client->SetReadDeadline(net::DeadlineIn(60s)).IgnoreError();
  ASSERT_TRUE(ReadFull(*client, MutableBytes(reinterpret_cast<uint8_t*>(done), 4)).ok());
  EXPECT_EQ(std::string_view(done, 4), "done");
  // Lets the server thread close its session, now that the answer has arrived.
  clientDone.Set();
  // The time includes generating and hashing the data, since `start` is taken before both. It is
  // printed, not checked.
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("20 MiB in %.1f s\n", secs);
  (void)client->Close();
  // The join must come before `got` is read, because the server thread writes it without a lock.
  server.join();
  EXPECT_EQ(got, want);
  // Shows that the faults really happened; over a clean path the hashes would match too. The
  // transfer takes more than 16,000 datagrams, so 5 percent loss means hundreds of drops.
  EXPECT_GT(relay->dropped(), 0u);
  EXPECT_GT(relay->reordered(), 0u);
  EXPECT_GT(relay->duplicated(), 0u);
  (void)ln->Close();
  relay->Close();
  EXPECT_TRUE(WaitTasksGone("kcp-", 5s)) << fmt::format("{}", fmt::join(RunningTasks(), ","));
}

TEST(Session, IgnoresDatagramsOfOtherSources) {
  auto serverPc = *net::ListenUDP("127.0.0.1:0");
  auto ln = *Listen(serverPc, PathConfig());
  auto clientPc = *net::ListenUDP("127.0.0.1:0");
  auto client = *Dial(clientPc, serverPc->LocalAddr(), PathConfig());

  // A stranger who knows the conversation id pushes a segment at the client.
  auto stranger = *net::ListenUDP("127.0.0.1:0");
  // The segment carries the right conversation id, so only its source address tells it from the
  // server's. It is sent before the real exchange; the later comparison with "world" would show
  // its bytes.
  std::vector<uint8_t> forged;
  AppendSegment(forged, {.conv = client->conv(), .cmd = kCmdPush, .wnd = 100}, AsBytes("evil"));
  ASSERT_TRUE(stranger->WriteTo(forged, clientPc->LocalAddr()).ok());

  // The client must write before AcceptSession, because the listener makes a session only when a
  // first valid datagram arrives.
  ASSERT_TRUE(client->Write(std::string_view("hello")).ok());
  auto s = *ln->AcceptSession();
  char buf[5];
  s->SetReadDeadline(net::DeadlineIn(10s)).IgnoreError();
  ASSERT_TRUE(ReadFull(*s, MutableBytes(reinterpret_cast<uint8_t*>(buf), 5)).ok());
  ASSERT_TRUE(s->Write(std::string_view("world")).ok());
  client->SetReadDeadline(net::DeadlineIn(10s)).IgnoreError();
  ASSERT_TRUE(ReadFull(*client, MutableBytes(reinterpret_cast<uint8_t*>(buf), 5)).ok());
  EXPECT_EQ(std::string_view(buf, 5), "world");

  // Garbage from a new address makes no session.
  ASSERT_TRUE(stranger->WriteTo(AsBytes("not kcp at all, just bytes"), serverPc->LocalAddr()).ok());
  // A missing session can only be seen by waiting, so Accept gets a short deadline and must end
  // with a timeout, not another error.
  ln->SetAcceptDeadline(net::DeadlineIn(300ms));
  auto none = ln->AcceptSession();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrTimeout));
  (void)client->Close();
  (void)s->Close();
  (void)ln->Close();
  EXPECT_TRUE(WaitTasksGone("kcp-", 5s));
}

TEST(Session, DeadlinesAndCloseWakeBlockedCalls) {
  auto pc = *net::ListenUDP("127.0.0.1:0");
  auto peer = *net::ListenUDP("127.0.0.1:0");
  auto s = *Dial(pc, peer->LocalAddr(), PathConfig());
  uint8_t b[1];
  // The peer never sends anything, so only the deadline can end this Read.
  s->SetReadDeadline(net::DeadlineIn(50ms)).IgnoreError();
  auto r = s->Read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));

  // Clears the expired deadline; otherwise the next Read would end with ErrTimeout and not show
  // what Close does.
  s->SetReadDeadline({}).IgnoreError();
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);  // let Read block first; either order must work
    (void)s->Close();
  });
  r = s->Read(b);
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  // A second Close reports an error instead of succeeding again.
  EXPECT_FALSE(s->Close().ok());
  s.reset();
  EXPECT_TRUE(WaitTasksGone("kcp-", 5s));
}

}  // namespace
}  // namespace larimo::kcp
