/*
 * Checks the message code from both ends: builder output against fixed bytes, parser input laid
 * out by hand, and the two joined in round trips. Message, Attr and Cat assemble raw datagrams
 * without the builders, so a mistake shared by builder and parser still shows. Most failure tests
 * run a table of inputs and compare the error object, some also its text. Apart from two tests
 * that draw random tids, the inputs are fixed.
 */
#include "peer/stun/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larimo::peer::stun {
namespace {

using Buf = std::vector<uint8_t>;

// Twelve different bytes, so a tid or XOR mask that is shifted by one position changes the result.
const Tid kTid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Bytes kNoKey;

// Gives a view, not a copy. The callers pass string literals, which outlive every use.
Bytes Key(std::string_view k) { return AsBytes(k); }

// A message laid out by hand: header with the right length, then raw attribute bytes.
Buf Message(uint16_t type, const Buf& attrs) {
  // The length is taken from `attrs` as given and nothing is validated, which lets a test pass
  // broken attributes under a correct header.
  Buf m = {static_cast<uint8_t>(type >> 8),
           static_cast<uint8_t>(type),
           static_cast<uint8_t>(attrs.size() >> 8),
           static_cast<uint8_t>(attrs.size()),
           0x21,
           0x12,
           0xA4,
           0x42};
  m.insert(m.end(), kTid.begin(), kTid.end());
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

// One attribute with its value padded to a multiple of 4.
Buf Attr(uint16_t type, const Buf& value) {
  // The length field holds the size before padding, as the format requires: a 5-byte value is
  // declared as 5 and takes 8 bytes.
  Buf a = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
           static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
  a.insert(a.end(), value.begin(), value.end());
  a.resize(a.size() + (4 - value.size() % 4) % 4, 0);
  return a;
}

Buf Cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Pins the exact wire bytes. A round trip alone would not notice a wrong length, mask or checksum
// that the builder and the parser agree on.
TEST(Stun, BuildersMatchWorkedVectors) {
  struct Case {
    const char* name;
    Result<Buf> got;
    Buf want;
  };
  const net::UdpAddr v4 = net::UdpAddr::V4(192, 0, 2, 1, 3478);
  const net::UdpAddr v6 = *net::UdpAddr::Parse("[2001:db8::1]:3478");
  // The length bytes show what is counted. The IPv4 response has 0x14 = 12 for the address + 8 for
  // the fingerprint, and the keyed IPv6 one has 0x30 = 24 for the address + 24 for the MAC.
  const Case cases[] = {
      {"plain request",
       BindRequest(kTid, kNoKey, true, false),
       {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"request with fingerprint",
       BindRequest(kTid, kNoKey, false, false),
       {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
        0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x80, 0x28, 0x00, 0x04, 0x5b, 0x20, 0xf9, 0xcc}},
      {"request, use-candidate, key, fingerprint",
       BindRequest(kTid, Key("secret"), false, true),
       {0x00, 0x01, 0x00, 0x24, 0x21, 0x12, 0xa4, 0x42, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
        0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x00, 0x25, 0x00, 0x00, 0x00, 0x08, 0x00, 0x14,
        0xc0, 0x45, 0xa2, 0x12, 0x4e, 0x03, 0xde, 0x97, 0xd5, 0x91, 0x2a, 0xae, 0x55, 0xae,
        0x5f, 0x83, 0x18, 0x01, 0x5c, 0x6f, 0x80, 0x28, 0x00, 0x04, 0xfd, 0x07, 0x70, 0xcd}},
      {"IPv4 response with fingerprint",
       BindResponse(kTid, v4, kNoKey, false),
       {0x01, 0x01, 0x00, 0x14, 0x21, 0x12, 0xa4, 0x42, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
        0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x2c, 0x84,
        0xe1, 0x12, 0xa6, 0x43, 0x80, 0x28, 0x00, 0x04, 0x5c, 0x12, 0x4d, 0x95}},
      {"IPv6 response with key",
       BindResponse(kTid, v6, Key("k"), true),
       {0x01, 0x01, 0x00, 0x30, 0x21, 0x12, 0xa4, 0x42, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
        0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x2c, 0x84,
        0x01, 0x13, 0xa9, 0xfa, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
        0x0b, 0x0d, 0x00, 0x08, 0x00, 0x14, 0x38, 0x11, 0x2d, 0xff, 0x9e, 0x2b, 0x30, 0x6d,
        0x8a, 0x88, 0x9a, 0xfd, 0x5d, 0x2b, 0xdc, 0x77, 0x25, 0x64, 0xd3, 0x68}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stop the test on an error, since the next line dereferences the result.
    ASSERT_TRUE(c.got.ok()) << c.got.error().message();
    EXPECT_EQ(*c.got, c.want);
  }
}

// Crosses key, fingerprint and USE-CANDIDATE for requests, and key, fingerprint and address for
// responses, parsing each message with the key it was built with.
TEST(Stun, RoundTrips) {
  // The ports include 1 and 65535, the ends of the usable range, and both address families occur.
  const net::UdpAddr addrs[] = {net::UdpAddr::V4(203, 0, 113, 9, 1),
                                *net::UdpAddr::Parse("[2001:db8::42]:65535"),
                                *net::UdpAddr::Parse("[fe80::1:2]:40000")};
  const Tid tid = RandomTid();
  for (bool withKey : {false, true}) {
    for (bool noFp : {false, true}) {
      const Bytes key = withKey ? Key("shared key") : kNoKey;
      for (bool uc : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "request key=" << withKey << " nofp=" << noFp << " uc=" << uc);
        auto m = BindRequest(tid, key, noFp, uc);
        ASSERT_TRUE(m.ok());
        auto p = ParsePacket(*m, key);
        ASSERT_TRUE(p.ok()) << p.error().message();
        EXPECT_EQ(p->cls, kClassRequest);
        EXPECT_EQ(p->method, kMethodBinding);
        EXPECT_EQ(p->tid, tid);
        EXPECT_EQ(p->hasMac, withKey);
        EXPECT_EQ(p->useCandidate, uc);
        // A request carries no address attribute, so the field must stay unset rather than hold a
        // zero address.
        EXPECT_FALSE(p->addr.has_value());
      }
      for (const net::UdpAddr& a : addrs) {
        SCOPED_TRACE(testing::Message()
                     << "response " << a.String() << " key=" << withKey << " nofp=" << noFp);
        auto m = BindResponse(tid, a, key, noFp);
        ASSERT_TRUE(m.ok());
        auto p = ParsePacket(*m, key);
        ASSERT_TRUE(p.ok()) << p.error().message();
        EXPECT_EQ(p->cls, kClassSuccess);
        EXPECT_EQ(p->method, kMethodBinding);
        EXPECT_EQ(p->tid, tid);
        EXPECT_EQ(p->hasMac, withKey);
        ASSERT_TRUE(p->addr.has_value());
        EXPECT_EQ(*p->addr, a);
      }
    }
  }
}

TEST(Stun, IPv4MappedAddressTravelsAsIPv4) {
  net::UdpAddr mapped;
  mapped.v6 = true;
  mapped.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7};
  mapped.port = 9;
  auto m = BindResponse(kTid, mapped, kNoKey, true);
  ASSERT_TRUE(m.ok());
  // Byte 25 is the 20-byte header, 4 bytes of attribute header and the reserved byte further on.
  // The value 1 means IPv4.
  EXPECT_EQ((*m)[25], 1);  // family
  auto p = ParsePacket(*m, kNoKey);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p->addr, net::UdpAddr::V4(198, 51, 100, 7, 9));
}

// Flips the lowest and the highest bit of each byte in turn and expects the parser to refuse every
// result outside the skipped range.
TEST(Stun, EveryByteFlipIsCaught) {
  const net::UdpAddr a = *net::UdpAddr::Parse("[2001:db8::7]:5000");
  // A flipped fingerprint header is no fingerprint: the four bytes become an ordinary
  // trailing attribute (skipped when unknown, unread after a MAC), so they are left out.
  struct Case {
    const char* name;
    Buf msg;
    Bytes key;
    size_t skipFrom, skipTo;  // bytes [skipFrom, skipTo) may be flipped unnoticed
  };
  auto withFp = *BindResponse(kTid, a, kNoKey, false);
  auto withKey = *BindRequest(kTid, Key("k"), true, true);
  auto both = *BindResponse(kTid, a, Key("k"), false);
  // The skipped range depends on what else is checked. With a fingerprint alone only its 2 type
  // bytes go unnoticed, as its type with a wrong length is still an error. After a MAC all 4
  // header bytes are unread. With a MAC and no fingerprint nothing is skipped, so the range is
  // empty.
  const Case cases[] = {
      {"fingerprint", withFp, kNoKey, withFp.size() - 8, withFp.size() - 6},
      {"message integrity", withKey, Key("k"), withKey.size(), withKey.size()},
      {"both", both, Key("k"), both.size() - 8, both.size() - 4},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.msg.size(); i++) {
      if (i >= c.skipFrom && i < c.skipTo) continue;
      for (uint8_t bit : {0x01, 0x80}) {
        Buf m = c.msg;
        m[i] ^= bit;
        auto p = ParsePacket(m, c.key);
        EXPECT_FALSE(p.ok()) << c.name << ": byte " << i << " bit " << int(bit);
      }
    }
  }
  // Before the fingerprint, every flip reads as a malformed message, not another error.
  for (size_t i = 0; i < withFp.size() - 8; i++) {
    Buf m = withFp;
    // The checksum is compared before the attributes are walked, so even a flip in an attribute's
    // type cannot surface as another error.
    m[i] ^= 0x40;
    auto p = ParsePacket(m, kNoKey);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(Is(p.error(), ErrMalformedPacket)) << i;
  }
}

