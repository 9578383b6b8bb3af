/*
 * Checks the enciphered connection from both ends: MakePair joins two connections made from the
 * same key block over an in-memory pipe, with a Tap under end `a` whose record of bytes and writes
 * the tests compare with what `b` deciphers. Small messages pin down the 32-byte prefix and its
 * absence, then come mixed modes, a short key block and a peer that closes early. The last two
 * tests move larger amounts with several threads, where a lost order between enciphering and
 * sending would show up as garbled data.
 */
#include "conn/salsa20_conn.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>
#include <vector>

#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "base/random.h"
#include "message/key_block.h"
#include "testing/conn/test_util.h"

namespace larimo::conn {
namespace {

// The tap sits below `a`, so its `wire` and `writes` cover what `a` sends. What `b` sends goes
// into the other pipe end and is not counted there.
struct Pair {
  std::shared_ptr<Tap> tap;
  net::ConnPtr a, b;  // enciphered ends
  net::ConnPtr raw_b;
};

// Both ends get the same `random`, so they agree on the mode: an empty span gives prefix mode, 32
// bytes the keyed-header mode. The results are dereferenced unchecked, which needs Block() to be
// at least 56 bytes long.
Pair MakePair(std::span<const uint8_t> random) {
  auto [x, y] = net::Pipe(1 << 20);
  auto tap = std::make_shared<Tap>(x);
  auto block = Block();
  Pair p;
  p.tap = tap;
  p.raw_b = y;
  p.a = *NewSalsa20ConnFromBlock(tap, block, kSalt, random);
  p.b = *NewSalsa20ConnFromBlock(y, block, kSalt, random);
  return p;
}

TEST(Salsa20Conn, PrefixModeFirstWriteCarries32ExtraBytes) {
  Pair p = MakePair({});
  ASSERT_TRUE(p.a->Write(std::string_view("0123456789")).ok());
  // 32 prefix bytes and 10 data bytes make 42. The count of one write shows that the prefix leaves
  // together with the data and not in a call of its own.
  EXPECT_EQ(p.tap->wire.size(), 42u);
  EXPECT_EQ(p.tap->writes, 1);
  uint8_t buf[100];
  auto n = p.b->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "0123456789");
}

TEST(Salsa20Conn, PrefixModeOneByteReadTakes33Bytes) {
  Pair p = MakePair({});
  ASSERT_TRUE(p.a->Write(std::string_view("abc")).ok());
  uint8_t one[1];
  // This read has to take 32 prefix bytes and one data byte, 33 in all, though the caller gave
  // room for one. Taking more from the wire would need a buffer to keep "bc" for the next read.
  auto n = p.b->Read(one);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(one[0], 'a');
  // The other two bytes stay on the wire for the next read.
  uint8_t rest[10];
  n = p.b->Read(rest);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), *n), "bc");
}

TEST(Salsa20Conn, RandomBytesModeSendsNothingExtra) {
  uint8_t r[32];
  SecureRandom(r);
  Pair p = MakePair(r);
  ASSERT_TRUE(p.a->Write(std::string_view("0123456789")).ok());
  // Ten bytes in, ten on the wire. The first read on `b` must therefore strip nothing, or the
  // start of the message would be missing.
  EXPECT_EQ(p.tap->wire.size(), 10u);
  uint8_t buf[100];
  auto n = p.b->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "0123456789");
  // The reply runs through the second pair of streams, one per direction, so it shows that what
  // `b` enciphers with is what `a` deciphers with.
  ASSERT_TRUE(p.b->Write(std::string_view("back")).ok());
  n = p.a->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "back");
}

TEST(Salsa20Conn, MixedModesDoNotDecipher) {
  auto [x, y] = net::Pipe();
  auto block = Block();
  // The values do not matter here: passing 32 bytes is what selects the keyed-header mode for `a`,
  // while the empty span below leaves `b` in prefix mode.
  uint8_t r[32] = {1};
  auto a = *NewSalsa20ConnFromBlock(x, block, kSalt, r);
  auto b = *NewSalsa20ConnFromBlock(y, block, kSalt, {});
  // The message must be longer than 32 bytes: `b` strips the first 32 as a prefix that was never
  // sent, which leaves at most 32 of the 64 to return.
  std::string msg(64, 'z');
  ASSERT_TRUE(a->Write(msg).ok());
  uint8_t buf[64];
  auto n = b->Read(buf);
  // The read still succeeds, because a stream cipher carries no check value. The mismatch shows
  // only in the bytes, so they are compared with an equally long start of the message.
  ASSERT_TRUE(n.ok());
  EXPECT_NE(std::string(reinterpret_cast<char*>(buf), *n), msg.substr(0, *n));
}

