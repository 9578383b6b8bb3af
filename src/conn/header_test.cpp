/*
 * Runs the keyed header writer and reader against each other over in-memory pipes, with a TCP pair
 * where a read deadline has to fire. Tap sits between writer and pipe to count writes and keep the
 * wire bytes, while Forge enciphers headers the writer would not produce. Reader and writer are
 * built from the same Block() and kSalt, and a reader starts at the first byte its writer sent,
 * since the cipher stream has to be followed from there.
 */
#include "conn/header.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "base/random.h"
#include "conn/identify.h"
#include "conn/salsa20_conn.h"
#include "message/key_block.h"
#include "message/transport.h"
#include "testing/conn/test_util.h"

namespace larimo::conn {
namespace {

// The path is one byte longer than path_len because of the leading slash: Header(10) has an
// 11-byte path.
message::Message Header(size_t path_len) {
  message::Message m;
  m.Action = "POST";
  m.Path = "/" + std::string(path_len, 'p');
  return m;
}

TEST(KeyedHeader, HeaderAndMessageLeaveInOneWrite) {
  auto [x, y] = net::Pipe(1 << 20);
  auto tap = std::make_shared<Tap>(x);
  auto w = *NewMessageHeaderWriterFromBlock(Block(), kSalt, tap);
  message::Message m = Header(10);
  // Grow the path until the encoding is exactly 100 bytes.
  while (m.Size() < 100) m.Path += "x";
  ASSERT_EQ(m.Size(), 100u);
  ASSERT_TRUE(w->WriteMessage(m, 0).ok());
  EXPECT_EQ(tap->writes, 1);
  // 40 fixed bytes plus the 100-byte message: enciphering adds no length.
  EXPECT_EQ(tap->wire.size(), 140u);
  // With a data length of 0 nothing is left to write, so this is ErrEOF and not ErrDataTooLong.
  auto n = w->Write(AsBytes("more"));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), ErrEOF));

  auto r = *NewMessageReader(Block(), kSalt, y);
  auto h = r->ReadMessage();
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->message.Path, m.Path);
  EXPECT_EQ(h->dataLen, 0);
  // The reader gets these by deciphering the first 32 wire bytes. An encrypted connection started
  // afterwards depends on the two copies being equal.
  EXPECT_EQ(r->RanBytes(), w->RanBytes());
}

TEST(KeyedHeader, DataBeyondTheAnnouncedLengthIsAnError) {
  auto [x, y] = net::Pipe(1 << 20);
  auto tap = std::make_shared<Tap>(x);
  auto w = *NewMessageHeaderWriterFromBlock(Block(), kSalt, tap);
  ASSERT_TRUE(w->WriteMessage(Header(5), 4).ok());
  // Taken before any data goes out, so the check below measures the data alone, whatever the
  // message encodes to.
  const size_t header_bytes = tap->wire.size();
  auto n = w->Write(AsBytes("0123456789"));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), ErrDataTooLong)) << n.error().message();
  // The announced bytes went out and nothing more.
  EXPECT_EQ(tap->wire.size(), header_bytes + 4);
  // The failed write used up all 4 announced bytes, so the error is now ErrEOF and Close finds
  // nothing owed.
  EXPECT_TRUE(Is(w->Write(AsBytes("x")).error(), ErrEOF));
  EXPECT_TRUE(w->Close().ok());

  auto r = *NewMessageReader(Block(), kSalt, y);
  ASSERT_TRUE(r->ReadMessage().ok());
  uint8_t buf[16];
  // The buffer has room for 16 bytes, yet the read stops at the 4 announced.
  auto got = r->Read(buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *got), "0123");
  EXPECT_TRUE(Is(r->Read(buf).error(), ErrEOF));
}