TEST(Stun, LengthMustMatchTheDatagram) {
  Buf m = *BindRequest(kTid, kNoKey, false, true);
  // Shows that the unchanged message is accepted, so the failures below come from the length
  // alone.
  ASSERT_TRUE(ParsePacket(m, kNoKey).ok());
  Buf longer = m;
  longer.push_back(0);
  Buf shorter(m.begin(), m.end() - 1);
  Buf plus = m, minus = m;
  // Byte 3 is the low byte of the length. Here the field moves by one while the datagram keeps its
  // size, the reverse of `longer` and `shorter`.
  plus[3] += 1;
  minus[3] -= 1;
  // 19 bytes is one short of a header. It and the empty buffer must be refused before any header
  // field is read.
  for (const Buf& b : {longer, shorter, plus, minus, Buf(m.begin(), m.begin() + 19), Buf{}}) {
    auto p = ParsePacket(b, kNoKey);
    ASSERT_FALSE(p.ok()) << b.size();
    EXPECT_TRUE(Is(p.error(), ErrMalformedPacket));
    EXPECT_EQ(p.error().message(), "Malformed STUN packet");
  }
}

TEST(Stun, MalformedMessages) {
  // A valid IPv4 value on its own. Below it is stretched with 12 zero bytes to the size of an IPv6
  // value while its family still says IPv4.
  const Buf v4 = {0, 1, 0x12, 0x34, 10, 0, 0, 1};
  struct Case {
    const char* name;
    Buf msg;
  };
  Buf badMagic = Message(0x0101, {});
  // Changes the last byte of the cookie, leaving type and length correct.
  badMagic[7] ^= 1;
  // Apart from the flaw in its name each message is framed correctly, so the outer length check is
  // not what refuses it. The 501-byte value is one over kMaxAttrLen, and the overlong attribute
  // declares 8 bytes where 4 follow.
  const Case cases[] = {
      {"type 0x4000", Message(0x4000, {})},
      {"bad magic", badMagic},
      {"attribute of 501 bytes", Message(0x0001, Attr(0x7777, Buf(501, 'x')))},
      {"attribute longer than the message",
       Cat({Message(0x0001, {0x7f, 0x00, 0x00, 0x08, 1, 2, 3, 4})})},
      {"dangling attribute header bytes", Message(0x0001, {0x00, 0x06})},
      {"address of 7 bytes", Message(0x0101, Attr(0x0001, {0, 1, 0, 1, 1, 2, 3}))},
      {"address of 20 bytes, family 1", Message(0x0101, Attr(0x0020, Cat({v4, Buf(12, 0)})))},
      {"address of 8 bytes, family 2", Message(0x0101, Attr(0x0020, {0, 2, 0, 1, 1, 2, 3, 4}))},
      {"address family 3", Message(0x0101, Attr(0x8023, {0, 3, 0, 1, 1, 2, 3, 4}))},
      {"error code of 3 bytes", Message(0x0111, Attr(0x0009, {0, 0, 4}))},
      {"fingerprint not last",
       Message(0x0001, Cat({Attr(0x8028, {1, 2, 3, 4}), Attr(0x8022, {'a'})}))},
      {"fingerprint that does not match", Message(0x0001, Attr(0x8028, {1, 2, 3, 4}))},
  };
  for (const Case& c : cases) {
    auto p = ParsePacket(c.msg, kNoKey);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_TRUE(Is(p.error(), ErrMalformedPacket)) << c.name << ": " << p.error().message();
  }
}

