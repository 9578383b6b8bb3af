#include "ostrel/pkg/compression/flate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <string>

#include "base/net/tcp.h"

namespace larimo::ostrel::compression {
namespace {

std::pair<net::ConnPtr, net::ConnPtr> SocketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {*net::NewConnFromFd(fds[0]), *net::NewConnFromFd(fds[1])};
}

// A finished raw DEFLATE stream of `text`, made by zlib directly.
std::string Finished(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = text.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Each write must be readable on the far side before the next write is made: the reader
// would otherwise block here for ever (the socket stays open).
TEST(Flate, EveryWriteIsReadableAtOnceOnTheOtherSide) {
  auto [a, b] = SocketPair();
  AutomaticallyFlushingFlateWriter writer(a.get());
  FlateReader reader(b.get());
  const std::string messages[] = {"first", std::string(100000, 'r'), "", "third"};
  for (const std::string& m : messages) {
    ASSERT_TRUE(writer.Write(m).ok());
    std::string got(m.size(), '\0');
    ASSERT_TRUE(
        ReadFull(reader, MutableBytes(reinterpret_cast<uint8_t*>(got.data()), got.size())).ok());
    EXPECT_EQ(got, m);
  }
  // A connection that ends without the stream's final block ends mid-stream.
  ASSERT_TRUE(a->Close().ok());
  uint8_t byte;
  EXPECT_TRUE(Is(reader.Read(MutableBytes(&byte, 1)).error(), ErrUnexpectedEOF));
}

TEST(Flate, AnEmptyWriteSendsTheSyncMarker) {
  StringWriter out;
  AutomaticallyFlushingFlateWriter writer(&out);
  ASSERT_TRUE(writer.Write(std::string_view()).ok());
  // An empty stored block, not final: header bits, then LEN 0 and NLEN 0xffff.
  ASSERT_GE(out.out.size(), 4u);
  EXPECT_EQ(out.out.substr(out.out.size() - 4), std::string("\x00\x00\xff\xff", 4));
}

TEST(Flate, ReaderEndsAtTheFinalBlockAndRefusesGarbage) {
  const std::string text = "a finished stream of some length, some length, some length";
  std::string stream = Finished(text);
  BytesReader in(stream);
  FlateReader reader(&in);
  Result<std::string> all = ReadAll(reader, 1 << 20);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, text);

  BytesReader junk(std::string_view("\xff\xff\xff\xff", 4));
  FlateReader bad(&junk);
  Result<std::string> r = ReadAll(bad, 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "flate: corrupt input");
}

// A write failure while flushing carries the flush context; the sink fails every write.
TEST(Flate, FlushFailureIsWrapped) {
  class Refusing final : public Writer {
   public:
    using Writer::Write;
    Status Write(Bytes) override { return NewError("refused"); }
  } sink;
  AutomaticallyFlushingFlateWriter writer(&sink);
  Status st = writer.Write("small");  // small input: nothing leaves before the flush
  EXPECT_EQ(st.error().message(), "unable to flush compressor: refused");
}

}  // namespace
}  // namespace larimo::ostrel::compression
