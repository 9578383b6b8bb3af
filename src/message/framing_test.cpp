// The length-prefixed framing over real sockets and byte streams: one write per message, exact
// reads that leave what follows on the stream, and clean failures on bad prefixes.
#include "message/framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "base/net/tcp.h"
#include "message/msg.h"
#include "message/session.h"
#include "message/transport.h"
#include "testing/message/test_util.h"

namespace larimo::message {
namespace {

using testing::Hex;
using testing::ToHex;

// Records every Write call, so that a test sees how a message was cut into writes.
class CountingWriter final : public Writer {
 public:
  using Writer::Write;
  Status Write(Bytes data) override {
    // The bytes are copied because PackConnMessage returns its buffer to the pool right after the
    // write.
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }
  std::vector<std::string> writes;
};

// Refuses all writes with one recognisable error, so a test can tell the writer's error from one
// made by the framing.
class FailingWriter final : public Writer {
 public:
  using Writer::Write;
  Status Write(Bytes) override { return ErrClosedPipe; }
};

// Two connected socket ends as Conns.
struct SocketPair {
  SocketPair() {
    int fds[2];
    // EXPECT is used because ASSERT returns a value-less statement, which a constructor does not
    // allow.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = net::NewConnFromFd(fds[0]).value();
    b = net::NewConnFromFd(fds[1]).value();
  }
  net::ConnPtr a, b;
};

// A small header with a string, a number and a map entry. Its encoding stays short enough for the
// length to fit in one byte, which OneWritePerMessage relies on.
Message Header(std::string path) {
  Message m;
  m.RequestId = 7;
  m.Path = std::move(path);
  m.Action = "POST";
  m.Version = "0.2.57";
  m.Extra["id"] = "x";
  return m;
}

TEST(Framing, OneWritePerMessage) {
  CountingWriter w;
  Message m = Header("/transport/echo");
  ASSERT_TRUE(PackConnMessage(w, m).ok());
  ASSERT_EQ(w.writes.size(), 1u);
  std::string body = m.Marshal().value();
  EXPECT_EQ(w.writes[0].size(), 4 + body.size());
  // The length is little-endian, so a body below 256 bytes shows its size in the first byte and
  // zeros in the other three.
  EXPECT_EQ(ToHex(w.writes[0].substr(0, 4)),
            ToHex(std::string{static_cast<char>(body.size()), 0, 0, 0}));
  EXPECT_EQ(w.writes[0].substr(4), body);
}

TEST(Framing, EmptyBodyIsFourZeroBytes) {
  CountingWriter w;
  ASSERT_TRUE(PackConnMessage(w, EchoResponse()).ok());
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(ToHex(w.writes[0]), "00 00 00 00");

  std::string stream = w.writes[0] + "tail";
  BytesReader r(stream);
  EchoResponse e;
  e.Status = "kept";  // decoding does not clear: nothing came, so nothing changes
  ASSERT_TRUE(UnpackConnMessage(r, e).ok());
  EXPECT_EQ(e.Status, "kept");
  EXPECT_EQ(r.remaining(), 4u);
}

TEST(Framing, WriterErrorIsReturnedUnchanged) {
  FailingWriter w;
  EXPECT_TRUE(Is(PackConnMessage(w, Header("/a")).error(), ErrClosedPipe));
}

TEST(Framing, MessagesBackToBackOverASocketPair) {
  SocketPair p;
  Message h = Header("/transport/netinfo");
  NetInfo n;
  n.LocalIpv4 = "192.168.1.2";
  n.LocalPort = 8896;
  // Everything is written before anything is read, on one thread. That works because the few bytes
  // fit in the socket's buffer; large messages here would block.
  ASSERT_TRUE(PackConnMessage(*p.a, h).ok());
  ASSERT_TRUE(PackConnMessage(*p.a, n).ok());
  ASSERT_TRUE(p.a->Write(std::string_view("RAW")).ok());

  Message gotH;
  ASSERT_TRUE(UnpackConnMessage(*p.b, gotH).ok());
  EXPECT_EQ(gotH, h);
  NetInfo gotN;
  ASSERT_TRUE(UnpackConnMessage(*p.b, gotN).ok());
  EXPECT_EQ(gotN, n);
  // The framing took exactly its bytes: the raw data behind stays for the caller.
  uint8_t raw[3];
  ASSERT_TRUE(ReadFull(*p.b, raw).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 3), "RAW");
}

TEST(Framing, StreamEndsAndBadPrefixes) {
  struct Case {
    const char* name;
    std::string stream;
    const Error* want;
  };
  // Prefixes are little-endian: 01 00 40 00 is 4194305, one above kMaxMessageSize, and is refused
  // at once. 00 00 40 00 is exactly the limit, so it passes the check and fails later, when the
  // body ends after three bytes. ff ff ff ff reads as -1.
  const Case cases[] = {
      {"nothing at all", "", &ErrEOF},
      {"two bytes of prefix", Hex("05 00"), &ErrUnexpectedEOF},
      {"prefix without body", Hex("05 00 00 00"), &ErrUnexpectedEOF},
      {"body cut short", Hex("05 00 00 00 0a 02"), &ErrUnexpectedEOF},
      {"negative prefix", Hex("ff ff ff ff 0a 00"), &ErrMessageLength},
      {"prefix above the limit", Hex("01 00 40 00 0a 00"), &ErrMessageLength},
      {"large prefix with little behind", Hex("00 00 40 00") + "abc", &ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    if (!c.stream.empty()) {
      ASSERT_TRUE(p.a->Write(c.stream).ok());
    }
    // Closing the writing side gives the reader an end of stream; without it the short cases would
    // wait for more bytes forever.
    ASSERT_TRUE(p.a->CloseWrite().ok());
    EchoResponse e;
    Status st = UnpackConnMessage(*p.b, e);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(Is(st.error(), *c.want)) << st.error().message();
  }
}

TEST(Framing, BadPrefixReadsNothingMore) {
  std::string stream = Hex("ff ff ff ff") + "after";
  BytesReader r(stream);
  EchoResponse e;
  EXPECT_TRUE(Is(UnpackConnMessage(r, e).error(), ErrMessageLength));
  // The five bytes of "after" are still there, so the reader stopped at the prefix.
  EXPECT_EQ(r.remaining(), 5u);
}

TEST(Framing, DecodingErrorPassesThrough) {
  // The prefix announces one byte. 0x0c is field 1 with wire type 4, an end of group that no start
  // came before.
  std::string stream = Hex("01 00 00 00 0c");
  BytesReader r(stream);
  EchoResponse e;
  EXPECT_EQ(UnpackConnMessage(r, e).error().message(),
            "proto: EchoResponse: wiretype end group for non-group");
}

TEST(Framing, BodiesAroundThePoolSizesAndLarge) {
  // With a one-byte tag and a two-byte length, the first three sizes give bodies of 1023, 1024 and
  // 1025 bytes, around the 1024-byte pool class. A body of about 300000 bytes, if above the
  // largest class, is read in steps of 65536, 65536, 131072 and the rest.
  for (size_t n : {1020u, 1021u, 1022u, 8000u, 100'000u, 300'000u}) {
    SCOPED_TRACE(n);
    UdpCandicate c;
    c.Json = std::string(n, 'j');
    StringWriter w;
    ASSERT_TRUE(PackConnMessage(w, c).ok());
    std::string stream = w.out + "next";
    BytesReader r(stream);
    UdpCandicate got;
    ASSERT_TRUE(UnpackConnMessage(r, got).ok());
    EXPECT_EQ(got, c);
    EXPECT_EQ(r.remaining(), 4u);
  }
}

TEST(Framing, RecordAboveTheLimitIsNotWritten) {
  UdpCandicate c;
  // The text alone fills the limit, so its tag and length push the record over it. The size is
  // checked before a buffer is taken or anything is written.
  c.Json = std::string(kMaxMessageSize, 'j');
  CountingWriter w;
  EXPECT_TRUE(Is(PackConnMessage(w, c).error(), ErrMessageLength));
  EXPECT_TRUE(w.writes.empty());
}

TEST(Framing, PackMessageLaysOutOneFrame) {
  CheckExternalAddr c;
  c.NewAddr = "1.2.3.4:8896";
  std::string want = c.Marshal().value();
  // Three spare bytes of 0xEE stand behind the frame; they must come out unchanged, which shows
  // that nothing is written past the returned length.
  std::string buf(4 + c.Size() + 3, '\xEE');
  auto n = PackMessage({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, c);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4 + want.size());
  EXPECT_EQ(buf.substr(4, want.size()), want);
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), want.size());
  EXPECT_EQ(buf.substr(*n), "\xEE\xEE\xEE");

  // A header and a body back to back, as the registration sends them in one write.
  Message h = Header("/device/peer");
  DeviceRegistRequest req;
  req.DeviceId = "D";
  // The 8 covers the two four-byte prefixes. The size has to be exact or larger, since PackMessage
  // stops the process on a short buffer.
  std::string both(8 + h.Size() + req.Size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(both.data());
  size_t first = PackMessage({p, 4 + h.Size()}, h).value();
  // The second frame starts where the first one ended, as given by the returned length, and gets
  // all the space that is left.
  size_t second = PackMessage({p + first, both.size() - first}, req).value();
  EXPECT_EQ(first + second, both.size());
  BytesReader r(both);
  Message gotH;
  DeviceRegistRequest gotReq;
  ASSERT_TRUE(UnpackConnMessage(r, gotH).ok());
  ASSERT_TRUE(UnpackConnMessage(r, gotReq).ok());
  EXPECT_EQ(gotH, h);
  EXPECT_EQ(gotReq, req);
}

}  // namespace
}  // namespace larimo::message