TEST(Stun, AttributesAreRead) {
  // MAPPED-ADDRESS 10.0.0.1:0x1234 in plain form; XOR-MAPPED 192.0.2.1:3478.
  const Buf mapped = Attr(0x0001, {0, 1, 0x12, 0x34, 10, 0, 0, 1});
  const Buf xorMapped = Attr(0x0020, {0, 1, 0x2c, 0x84, 0xe1, 0x12, 0xa6, 0x43});
  const net::UdpAddr want = net::UdpAddr::V4(192, 0, 2, 1, 3478);
  // Both orders are tried because the XOR-ed address must win whether it comes before or after the
  // plain one.
  for (const Buf& attrs : {Cat({xorMapped, mapped}), Cat({mapped, xorMapped})}) {
    auto p = ParsePacket(Message(0x0101, attrs), kNoKey);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(*p->addr, want);
  }
  // With no XOR-ed address present, the plain one is used.
  auto onlyMapped = ParsePacket(Message(0x0101, mapped), kNoKey);
  ASSERT_TRUE(onlyMapped.ok());
  EXPECT_EQ(*onlyMapped->addr, net::UdpAddr::V4(10, 0, 0, 1, 0x1234));

  // Known-but-skipped and unknown attributes, odd lengths with padding, one of 500 bytes.
  const Buf all =
      Cat({Attr(0x0006, {'u', 's', 'e', 'r', 'x'}), Attr(0x000A, {0, 1}), Attr(0x0014, {'r'}),
           Attr(0xC001, Buf(500, 7)), Attr(0x8022, {'l', 'a', 'r', 'i', 'm', 'o', ' ', '1'}),
           Attr(0x8023, {0, 1, 0x0d, 0x96, 198, 51, 100, 2}), Attr(0x0025, {})});
  // The skipped attributes stand before the ones checked below. If the parser miscounted the
  // padding of the 5-byte or the 1-byte value, it would read the later headers from the wrong
  // place.
  auto p = ParsePacket(Message(0x0001, all), kNoKey);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->software, "larimo 1");
  ASSERT_TRUE(p->alternate.has_value());
  EXPECT_EQ(*p->alternate, net::UdpAddr::V4(198, 51, 100, 2, 3478));
  EXPECT_TRUE(p->useCandidate);
  // ALTERNATE-SERVER has its own field and must not be taken for the mapped address.
  EXPECT_FALSE(p->addr.has_value());

  // The last attribute's padding may be cut short.
  Buf unpadded = Message(0x0001, Attr(0x8022, {'a', 'b'}));
  // "ab" was padded to 4 bytes. Dropping the 2 padding bytes means the header length must fall
  // from 8 to 6 too, or the frame check would refuse the message first.
  unpadded.resize(unpadded.size() - 2);
  unpadded[3] -= 2;
  auto q = ParsePacket(unpadded, kNoKey);
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->software, "ab");
}

