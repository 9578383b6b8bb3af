// The encoding convention and the decoder, pinned on Message: byte order, zero values, map
// entries, kept unknown bytes and every error text.
#include <gtest/gtest.h>

#include <string>

#include "message/msg.h"
#include "testing/message/test_util.h"

namespace larimo::message {
namespace {

using testing::Hex;
using testing::ToHex;

// Marshals and also checks that Size() agrees with the bytes produced, so each test that encodes
// through here covers the size computation as well.
std::string Encode(const MessageBody& m) {
  auto out = m.Marshal();
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out->size(), m.Size());
  return out.value();
}

// Does not reset `m` first: fields already set stay unless the input overwrites them, which the
// merge test relies on.
Status Decode(MessageBody& m, const std::string& bytes) { return m.Unmarshal(AsBytes(bytes)); }

TEST(MessageCodec, EmptyRecordIsZeroBytesBothWays) {
  Message m;
  EXPECT_EQ(Encode(m), "");
  EXPECT_EQ(m.Size(), 0u);
  Message d;
  ASSERT_TRUE(Decode(d, "").ok());
  EXPECT_EQ(d, Message());
}

// `hex` serves both ways, as the expected encoding of `msg` and as the input that must decode back
// to it.
struct GoldenCase {
  const char* name;
  Message msg;
  const char* hex;
};

// Lets a case fill just the fields it needs inside the table's initialiser; the rest keep their
// defaults and so take no bytes.
Message With(auto&& fill) {
  Message m;
  fill(m);
  return m;
}

TEST(MessageCodec, GoldenVectors) {
  const GoldenCase cases[] = {
      {"requestId and path", With([](Message& m) {
         // 300 needs two varint bytes: the low seven bits are 0x2c, sent as ac with the
         // continuation bit, and the remaining 2 follows as 02.
         m.RequestId = 300;
         m.Path = "/a";
       }),
       "08 ac 02 12 02 2f 61"},
      {"empty extra pair", With([](Message& m) { m.Extra[""] = ""; }), "3a 04 0a 00 12 00"},
      {"requestId takes five bytes at most", With([](Message& m) { m.RequestId = 0xFFFFFFFF; }),
       "08 ff ff ff ff 0f"},
      {"all fields in number order", With([](Message& m) {
         // Set in reverse order on purpose of the check: the bytes must follow the ascending field
         // numbers of the schema, whatever the order of assignment.
         m.Extra["k"] = "v";
         m.AccessToken = "t";
         m.FromUser = "u";
         m.Version = "0.2.57";
         m.Action = "POST";
         m.Path = "/transport/echo";
         m.RequestId = 1;
       }),
       "08 01 12 0f 2f 74 72 61 6e 73 70 6f 72 74 2f 65 63 68 6f 1a 04 50 4f 53 54"
       " 22 06 30 2e 32 2e 35 37 2a 01 75 32 01 74 3a 06 0a 01 6b 12 01 76"},
      {"map entries one per pair", With([](Message& m) {
         m.Extra["a"] = "1";
         // An empty map value is still written as 12 00, unlike an empty plain text field, so this
         // entry has length 5 where the one before has 6.
         m.Extra["b"] = "";
       }),
       "3a 06 0a 01 61 12 01 31 3a 05 0a 01 62 12 00"},
  };
  // Each direction is compared with the fixed bytes by itself, so an encoder and decoder that
  // share the same mistake cannot hide it by agreeing with each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(Encode(c.msg)), c.hex);
    Message back;
    ASSERT_TRUE(Decode(back, Hex(c.hex)).ok());
    EXPECT_EQ(back, c.msg);
  }
}