TEST(KeyedHeader, ClosingWhileDataIsOwedIsAnError) {
  auto [x, y] = net::Pipe(1 << 20);
  auto w = *NewMessageHeaderWriterFromBlock(Block(), kSalt, x);
  ASSERT_TRUE(w->WriteMessage(Header(5), 10).ok());
  // A refused Close leaves the writer usable: of the 10 announced bytes, 4 and then 6 are still
  // written below, and only then does Close succeed.
  EXPECT_TRUE(Is(w->Close().error(), ErrDataOwed));
  ASSERT_TRUE(w->Write(AsBytes("0123")).ok());
  EXPECT_TRUE(Is(w->Close().error(), ErrDataOwed));
  auto n = w->Write(AsBytes("456789"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 6u);
  EXPECT_TRUE(w->Close().ok());

  auto r = *NewMessageReader(Block(), kSalt, y);
  ASSERT_TRUE(r->ReadMessage().ok());
  std::vector<uint8_t> data(10);
  // The data was written in two pieces, 4 and 6 bytes, and a single Read may return just the
  // first.
  ASSERT_TRUE(ReadFull(*r, data).ok());
  EXPECT_EQ(std::string(data.begin(), data.end()), "0123456789");
}

TEST(KeyedHeader, BodyRoundTripAndEncryptedConnectionAfterIt) {
  auto [x, y] = net::Pipe(1 << 20);
  auto w = *NewMessageHeaderWriterFromBlock(Block(), kSalt, x);
  message::PingRequest ping;
  ping.TargetAddr = "10.0.0.1:8896";
  ASSERT_TRUE(w->WriteMessageData(Header(8), ping).ok());
  auto r = *NewMessageReader(Block(), kSalt, y);
  auto h = r->ReadMessage();
  ASSERT_TRUE(h.ok());
  message::PingRequest got;
  ASSERT_TRUE(r->ReadData(got).ok());
  EXPECT_EQ(got.TargetAddr, ping.TargetAddr);
  // Both ends go on as an encrypted connection keyed with the header's random bytes.
  auto a = *NewSalsa20ConnFromBlock(x, Block(), kSalt, w->RanBytes());
  // Non-empty random bytes make the constructor step its streams past the 32-byte prefix, so no
  // second prefix is sent and "after" crosses as five bytes. With differing arrays the two ends
  // would start from different cipher states.
  auto b = *NewSalsa20ConnFromBlock(y, Block(), kSalt, r->RanBytes());
  ASSERT_TRUE(a->Write(AsBytes("after")).ok());
  uint8_t buf[8];
  auto n = b->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "after");
}

// Uniformly random leading bytes would pass for TLS about once in 512 (top bit of byte 0 set, byte
// 2 equal to 1), roughly 20 times in 10000. The loop is long enough to notice a writer that does
// not keep clear of such starts.
TEST(KeyedHeader, FirstBytesNeverSniffAsHttpOrTls) {
  auto [x, y] = net::Pipe(4096);
  const message::Message m = Header(1);
  for (int i = 0; i < 10000; i++) {
    // Nothing reads from y, and 10000 headers of more than 40 bytes would not fit the 4096-byte
    // pipe, so the bytes are only recorded.
    auto tap = std::make_shared<Tap>(x, /*forward=*/false);
    auto w = *NewMessageHeaderWriterFromBlock(Block(), kSalt, tap);
    ASSERT_TRUE(w->WriteMessage(m, 0).ok());
    std::span<const uint8_t, kSniffBytes> head(tap->wire.data(), kSniffBytes);
    ASSERT_EQ(SniffKind(head), kConnOther) << i;
  }
}

// Builds the enciphered wire bytes of a header whose fixed part is given in plain text.
std::vector<uint8_t> Forge(const uint8_t plain_fixed[8], size_t msg_len) {
  auto kb = *message::ParseKeyBlock(Block());
  auto enc = salsa20stream::NewSalsa20Stream(kb.key, kb.nonce, kb.seed, kSalt, true);
  // The 32 leading bytes and the message stay zero; only the eight bytes copied to offset 32
  // matter to the cases.
  std::vector<uint8_t> plain(40 + msg_len, 0);
  std::memcpy(plain.data() + 32, plain_fixed, 8);
  std::vector<uint8_t> wire(plain.size());
  enc->XORKeyStream(wire.data(), plain.data(), plain.size());
  return wire;
}

