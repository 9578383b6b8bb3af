/*
 * Checks the framing byte by byte, using a record whose encoding is plain text so that expected
 * streams can be written out by hand. CountingWriter shows how frames are grouped into writes, and
 * PrefixThenZeros feeds the decoder very long bodies. The tests go from varints to round trips,
 * then to malformed input, size limits, buffer capacity and sharing a reader between decoders.
 */
#include "ostrel/pkg/encoding/protobuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace larimo::ostrel::encoding {

// A record whose encoding is its text; "bad" refuses to encode and to decode.
struct Blob {
  std::string text;
};
// The Marshaler and Unmarshaler concepts find these two functions through the namespace of their
// argument, so they must stay in the same namespace as Blob.
Status MarshalAppend(const Blob& b, std::string* out) {
  if (b.text == "bad") return NewError("refused");
  out->append(b.text);
  return Ok();
}
Status Unmarshal(std::string_view data, Blob* b) {
  if (data == "bad") return NewError("refused");
  b->text = std::string(data);
  return Ok();
}

namespace {

// Counts the writes it receives, since one Encode must be one write.
class CountingWriter final : public Writer {
 public:
  using Writer::Write;
  Status Write(Bytes data) override {
    ++writes;
    out.append(AsText(data));
    return Ok();
  }
  int writes = 0;
  std::string out;
};

// Endless zero bytes after a prefix, so large frames cost no test memory of their own.
class PrefixThenZeros final : public Reader {
 public:
  explicit PrefixThenZeros(std::string prefix, uint64_t zeros)
      : prefix_(std::move(prefix)), zeros_(zeros) {}
  Result<size_t> Read(MutableBytes buf) override {
    // One call never mixes prefix and zeros; a read that reaches the end of the prefix returns
    // short.
    if (pos_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (zeros_ == 0) return ErrEOF;
    size_t n = std::min<uint64_t>(buf.size(), zeros_);
    std::memset(buf.data(), 0, n);
    zeros_ -= n;
    return n;
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  uint64_t zeros_;
};

std::string Varint(uint64_t v) {
  std::string s;
  AppendUvarint(&s, v);
  return s;
}

TEST(Frame, LengthPrefixBytes) {
  struct Case {
    uint64_t value;
    std::string bytes;
  };
  // 128 is the first value that needs two bytes. 104857600 is 50 << 21, so three empty 7-bit
  // groups come before 0x32. The largest value fills nine bytes and leaves a single bit for the
  // tenth.
  const Case cases[] = {
      {0, std::string("\x00", 1)},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {104857600, "\x80\x80\x80\x32"},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Varint(c.value), c.bytes);
    // The same bytes are read back, so writer and reader are checked against the table and not
    // just against each other.
    BytesReader in(c.bytes);
    BufferedReader r(&in);
    Result<uint64_t> back = ReadUvarint(r);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.value);
  }
}

TEST(Frame, EncodeWritesOneFramePerCallAndDecodeReadsThemBack) {
  CountingWriter w;
  ProtobufEncoder enc(&w);
  ASSERT_TRUE(enc.Encode(Blob{"hello"}).ok());
  ASSERT_TRUE(enc.Encode(Blob{""}).ok());
  const std::string big(300, 'x');
  ASSERT_TRUE(enc.EncodeWithoutFlush(Blob{big}).ok());
  ASSERT_TRUE(enc.EncodeWithoutFlush(Blob{"z"}).ok());
  // Only the two Encode calls have written so far; the last two frames are still in the buffer.
  EXPECT_EQ(w.writes, 2);
  ASSERT_TRUE(enc.Flush().ok());
  EXPECT_EQ(w.writes, 3);
  ASSERT_TRUE(enc.Flush().ok());  // nothing buffered: nothing written
  EXPECT_EQ(w.writes, 3);
  // The explicit size of 7 keeps the trailing zero byte, which is the whole frame of the empty
  // message.
  EXPECT_EQ(w.out, std::string("\x05hello\x00", 7) + "\xac\x02" + big + "\x01z");

  BytesReader in(w.out);
  ProtobufDecoder dec(&in);
  for (const std::string& want : {std::string("hello"), std::string(), big, std::string("z")}) {
    // The old text must be replaced even by an empty message.
    Blob b{"stale"};
    ASSERT_TRUE(dec.Decode(&b).ok());
    EXPECT_EQ(b.text, want);
  }
  Blob b;
  // The stream ends exactly between two frames, so the cause stays ErrEOF and a caller can tell it
  // from a cut frame.
  Status end = dec.Decode(&b);
  EXPECT_TRUE(Is(end.error(), ErrEOF));
  EXPECT_EQ(end.error().message(), "unable to read message length: EOF");
}

TEST(Frame, EncodeFailureLeavesTheBufferAsItWas) {
  CountingWriter w;
  ProtobufEncoder enc(&w);
  ASSERT_TRUE(enc.EncodeWithoutFlush(Blob{"a"}).ok());
  // The failure comes after a good frame is buffered, so the flush below shows that only the
  // refused frame was taken back.
  Status st = enc.EncodeWithoutFlush(Blob{"bad"});
  EXPECT_EQ(st.error().message(), "unable to encode message: refused");
  ASSERT_TRUE(enc.Flush().ok());
  // The literal is split because \x01a would be read as one hex escape.
  EXPECT_EQ(w.out,
            "\x01"
            "a");
}

TEST(Frame, MalformedStreams) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  // Both varint overflow cases fail at the tenth byte: 0x02 would need a 65th bit, and 0x80
  // announces an eleventh byte. The last three causes differ by where the stream stops or who
  // refuses: inside the length, inside the body, or in the record's own decoder.
  const Case cases[] = {
      {"too large", Varint(kMaxMessageSize + 1) + "xyz", "message size too large"},
      {"varint past 64 bits", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02",
       "unable to read message length: varint overflows a 64-bit integer"},
      {"varint of 11 bytes", std::string(10, '\x80') + "\x01",
       "unable to read message length: varint overflows a 64-bit integer"},
      {"ends inside the length", "\x80", "unable to read message length: unexpected EOF"},
      {"ends inside the body", "\x05hel", "unable to read message: unexpected EOF"},
      {"ends before the body", "\x05", "unable to read message: unexpected EOF"},
      {"body refused",
       "\x03"
       "bad",
       "unable to unmarshal message: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader in(c.input);
    ProtobufDecoder dec(&in);
    Blob b;
    Status st = dec.Decode(&b);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(Frame, TheLargestAcceptedMessageDecodes) {
  // The limit itself is allowed, since the decoder refuses only lengths above it.
  PrefixThenZeros in(Varint(kMaxMessageSize), kMaxMessageSize);
  ProtobufDecoder dec(&in);
  size_t got = 0;
  ASSERT_TRUE(dec.Decode([&](std::string_view data) -> Status {
                   got = data.size();
                   return Ok();
                 })
                  .ok());
  EXPECT_EQ(got, kMaxMessageSize);
  // The large message had a buffer of its own.
  EXPECT_EQ(dec.BufferCapacity(), kDefaultBufferBytes);
}

// A peer that claims a large message and then stops must not have made the decoder
// allocate what it claimed.
TEST(Frame, ClaimedLengthIsNotAllocatedBeforeTheBytesCome) {
  // Ten bytes of body arrive, so the decoder fails during its first step, with one step's worth of
  // memory taken instead of 100 MiB.
  PrefixThenZeros in(Varint(kMaxMessageSize), 10);
  ProtobufDecoder dec(&in);
  Status st = dec.Decode([](std::string_view) -> Status { return Ok(); });
  EXPECT_EQ(st.error().message(), "unable to read message: unexpected EOF");
}

TEST(Frame, BuffersKeepAtMostTheirRetainedCapacity) {
  CountingWriter w;
  ProtobufEncoder enc(&w);
  ASSERT_TRUE(enc.Encode(Blob{std::string(10 * 1024, 'a')}).ok());
  // The 10 KiB body and the room for its prefix fit in the initial 32 KiB, so the buffer neither
  // grew nor was replaced.
  EXPECT_EQ(enc.BufferCapacity(), kDefaultBufferBytes);
  ASSERT_TRUE(enc.Encode(Blob{std::string(5 * 1024 * 1024, 'b')}).ok());
  // The 5 MiB body made the buffer grow past the retained size, so Flush replaced it with one of 1
  // MiB.
  EXPECT_EQ(enc.BufferCapacity(), kRetainedBufferBytes);

  BytesReader in(w.out);
  ProtobufDecoder dec(&in);
  Blob b;
  ASSERT_TRUE(dec.Decode(&b).ok());
  EXPECT_EQ(dec.BufferCapacity(), kDefaultBufferBytes);
  ASSERT_TRUE(dec.Decode(&b).ok());
  EXPECT_EQ(b.text, std::string(5 * 1024 * 1024, 'b'));
  // 5 MiB is above the retained size, so the decoder read it into a separate string and its own
  // buffer kept its length.
  EXPECT_EQ(dec.BufferCapacity(), kDefaultBufferBytes);
}

TEST(Frame, DecoderUsesTheCallersBufferedReader) {
  std::string stream = "\x02hi\x03you";
  BytesReader in(stream);
  // The size equals the decoder's default, which is just enough for the decoder to use this reader
  // directly.
  BufferedReader shared(&in, kDefaultBufferBytes);
  Blob b;
  {
    ProtobufDecoder dec(&shared);
    ASSERT_TRUE(dec.Decode(&b).ok());
  }
  // The rest stays in the shared reader for whoever reads next.
  ProtobufDecoder next(&shared);
  // With a private buffer, the first decoder could have taken this frame out of the stream and
  // lost it when it was destroyed.
  ASSERT_TRUE(next.Decode(&b).ok());
  EXPECT_EQ(b.text, "you");
}

}  // namespace
}  // namespace larimo::ostrel::encoding