TEST(MessageCodec, MarshalToFillsTheFrontOfALargerBuffer) {
  Message m;
  m.RequestId = 300;
  m.Path = "/a";
  std::string buf(32, '\xEE');
  auto n = m.MarshalTo({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 7u);
  EXPECT_EQ(ToHex(buf.substr(0, 7)), "08 ac 02 12 02 2f 61");
  // The byte right after the record must keep its filler, which shows that MarshalTo wrote nothing
  // past the seven bytes it reported.
  EXPECT_EQ(buf[7], '\xEE');
}

TEST(MessageCodecDeathTest, TooSmallBufferIsAProgrammingError) {
  Message m;
  m.Path = "/transport/echo";
  // One byte short: the record takes 17 bytes, 15 of path plus length and key. Written from the
  // back into 16, the text and its length fit and the key byte finds no room. MarshalTo dies
  // earlier, on its own size check, and both messages contain the matched words.
  std::string small(m.Size() - 1, '\0');
  MutableBytes buf{reinterpret_cast<uint8_t*>(small.data()), small.size()};
  EXPECT_DEATH((void)m.MarshalToSizedBuffer(buf), "smaller than Size");
  EXPECT_DEATH((void)m.MarshalTo(buf), "smaller than Size");
}

TEST(MessageCodec, UnknownFieldIsKeptAndResentAfterKnownFields) {
  Message m;
  // 48 is the key of field 9 as a varint, which Message does not know. It comes first in the input
  // but last in the output, since the encoder places the kept bytes at the end of the buffer
  // before it writes the known fields.
  ASSERT_TRUE(Decode(m, Hex("48 01 12 02 2f 61 3a 04 0a 00 12 00")).ok());
  EXPECT_EQ(m.Path, "/a");
  EXPECT_EQ(ToHex(m.XXX_unrecognized), "48 01");
  EXPECT_EQ(ToHex(Encode(m)), "12 02 2f 61 3a 04 0a 00 12 00 48 01");
}

TEST(MessageCodec, UnknownFieldsOfEveryWireTypeAreKeptInOrder) {
  // field 9 varint, field 10 fixed64, field 11 bytes, field 12 group holding a varint,
  // field 13 fixed32
  std::string unknown =
      Hex("48 96 01  51 01 02 03 04 05 06 07 08  5a 02 68 69  63 08 01 64  6d 01 02 03 04");
  Message m;
  // The group 63 08 01 64 must be kept whole: skipping goes on until the end-group key brings the
  // depth back to zero, so the inner 08 01 is not decoded as the record's own field 1.
  ASSERT_TRUE(Decode(m, Hex("12 01 78") + unknown).ok());
  EXPECT_EQ(m.XXX_unrecognized, unknown);
  Message again;
  ASSERT_TRUE(Decode(again, Encode(m)).ok());
  EXPECT_EQ(again, m);
}

TEST(MessageCodec, DecodingMergesIntoTheRecord) {
  Message m;
  ASSERT_TRUE(Decode(m, Hex("12 01 61 3a 06 0a 01 6b 12 01 31")).ok());
  // The second input changes the path, replaces the value of "k" and adds "j" with an empty value,
  // hence two entries in the map.
  ASSERT_TRUE(Decode(m, Hex("12 01 62 3a 06 0a 01 6b 12 01 32 3a 05 0a 01 6a 12 00")).ok());
  EXPECT_EQ(m.Path, "b");  // a text met twice keeps the last value
  EXPECT_EQ(m.Extra.size(), 2u);
  EXPECT_EQ(m.Extra.at("k"), "2");  // a repeated key replaces the earlier value
  m.Reset();
  EXPECT_EQ(m, Message());
}

TEST(MessageCodec, ThirtyTwoBitFieldKeepsLowBits) {
  Message m;
  // The fifth byte adds 0x10 << 28, which is 2^32, so the low 32 bits are all zero.
  ASSERT_TRUE(Decode(m, Hex("08 80 80 80 80 10")).ok());
  EXPECT_EQ(m.RequestId, 0u);
  // A full ten-byte varint: the first byte gives 5, and the other set bits all lie at position 32
  // or higher, where they are dropped.
  ASSERT_TRUE(Decode(m, Hex("08 85 80 80 80 f0 ff ff ff ff 01")).ok());
  EXPECT_EQ(m.RequestId, 5u);
}

TEST(MessageCodec, MapEntryQuirks) {
  struct Case {
    const char* name;
    const char* hex;
    std::map<std::string, std::string> want;
  };
  // Inside an entry only the field number is looked at for fields 1 and 2, so 08 and 10 work like
  // 0a and 12. Missing parts stay empty, and an empty entry still adds the pair of two empty
  // texts.
  const Case cases[] = {
      {"entry without value field", "3a 03 0a 01 6b", {{"k", ""}}},
      {"entry without key field", "3a 03 12 01 76", {{"", "v"}}},
      {"empty entry", "3a 00", {{"", ""}}},
      {"entry fields read as length-prefixed whatever their wire type",
       "3a 06 08 01 6b 10 01 76",
       {{"k", "v"}}},
      {"other entry fields are skipped", "3a 07 0a 01 6b 18 05 12 00", {{"k", ""}}},
      {"later key field wins", "3a 06 0a 01 61 0a 01 62", {{"b", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    ASSERT_TRUE(Decode(m, Hex(c.hex)).ok());
    EXPECT_EQ(m.Extra, c.want);
    // A skipped entry field is dropped, not kept: unknown bytes are collected for the record, not
    // for its map entries.
    EXPECT_TRUE(m.XXX_unrecognized.empty());
  }
}

TEST(MessageCodec, DecodingResumesAtTheEntrysOwnEnd) {
  // The entry claims 2 bytes but its key runs on for 3; decoding goes on after the 2 bytes,
  // and those following bytes ("bc" read as a key) are decoded as fields of Message.
  Message m;
  // Decoding goes on at 61, the key of field 12 as a fixed64, which needs eight bytes where two
  // are left.
  EXPECT_EQ(Decode(m, Hex("3a 02 0a 03 61 62 63")).error().message(), "unexpected EOF");
  Message ok;
  // The key text takes in the bytes 12 01 beyond the entry's end, and the same bytes are then read
  // again as key and length of the path.
  ASSERT_TRUE(Decode(ok, Hex("3a 02 0a 02 12 01 61")).ok());
  EXPECT_EQ(ok.Path, "a");
  EXPECT_EQ(ok.Extra.count("\x12\x01"), 1u);
}

// An empty `error` marks an input that must decode without one.
struct ErrorCase {
  const char* name;
  std::string input;
  const char* error;
};

// The cases also pin the order of the checks. End group is tested before the field number, a wrong
// wire type before the payload is read, and overflow before a cut-off varint. The "wire type" in
// the illegal tag texts is the whole key: 80 80 80 80 80 01 is 2^35, whose field number 2^32 wraps
// to 0.
TEST(MessageCodec, MalformedInputs) {
  const ErrorCase cases[] = {
      {"key byte 0", Hex("00"), "proto: Message: illegal tag 0 (wire type 0)"},
      {"end group", Hex("0c"), "proto: Message: wiretype end group for non-group"},
      {"field number wrapping to zero", Hex("80 80 80 80 80 01"),
       "proto: Message: illegal tag 0 (wire type 34359738368)"},
      {"negative field number", Hex("f8 ff ff ff ff 01"),
       "proto: Message: illegal tag -1 (wire type 68719476728)"},
      {"path as varint", Hex("10 01"), "proto: wrong wireType = 0 for field Path"},
      {"requestId as bytes", Hex("0a 01 01"), "proto: wrong wireType = 2 for field RequestId"},
      {"action as fixed32", Hex("1d 00 00 00 00"), "proto: wrong wireType = 5 for field Action"},
      {"version as group", Hex("23"), "proto: wrong wireType = 3 for field Version"},
      {"fromUser as fixed64", Hex("29"), "proto: wrong wireType = 1 for field FromUser"},
      {"accessToken as varint", Hex("30 00"), "proto: wrong wireType = 0 for field AccessToken"},
      {"extra as varint", Hex("38 00"), "proto: wrong wireType = 0 for field Extra"},
      {"text past the end", Hex("12 05 61 62"), "unexpected EOF"},
      {"length missing", Hex("12"), "unexpected EOF"},
      {"varint cut off", Hex("08 80"), "unexpected EOF"},
      {"key cut off", Hex("80"), "unexpected EOF"},
      {"eleven continuation bytes", Hex("08 ff ff ff ff ff ff ff ff ff ff ff"),
       "proto: integer overflow"},
      {"ten continuation bytes then the end", Hex("ff ff ff ff ff ff ff ff ff ff"),
       "proto: integer overflow"},
      {"negative length", Hex("12 ff ff ff ff 0f"),
       "proto: negative length found during unmarshaling"},
      {"length wider than 32 bits keeps the low ones", Hex("12 81 80 80 80 10 61"), ""},
      {"unknown wire type 6", Hex("4e"), "proto: illegal wireType 6"},
      {"unknown wire type 7", Hex("4f"), "proto: illegal wireType 7"},
      {"unknown bytes past the end", Hex("4a 05 61"), "unexpected EOF"},
      {"unknown fixed64 past the end", Hex("49 01 02"), "unexpected EOF"},
      {"unknown fixed32 past the end", Hex("4d 01"), "unexpected EOF"},
      {"unknown negative length", Hex("4a ff ff ff ff 0f"),
       "proto: negative length found during unmarshaling"},
      {"unknown length overflowing the end position", Hex("4a ff ff ff ff 07"),
       "proto: negative length found during unmarshaling"},
      {"unknown varint overlong", Hex("48 ff ff ff ff ff ff ff ff ff ff ff"),
       "proto: integer overflow"},
      {"unterminated group", Hex("4b 08 01"), "unexpected EOF"},
      {"group with illegal wire type inside", Hex("4b 0e"), "proto: illegal wireType 6"},
      {"map entry past the end", Hex("3a 04 0a 05"), "unexpected EOF"},
      {"map key past the input", Hex("3a 02 0a 05 61"), "unexpected EOF"},
      {"map entry negative length", Hex("3a ff ff ff ff 0f"),
       "proto: negative length found during unmarshaling"},
      {"map key negative length", Hex("3a 06 0a ff ff ff ff 0f"),
       "proto: negative length found during unmarshaling"},
      {"map entry skipped field cut off", Hex("3a 01 18"), "unexpected EOF"},
      {"map entry skipped field past the entry", Hex("3a 02 1a 02 61 62"), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, because a failed decode leaves the fields it had already read in
    // place.
    Message m;
    Status st = Decode(m, c.input);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

// Compares identity through Is, not just the text, so that callers can tell the kinds of failure
// apart.
TEST(MessageCodec, ErrorsAreTheSentinelsOfTheSchemaFile) {
  Message m;
  EXPECT_TRUE(Is(Decode(m, Hex("12 ff ff ff ff 0f")).error(), ErrInvalidLengthMsg));
  EXPECT_TRUE(Is(Decode(m, Hex("08 ff ff ff ff ff ff ff ff ff ff ff")).error(), ErrIntOverflowMsg));
  EXPECT_TRUE(Is(Decode(m, Hex("12 05")).error(), ErrUnexpectedEOF));
}

TEST(MessageCodec, DeeplyNestedGroupsNeedNoStack) {
  // A million nested group starts must fail cleanly, not overflow the stack.
  std::string input(1'000'000, '\x4B');
  Message m;
  EXPECT_EQ(Decode(m, input).error().message(), "unexpected EOF");
  // 4B opens a group of field 9 and 4C closes it. The balanced run is one unknown field of 200,000
  // bytes and must be kept whole.
  std::string closed = std::string(100'000, '\x4B') + std::string(100'000, '\x4C');
  Message kept;
  ASSERT_TRUE(Decode(kept, closed).ok());
  EXPECT_EQ(kept.XXX_unrecognized.size(), closed.size());
}

TEST(MessageCodec, TextFormIsCompactAndHidesTokens) {
  Message m;
  m.RequestId = 300;
  // Covers each kind of escape in one text: a quote, a named escape, and octal for a control byte
  // and for a byte above ASCII. The digit after the quote stays plain.
  m.Path = "/a\"1\n\x01\xE4";
  m.FromUser = "user-token";
  m.AccessToken = "secret-token";
  m.Extra["targetAddr"] = "1.2.3.4:5";
  // The key "" is not among the plain route parameters, yet the value prints as "" because empty
  // values are returned before the key is looked up. It sorts before "targetAddr", so it is
  // printed first.
  m.Extra[""] = "";
  m.XXX_unrecognized = Hex("48 01");
  std::string s = m.String();
  EXPECT_EQ(s,
            "requestId:300 path:\"/a\\\"1\\n\\001\\344\" fromUser:\"[redacted]\" "
            "accessToken:\"[redacted]\" extra:<key:\"\" value:\"\" > "
            "extra:<key:\"targetAddr\" value:\"1.2.3.4:5\" > 9:1 ");
  EXPECT_EQ(s.find("secret"), std::string::npos);
  EXPECT_EQ(s.find("user-token"), std::string::npos);
  EXPECT_EQ(Message().String(), "");
}

TEST(MessageCodec, ProcessRequestIdIsFixedAndNonNegative) {
  uint32_t id = ProcessRequestId();
  // Below 2^31 the id stays non-negative when it is read as a signed 32-bit number.
  EXPECT_LT(id, 1u << 31);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ProcessRequestId(), id);
}

}  // namespace
}  // namespace larimo::message