TEST(Stun, ClassAndMethodComeFromTheTypeCode) {
  struct Case {
    uint16_t type;
    uint8_t cls;
    uint16_t method;
  };
  // Bits 4 and 8 of the type are the class, the other twelve the method. 0x0020 therefore gives
  // method 0x010 and 0x0200 gives 0x080, while 0x3EEF has every method bit set and both class bits
  // clear.
  const Case cases[] = {{0x0001, 0, 1},     {0x0011, 1, 1},     {0x0101, 2, 1},
                        {0x0111, 3, 1},     {0x0020, 0, 0x010}, {0x0200, 0, 0x080},
                        {0x3EEF, 0, 0xFFF}, {0x3FFF, 3, 0xFFF}};
  for (const Case& c : cases) {
    auto p = ParsePacket(Message(c.type, {}), kNoKey);
    ASSERT_TRUE(p.ok()) << c.type;
    EXPECT_EQ(p->cls, c.cls) << c.type;
    EXPECT_EQ(p->method, c.method) << c.type;
  }
}

TEST(Stun, IPv6XorUsesCookieThenTid) {
  // 2001:db8::1 port 1: address bytes XOR (21 12 a4 42, then the tid).
  const Buf value = {0, 2, 0x21, 0x13, 0x01, 0x13, 0xa9, 0xfa, 1,  2,
                     3, 4, 5,    6,    7,    8,    9,    10,   11, 13};
  // The port is 0x2113 ^ 0x2112 = 1. The last address byte is 13 ^ 12 = 1, which comes out right
  // only if the mask goes on into the tid after the cookie.
  auto p = ParsePacket(Message(0x0101, Attr(0x0020, value)), kNoKey);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->addr->String(), "[2001:db8::1]:1");
}