TEST(Salsa20Conn, LargeWriteGoesOutInOneCall) {
  Pair p = MakePair({});
  std::vector<uint8_t> big(40000, 7);
  // Reading runs beside the write, so the test does not depend on the pipe having room for the
  // whole message.
  std::thread reader([&] {
    std::vector<uint8_t> got(big.size());
    ASSERT_TRUE(ReadFull(*p.b, got).ok());
    EXPECT_EQ(got, big);
  });
  ASSERT_TRUE(p.a->Write(big).ok());
  reader.join();
  // One call carries prefix and data together, 32 + 40000 = 40032 bytes, so even a large message
  // is not cut into pieces on its way down.
  EXPECT_EQ(p.tap->writes, 1);
  EXPECT_EQ(p.tap->wire.size(), 40032u);
}

TEST(Salsa20Conn, ShortKeyBlockIsAnError) {
  auto [x, y] = net::Pipe();
  // One byte under the limit: the seed ends at byte 55, so a complete block has 56 bytes.
  std::string block(55, 1);
  auto c = NewSalsa20ConnFromBlock(x, block, kSalt);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), message::ErrShortKeyBlock));
}

TEST(Salsa20Conn, PeerClosingInsidePrefixIsUnexpectedEOF) {
  auto [x, y] = net::Pipe();
  auto b = *NewSalsa20ConnFromBlock(y, Block(), kSalt);
  // Written on the raw end, so these 20 bytes arrive as the start of a prefix that needs 32. The
  // end of the stream then falls inside the prefix, and a plain end-of-file would make a cut
  // connection look like a finished one.
  ASSERT_TRUE(x->Write(std::string(20, 'q')).ok());
  ASSERT_TRUE(x->CloseWrite().ok());
  uint8_t buf[10];
  auto n = b->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), ErrUnexpectedEOF));
}