TEST(KeyedHeader, CorruptHeadersGiveTheirErrors) {
  struct Case {
    uint8_t fixed[8];
    const Error* want;
  };
  // The eight bytes are version, reserved, L and data length, little-endian. A nonzero reserved
  // byte reports the version error. The last two data lengths are -1 and 2147483647, one negative
  // and one above the 16777216 limit.
  const Case cases[] = {
      {{3, 0, 5, 0, 0, 0, 0, 0}, &ErrVersionNotMatch},
      {{2, 1, 5, 0, 0, 0, 0, 0}, &ErrVersionNotMatch},
      {{2, 0, 0, 0, 0, 0, 0, 0}, &ErrHeaderLenIllegal},
      {{2, 0, 5, 0, 0xff, 0xff, 0xff, 0xff}, &ErrDataLenIllegal},
      {{2, 0, 5, 0, 0xff, 0xff, 0xff, 0x7f}, &ErrDataLenIllegal},
  };
  for (const Case& c : cases) {
    auto [x, y] = net::Pipe(1 << 16);
    // Five message bytes follow to match L = 5. The pipe stays open, so a reader wanting bytes
    // that were not there would wait for its deadline instead of reporting the header error.
    ASSERT_TRUE(x->Write(Forge(c.fixed, 5)).ok());
    auto r = *NewMessageReader(Block(), kSalt, y);
    auto h = r->ReadMessage();
    ASSERT_FALSE(h.ok());
    EXPECT_TRUE(Is(h.error(), *c.want)) << h.error().message();
  }
}

TEST(KeyedHeader, SilentPeerTimesOut) {
  auto l = *net::ListenTCP("127.0.0.1:0");
  auto c = *net::DialTCP(l->Addr(), std::chrono::seconds(5));
  auto s = *l->Accept();
  // 20 bytes are half of the fixed part, so the reader has to wait for more and only the deadline
  // can end the wait.
  ASSERT_TRUE(c->Write(std::string(20, 'z')).ok());
  auto r = *NewMessageReader(Block(), kSalt, s);
  auto h = r->ReadMessage(std::chrono::milliseconds(100));
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(Is(h.error(), ErrTimeout));
}

TEST(KeyedHeader, RandomInputNeverCrashesTheReader) {
  for (int i = 0; i < 2000; i++) {
    auto [x, y] = net::Pipe(1 << 16);
    std::string junk = SecureRandomBytes(static_cast<size_t>(RandIntn(300)));
    if (!junk.empty()) {
      ASSERT_TRUE(x->Write(junk).ok());
    }
    // Ending the stream makes a short input fail at once; otherwise the reader would wait out its
    // 10-second default.
    ASSERT_TRUE(x->CloseWrite().ok());
    auto r = *NewMessageReader(Block(), kSalt, y);
    auto h = r->ReadMessage();
    if (!h.ok()) continue;
    uint8_t buf[64];
    // Junk that happens to decode is read until the first error, whether the announced length or
    // the stream runs out first. The content is not checked.
    while (r->Read(buf).ok()) {
    }
  }
}

TEST(KeyedHeader, ShortKeyBlockIsRefused) {
  auto [x, y] = net::Pipe();
  // 55 bytes is one short of the 56-byte minimum.
  EXPECT_TRUE(
      Is(NewMessageReader(std::string(55, 'k'), kSalt, y).error(), message::ErrShortKeyBlock));
  EXPECT_TRUE(Is(NewMessageHeaderWriterFromBlock(std::string(10, 'k'), kSalt, x).error(),
                 message::ErrShortKeyBlock));
}

TEST(KeyedHeaderDeathTest, DataBeforeHeaderIsAProgrammingError) {
  auto [x, y] = net::Pipe();
  auto w = *NewMessageHeaderWriterFromBlock(Block(), kSalt, x);
  // The statement runs in a child process, so the parent's writer is untouched. The announced
  // length starts at -1, which keeps "no header yet" apart from 0, "nothing left", where the
  // answer is ErrEOF.
  EXPECT_DEATH((void)w->Write(AsBytes("x")), "Message not write");
  auto r = *NewMessageReader(Block(), kSalt, y);
  uint8_t b[1];
  EXPECT_DEATH((void)r->Read(b), "small readDataLen");
}

}  // namespace
}  // namespace larimo::conn