TEST(Stun, MessageIntegrity) {
  // The trailing underscore is needed because the plain word is a C++ keyword.
  Buf signed_ = *BindRequest(kTid, Key("right"), false, false);
  Buf plain = *BindRequest(kTid, kNoKey, false, false);
  struct Case {
    const char* name;
    // A reference, so the two buffers above must outlive the table.
    const Buf& msg;
    Bytes key;
    const Error* want;
    const char* text;
  };
  // The third message has a valid fingerprint but no MAC. A checksum does not stand in for a MAC
  // once a key is given.
  const Case cases[] = {
      {"no key", signed_, kNoKey, &ErrUnverifiableMac, "MAC found but no key given"},
      {"wrong key", signed_, Key("wrong"), &ErrBadMac, "Incorrect MAC on packet"},
      {"missing", plain, Key("right"), &ErrMissingMac, "MAC expected but missing"},
  };
  for (const Case& c : cases) {
    auto p = ParsePacket(c.msg, c.key);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_TRUE(Is(p.error(), *c.want)) << c.name;
    EXPECT_EQ(p.error().message(), c.text);
  }
  // A MAC of the wrong size never matches.
  auto shortMac = ParsePacket(Message(0x0001, Attr(0x0008, Buf(16, 0))), Key("k"));
  EXPECT_TRUE(Is(shortMac.error(), ErrBadMac));

  // Attributes after a verified MAC are not read, not even an unsupported one.
  Buf m = *BindRequest(kTid, Key("right"), true, false);
  Buf tail = Attr(0x0015, {'n'});
  m.insert(m.end(), tail.begin(), tail.end());
  // The length goes from 24 to 32, which fits in the low byte. The MAC still matches, since the
  // parser computes it with a length that ends at the MAC attribute.
  m[3] += static_cast<uint8_t>(tail.size());
  auto p = ParsePacket(m, Key("right"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->hasMac);
}

TEST(Stun, NonceIsUnsupported) {
  auto p = ParsePacket(Message(0x0001, Attr(0x0015, {'n', 'o', 'n', 'c', 'e'})), kNoKey);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(Is(p.error(), ErrUnsupportedAttribute));
  EXPECT_EQ(p.error().message(), "Unsupported STUN attribute");
}

TEST(Stun, ErrorCodes) {
  struct Case {
    Buf value;
    uint16_t code;
    const char* text;
  };
  // The third byte counts hundreds and the fourth is added to it: 4 and 38 give 438, and 0x14 and
  // 20 give 20 * 100 + 20 = 2020. A code without a standard text falls back to its number, and a
  // reason is appended after a colon in both cases.
  const Case cases[] = {
      {{0, 0, 3, 0}, 300, "Try Alternate"},
      {{0, 0, 4, 0}, 400, "Bad Request"},
      {{0, 0, 4, 1}, 401, "Unauthorized"},
      {{0, 0, 4, 20}, 420, "Unknown Attribute(s)"},
      {{0, 0, 4, 20, 'n', 'o', 'p', 'e'}, 420, "Unknown Attribute(s): nope"},
      {{0, 0, 4, 38}, 438, "Stale Nonce"},
      {{0, 0, 5, 0}, 500, "Internal Server Error"},
      {{0, 0, 6, 1}, 601, "Error 601"},
      {{0, 0, 0x14, 20}, 2020, "Error 2020"},
      {{0, 0, 0x14, 20, 'x'}, 2020, "Error 2020: x"},
  };
  for (const Case& c : cases) {
    auto p = ParsePacket(Message(0x0111, Attr(0x0009, c.value)), kNoKey);
    ASSERT_TRUE(p.ok()) << c.text;
    // The optional must be checked first, as the next two lines read through it.
    ASSERT_TRUE(p->error.has_value());
    EXPECT_EQ(p->error->code, c.code);
    EXPECT_EQ(p->error->Text(), c.text);
  }
}

TEST(Stun, TidMustBeTwelveBytes) {
  const net::UdpAddr a = net::UdpAddr::V4(127, 0, 0, 1, 1);
  // One byte too few, one too many, and none at all. The builders copy a fixed 12 bytes, so each
  // must be refused up front.
  for (size_t n : {0, 11, 13}) {
    Buf tid(n, 1);
    auto req = BindRequest(tid, kNoKey, false, false);
    auto resp = BindResponse(tid, a, kNoKey, false);
    ASSERT_FALSE(req.ok());
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(req.error().message(), "Wrong length for tid");
    EXPECT_TRUE(Is(resp.error(), ErrTidLength));
  }
}

TEST(Stun, ClassicTestAttributes) {
  const Buf tid(kTidSize, 7);
  // CHANGE-REQUEST carries the flags in the last byte of its 4-byte value.
  struct Row {
    bool ip, port;
    uint8_t flags;
  };
  // The flags combine as 0x04 for the IP and 0x02 for the port, so asking for both gives 6.
  for (const Row& r : {Row{false, false, 0}, Row{true, true, 6}, Row{false, true, 2}}) {
    auto req = ChangeRequest(tid, r.ip, r.port, "StunClient");
    ASSERT_TRUE(req.ok());
    auto p = ParsePacket(*req, kNoKey);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->change, r.flags);
    EXPECT_EQ(p->software, "StunClient");
    EXPECT_EQ(p->cls, kClassRequest);
    // No flag asked: no CHANGE-REQUEST at all (SOFTWARE 4+12, FINGERPRINT 8).
    if (r.flags == 0) EXPECT_EQ(req->size(), kHeaderSize + 16 + 8);
  }
  const Buf onlyIP = *ChangeRequest(tid, true, false);
  // The last 8 bytes, the fingerprint, are cut off before comparing. The length of 16 in the
  // header still counts them: 8 for CHANGE-REQUEST + 8 for the fingerprint.
  EXPECT_EQ(Buf(onlyIP.begin(), onlyIP.end() - 8),
            Cat({Buf{0, 1, 0, 16, 0x21, 0x12, 0xA4, 0x42}, tid, Buf{0, 3, 0, 4, 0, 0, 0, 4}}));
  // OTHER-ADDRESS and the older CHANGED-ADDRESS both name the server's other address.
  const net::UdpAddr other = net::UdpAddr::V4(203, 0, 113, 2, 3480);
  // OTHER-ADDRESS travels unmasked next to the XOR-ed address, so this also shows that the parser
  // keeps the two apart.
  auto resp = BindResponse(tid, net::UdpAddr::V4(198, 51, 100, 1, 9), kNoKey, false, other);
  ASSERT_TRUE(resp.ok());
  auto p = ParsePacket(*resp, kNoKey);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->other, other);
  // Laid out by hand because no builder writes this older attribute. Port 0x0d98 is 3480.
  auto old = ParsePacket(Message(0x0101, Attr(0x0005, {0, 1, 0x0d, 0x98, 203, 0, 113, 2})), kNoKey);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->other, other);
  // A CHANGE-REQUEST value must be exactly 4 bytes, so 3 are refused.
  EXPECT_FALSE(ParsePacket(Message(0x0001, Attr(0x0003, {0, 0, 4})), kNoKey).ok());
}

// Two equal ids of 96 random bits are too unlikely to make this test fail by chance.
TEST(Stun, RandomTidsDiffer) { EXPECT_NE(RandomTid(), RandomTid()); }

}  // namespace
}  // namespace larimo::peer::stun