// Two tasks writing at once: every chunk must arrive whole and decipher to what was
// written, in both modes, over a pipe and over TCP (where writes may block part way).
TEST(Salsa20Conn, WritesOfConcurrentCallersAreNeverInterleaved) {
  // Each case moves 2 * 32 = 64 chunks of 65536 bytes, 4 MiB together. The reader takes the same
  // chunk size, so chunk borders on both ends line up as long as writes stay whole.
  constexpr size_t kChunk = 64 * 1024;
  constexpr int kPerWriter = 32;
  struct Case {
    const char* name;
    bool tcp;
    bool with_random;
  };
  const Case cases[] = {
      {"pipe, prefix", false, false},
      {"pipe, random bytes", false, true},
      {"tcp, prefix", true, false},
      {"tcp, random bytes", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::ConnPtr x, y;
    if (c.tcp) {
      auto l = *net::ListenTCP("127.0.0.1:0");
      // The accepted end is assigned on this thread; joining it before `y` is used makes the
      // assignment visible to the test.
      std::thread acc([&] { y = *l->Accept(); });
      x = *net::DialTCP(l->Addr(), std::chrono::seconds(5));
      acc.join();
      (void)l->Close();
    } else {
      std::tie(x, y) = net::Pipe(1 << 16);
    }
    uint8_t r[32];
    SecureRandom(r);
    std::span<const uint8_t> rnd =
        c.with_random ? std::span<const uint8_t>(r) : std::span<const uint8_t>();
    auto a = *NewSalsa20ConnFromBlock(x, Block(), kSalt, rnd);
    auto b = *NewSalsa20ConnFromBlock(y, Block(), kSalt, rnd);
    auto writer = [&](uint8_t fill) {
      // Each writer fills its chunks with one letter, so a mixed chunk is recognised by a second
      // value inside it, and a stream that lost its place by a first byte that is neither letter.
      std::vector<uint8_t> chunk(kChunk, fill);
      for (int i = 0; i < kPerWriter; ++i) {
        Status st = a->Write(chunk);
        ASSERT_TRUE(st.ok()) << "writer " << fill << ", write " << i << ": "
                             << st.error().message();
      }
    };
    std::thread w1(writer, 'a'), w2(writer, 'b');
    int counts[2] = {0, 0};
    // A failed ASSERT returns from the enclosing function only. Inside this lambda it ends the
    // reading, and the closes and joins below still run, so no joinable thread is destroyed.
    [&] {
      std::vector<uint8_t> chunk(kChunk);
      for (int i = 0; i < 2 * kPerWriter; ++i) {
        ASSERT_TRUE(ReadFull(*b, chunk).ok());
        ASSERT_TRUE(chunk[0] == 'a' || chunk[0] == 'b') << "chunk " << i << " garbled";
        for (uint8_t v : chunk) ASSERT_EQ(v, chunk[0]) << "chunk " << i << " mixes two writes";
        // 'a' counts in slot 0 and 'b' in slot 1. The check on the first byte above keeps the
        // index in range.
        counts[chunk[0] - 'a']++;
      }
    }();
    (void)a->Close();  // releases writers stuck after a failure
    (void)b->Close();
    w1.join();
    w2.join();
    EXPECT_EQ(counts[0], kPerWriter);
    EXPECT_EQ(counts[1], kPerWriter);
  }
}

// Returns the raw 32-byte digest, so a mismatch prints two short strings instead of two 10 MiB
// buffers.
std::string Sha(const std::vector<uint8_t>& v) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(v.data(), v.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// 10 MiB each way at once over loopback TCP, in both modes, checked by hash.
TEST(Salsa20Conn, TenMiBBothWaysOverTcp) {
  for (bool with_random : {false, true}) {
    SCOPED_TRACE(with_random);
    auto l = *net::ListenTCP("127.0.0.1:0");
    net::ConnPtr server_raw;
    std::thread acc([&] { server_raw = *l->Accept(); });
    auto client_raw = *net::DialTCP(l->Addr(), std::chrono::seconds(5));
    acc.join();
    uint8_t r[32];
    SecureRandom(r);
    std::span<const uint8_t> rnd =
        with_random ? std::span<const uint8_t>(r) : std::span<const uint8_t>();
    auto a = *NewSalsa20ConnFromBlock(client_raw, Block(), kSalt, rnd);
    auto b = *NewSalsa20ConnFromBlock(server_raw, Block(), kSalt, rnd);
    const size_t kSize = 10 << 20;
    std::vector<uint8_t> ab(kSize), ba(kSize);
    // One direction carries random bytes, the other a pattern that repeats every 256 bytes, so
    // data of one direction turning up in the other would change the hash.
    for (size_t i = 0; i < kSize; i++) ab[i] = uint8_t(RandUint32()), ba[i] = uint8_t(i * 3);
    auto send = [](net::ConnPtr c, const std::vector<uint8_t>& data) {
      // 10 MiB is 10485760 bytes: 349 writes of 30000 and a last one of 15760. The std::min keeps
      // that last span inside the buffer.
      for (size_t off = 0; off < data.size(); off += 30000) {
        size_t n = std::min<size_t>(30000, data.size() - off);
        ASSERT_TRUE(c->Write({data.data() + off, n}).ok());
      }
    };
    auto recv = [kSize](net::ConnPtr c, std::vector<uint8_t>* out) {
      out->resize(kSize);
      ASSERT_TRUE(ReadFull(*c, *out).ok());
    };
    std::vector<uint8_t> got_b, got_a;
    // Sending and receiving need a thread each on both ends. If both ends sent first and read
    // later, the socket buffers would fill and both sends would wait for good.
    std::thread t1([&] { send(a, ab); });
    std::thread t2([&] { send(b, ba); });
    std::thread t3([&] { recv(b, &got_b); });
    std::thread t4([&] { recv(a, &got_a); });
    t1.join(), t2.join(), t3.join(), t4.join();
    EXPECT_EQ(Sha(got_b), Sha(ab));
    EXPECT_EQ(Sha(got_a), Sha(ba));
    a->Close().IgnoreError();
    b->Close().IgnoreError();
    l->Close().IgnoreError();
  }
}

}  // namespace
}  // namespace larimo::conn
