// Golden bytes, decoding errors and text forms of the records of "session.proto" and
// "transport.proto", and the key-block reader.
#include <gtest/gtest.h>

#include <string>

#include "message/key_block.h"
#include "message/msg.h"
#include "message/session.h"
#include "message/transport.h"
#include "testing/message/test_util.h"

namespace larimo::message {
namespace {

using testing::Hex;
using testing::ToHex;

// Comparing Size() with the real length here means that each golden vector below also checks the
// size calculation, not just the bytes.
std::string Encode(const MessageBody& m) {
  auto out = m.Marshal();
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out->size(), m.Size());
  return out.value();
}

template <typename T>
T DecodeOk(const std::string& hex) {
  // The expectation does not stop the test, so after a failed decode the caller gets whatever was
  // filled in before the error.
  T m;
  Status st = m.Unmarshal(AsBytes(Hex(hex)));
  EXPECT_TRUE(st.ok()) << st.error().message();
  return m;
}

// For input that must fail. It returns the text alone, which shows the record or field named in it
// but not which error value was raised; tests that care about the value use Is().
template <typename T>
std::string DecodeError(const std::string& hex) {
  T m;
  return m.Unmarshal(AsBytes(Hex(hex))).error().message();
}

// Every record: empty encodes to nothing and back, and the record's own name is in its
// decoding errors.
template <typename T>
void CheckRecordBasics(const char* name) {
  // The checks below sit on the same lines for all record types, so the trace is what tells which
  // record failed.
  SCOPED_TRACE(name);
  T empty;
  EXPECT_EQ(Encode(empty), "");
  EXPECT_EQ(DecodeOk<T>(""), empty);
  // The byte 0c is field 1 with wire type 4 (1 * 8 + 4), an end-group mark with no group open. The
  // 00 of the next check is field number 0, which no record can have. Both are refused before any
  // field is looked up, so the same bytes work for all record types.
  EXPECT_EQ(DecodeError<T>("0c"),
            std::string("proto: ") + name + ": wiretype end group for non-group");
  EXPECT_EQ(DecodeError<T>("00"), std::string("proto: ") + name + ": illegal tag 0 (wire type 0)");
  EXPECT_EQ(empty.String(), "");
}

// The list is kept by hand: a new record is covered once it has a line here, with the string equal
// to the name its decoding errors carry.
TEST(Records, EveryRecordBasics) {
  CheckRecordBasics<Message>("Message");
  CheckRecordBasics<DeviceRoot>("DeviceRoot");
  CheckRecordBasics<DeviceUser>("DeviceUser");
  CheckRecordBasics<ProductChannel>("ProductChannel");
  CheckRecordBasics<DeviceRegistRequest>("DeviceRegistRequest");
  CheckRecordBasics<DeviceRegistResponse>("DeviceRegistResponse");
  CheckRecordBasics<DeviceUserUpdate>("DeviceUserUpdate");
  CheckRecordBasics<DeviceUpdateRequest>("DeviceUpdateRequest");
  CheckRecordBasics<DeviceUpdateResponse>("DeviceUpdateResponse");
  CheckRecordBasics<UserSessionCreateRequest>("UserSessionCreateRequest");
  CheckRecordBasics<UserSessionCreateResponse>("UserSessionCreateResponse");
  CheckRecordBasics<NetDeviceConnectRequest>("NetDeviceConnectRequest");
  CheckRecordBasics<NetDeviceConnectResponse>("NetDeviceConnectResponse");
  CheckRecordBasics<TargetDeviceData>("TargetDeviceData");
  CheckRecordBasics<UserRecentAction>("UserRecentAction");
  CheckRecordBasics<CheckExternalAddr>("CheckExternalAddr");
  CheckRecordBasics<DeviceDiscovered>("DeviceDiscovered");
  CheckRecordBasics<SendSmsCode>("SendSmsCode");
  CheckRecordBasics<UserMessageNotify>("UserMessageNotify");
  CheckRecordBasics<BisyncHostEncoder>("BisyncHostEncoder");
  CheckRecordBasics<EchoResponse>("EchoResponse");
  CheckRecordBasics<PingRequest>("PingRequest");
  CheckRecordBasics<NetInfo>("NetInfo");
  CheckRecordBasics<NatConnectedResponse>("NatConnectedResponse");
  CheckRecordBasics<UdpCandicate>("UdpCandicate");
  CheckRecordBasics<FetchForwarderRequest>("FetchForwarderRequest");
  CheckRecordBasics<ForwarderInfo>("ForwarderInfo");
  CheckRecordBasics<FetchForwarderResponse>("FetchForwarderResponse");
  CheckRecordBasics<ForwarderRegistRequest>("ForwarderRegistRequest");
  CheckRecordBasics<ForwarderRegistResponse>("ForwarderRegistResponse");
  CheckRecordBasics<ForwarderOverTcp>("ForwarderOverTcp");
  CheckRecordBasics<ForwarderConnect>("ForwarderConnect");
  CheckRecordBasics<ForwarderConnectResponse>("ForwarderConnectResponse");
  CheckRecordBasics<ForwarderKeepalive>("ForwarderKeepalive");
  CheckRecordBasics<SwapClientRequest>("SwapClientRequest");
}

// ---- session.proto ---------------------------------------------------------------------

TEST(SessionRecords, ProductChannelAsTheClientFillsIt) {
  ProductChannel c;
  c.Channel = "official";
  c.Platform = "windows";
  c.VersionName = "0.2.57";
  c.DeviceLocale = "zh_CN";
  c.SdkVersion = "0.2.57";
  std::string bytes = Encode(c);
  // One tag byte and one length byte come before each text: 10 + 9 + 8 + 7 + 8 = 42.
  EXPECT_EQ(bytes.size(), 42u);
  // The literal is broken before each "0.2.57" because a hex escape takes in all hex digits that
  // follow; "\x06" joined to "0" would be read as one longer escape.
  EXPECT_EQ(bytes,
            "\x0A\x08official\x12\x07windows\x1A\x06"
            "0.2.57\x22\x05zh_CN\x2A\x06"
            "0.2.57");
  EXPECT_EQ(DecodeOk<ProductChannel>(ToHex(bytes)), c);
  c.Param["k"] = "";
  // ToHex writes three characters per byte, two digits and a space, so this offset skips the 42
  // bytes checked above. The entry is field 6 with length 5: the key "k" in three bytes, then 12
  // 00. Unlike a plain string field, an empty map value is still written.
  EXPECT_EQ(ToHex(Encode(c)).substr(3 * 42), "32 05 0a 01 6b 12 00");
}

TEST(SessionRecords, NegativeInt32TakesTenBytes) {
  DeviceUser u;
  u.UserId = -1;
  // A negative int32 is widened to 64 bits before it is written: nine bytes carry 7 bits each and
  // the tenth the last one. Writing it as a 32-bit number would take five bytes and change the
  // wire form.
  EXPECT_EQ(ToHex(Encode(u)), "08 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(DecodeOk<DeviceUser>("08 ff ff ff ff ff ff ff ff ff 01").UserId, -1);

  UserSessionCreateResponse r;
  r.Idle = -1;
  EXPECT_EQ(ToHex(Encode(r)), "10 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(DecodeOk<UserSessionCreateResponse>(ToHex(Encode(r))).Idle, -1);
}

TEST(SessionRecords, Int32KeepsTheLowBitsOfAWideVarint) {
  // The five bytes after tag 20 make 5 + 16 * 2^28 = 2^32 + 5. The decoder drops what lies above
  // 32 bits and reports no overflow.
  EXPECT_EQ(DecodeOk<DeviceRegistRequest>("20 85 80 80 80 10").LocalPort, 5);
  // An enum keeps any value, in range or not.
  EXPECT_EQ(DecodeOk<DeviceDiscovered>("10 07").DeviceType, static_cast<DeviceType>(7));
}

TEST(SessionRecords, RootPathsEntries) {
  DeviceUser u;
  u.RootPaths["share"] = std::nullopt;
  // A key whose root is absent and a key with an empty root are different states, and both must
  // survive a round trip. Here the entry holds the key alone (7 bytes); with an empty DeviceRoot,
  // below, 12 00 follows and the length is 9.
  EXPECT_EQ(ToHex(Encode(u)), "3a 07 0a 05 73 68 61 72 65");
  DeviceUser back = DecodeOk<DeviceUser>("3a 07 0a 05 73 68 61 72 65");
  ASSERT_EQ(back.RootPaths.count("share"), 1u);
  EXPECT_FALSE(back.RootPaths.at("share").has_value());

  u.RootPaths["share"] = DeviceRoot();
  EXPECT_EQ(ToHex(Encode(u)), "3a 09 0a 05 73 68 61 72 65 12 00");
  back = DecodeOk<DeviceUser>("3a 09 0a 05 73 68 61 72 65 12 00");
  ASSERT_TRUE(back.RootPaths.at("share").has_value());
  EXPECT_EQ(*back.RootPaths.at("share"), DeviceRoot());

  // A root's own unknown fields stay with it.
  back = DecodeOk<DeviceUser>("3a 0b 0a 05 73 68 61 72 65 12 02 48 01");
  // 48 01 is field 9, which DeviceRoot does not know. It sits inside the map value, so it must be
  // kept by the root; if the outer user kept it, it would be sent again at the wrong level.
  EXPECT_EQ(ToHex(back.RootPaths.at("share")->XXX_unrecognized), "48 01");
  EXPECT_TRUE(back.XXX_unrecognized.empty());

  TargetDeviceData t;
  t.RootPaths["share"] = std::nullopt;
  // The same map under another field number: the tag is 1a (field 3) here and 3a (field 7) in
  // DeviceUser, with the entry bytes unchanged.
  EXPECT_EQ(ToHex(Encode(t)), "1a 07 0a 05 73 68 61 72 65");
}

TEST(SessionRecords, ListsOfRecords) {
  DeviceRegistResponse r;
  r.DeviceUsers.resize(2);
  // An element with nothing set still takes a tag and a zero length. Leaving it out, as for an
  // unset plain field, would change the number of users.
  EXPECT_EQ(ToHex(Encode(r)), "22 00 22 00");
  EXPECT_EQ(DecodeOk<DeviceRegistResponse>("22 00 22 00").DeviceUsers.size(), 2u);
  // Occurrences need not be adjacent; each appends in the order met.
  auto split = DecodeOk<DeviceRegistResponse>("22 02 08 01 08 07 22 02 08 02");
  // Between the two users stands 08 07, the response's own field 1. The inner 08 01 and 08 02 use
  // the same tag but belong to UserId, as their enclosing lengths decide.
  ASSERT_EQ(split.DeviceUsers.size(), 2u);
  EXPECT_EQ(split.DeviceUsers[0].UserId, 1);
  EXPECT_EQ(split.DeviceUsers[1].UserId, 2);
  EXPECT_EQ(split.Success, 7);
}

TEST(SessionRecords, RegistrationRequestDeviceType) {
  DeviceRegistRequest req;
  req.DeviceId = "D";
  req.LocalPort = 8896;
  // 8896 is 64 + 69 * 128, hence c0 45. DeviceType is still zero and therefore not written; once
  // set to DeviceTypeUser it adds 28 01.
  EXPECT_EQ(ToHex(Encode(req)), "0a 01 44 20 c0 45");
  req.DeviceType = DeviceTypeUser;
  EXPECT_EQ(ToHex(Encode(req)), "0a 01 44 20 c0 45 28 01");
}

TEST(SessionRecords, SixtyFourBitFieldsKeepAllBits) {
  DeviceUpdateRequest u;
  // The value has both its top bit and low bits set: cutting it to 32 bits would leave 5, and a
  // detour through a double would lose the 5.
  u.DiskTotal = 0x8000000000000005ull;
  EXPECT_EQ(DecodeOk<DeviceUpdateRequest>(ToHex(Encode(u))).DiskTotal, 0x8000000000000005ull);

  UserRecentAction a;
  a.Id = 258;
  a.CreateTimeTick = -2;
  a.Action = "view";
  // 258 is 2 + 2 * 128, so 82 02. The tick is signed, and -2 takes ten bytes.
  EXPECT_EQ(ToHex(Encode(a)), "08 82 02 10 fe ff ff ff ff ff ff ff ff 01 1a 04 76 69 65 77");
  EXPECT_EQ(DecodeOk<UserRecentAction>(ToHex(Encode(a))), a);
  // A tick in milliseconds is well past 32 bits, so a narrower member would fail this check.
  a.CreateTimeTick = 1700000000123;
  EXPECT_EQ(DecodeOk<UserRecentAction>(ToHex(Encode(a))).CreateTimeTick, 1700000000123);
}

TEST(SessionRecords, BisyncHostEncoderFieldEight) {
  BisyncHostEncoder b;
  b.SyncMode = 2;
  b.DeviceType = DeviceTypeUser;
  // Fields go out by number, not in the order they were assigned: DeviceType is field 7 (38),
  // SyncMode field 8 (40).
  EXPECT_EQ(ToHex(Encode(b)), "38 01 40 02");
}

TEST(SessionRecords, DecodingErrorsNameTheRecordAndField) {
  struct Case {
    const char* name;
    std::string error;
    const char* want;
  };
  // The errors are computed while the table is built, before the loop compares them. A wrong wire
  // type names just the field, while a bad tag names the innermost record being read. The lone
  // byte 11 shows that the wire type is checked before any value is read, since no value follows.
  // In the last row ff ff ff ff 0f is 4294967295, which is -1 as a signed 32-bit length.
  const Case cases[] = {
      {"userId as bytes", DecodeError<DeviceUser>("0a 00"),
       "proto: wrong wireType = 2 for field UserId"},
      {"root name as varint fails the whole user",
       DecodeError<DeviceUser>("3a 0b 0a 05 73 68 61 72 65 12 02 08 00"),
       "proto: wrong wireType = 0 for field Name"},
      {"error inside a root names DeviceRoot",
       DecodeError<DeviceUser>("3a 0a 0a 05 73 68 61 72 65 12 01 00"),
       "proto: DeviceRoot: illegal tag 0 (wire type 0)"},
      {"error inside a list element names the element",
       DecodeError<DeviceRegistResponse>("22 01 0c"),
       "proto: DeviceUser: wiretype end group for non-group"},
      {"root paths as varint", DecodeError<TargetDeviceData>("18 00"),
       "proto: wrong wireType = 0 for field RootPaths"},
      {"deviceType as bytes", DecodeError<UserSessionCreateRequest>("2a 00"),
       "proto: wrong wireType = 2 for field DeviceType"},
      {"diskUsed as bytes", DecodeError<DeviceUpdateRequest>("32 00"),
       "proto: wrong wireType = 2 for field DiskUsed"},
      {"createTimeTick as fixed64", DecodeError<UserRecentAction>("11"),
       "proto: wrong wireType = 1 for field CreateTimeTick"},
      {"SyncMode as bytes", DecodeError<BisyncHostEncoder>("42 00"),
       "proto: wrong wireType = 2 for field SyncMode"},
      {"userUpdate as varint", DecodeError<DeviceUpdateRequest>("20 00"),
       "proto: wrong wireType = 0 for field UserUpdate"},
      {"root value past the input", DecodeError<DeviceUser>("3a 04 0a 00 12 09"), "unexpected EOF"},
      {"root value negative length", DecodeError<DeviceUser>("3a 06 12 ff ff ff ff 0f"),
       "proto: negative length found during unmarshaling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, c.want);
  }
  DeviceUser u;
  // Each schema file has its own error pair and the texts can be equal, so only a comparison with
  // the error value shows that the session pair was used.
  EXPECT_TRUE(Is(u.Unmarshal(AsBytes(Hex("12 ff ff ff ff 0f"))).error(), ErrInvalidLengthSession));
}

TEST(SessionRecords, DeviceTypeNames) {
  EXPECT_EQ(String(DeviceTypeShare), "DeviceTypeShare");
  EXPECT_EQ(String(DeviceTypeUser), "DeviceTypeUser");
  EXPECT_EQ(String(static_cast<DeviceType>(7)), "7");
  EXPECT_EQ(String(static_cast<DeviceType>(-1)), "-1");
  EXPECT_EQ(ParseDeviceType("DeviceTypeUser"), DeviceTypeUser);
  // Printing and parsing are not mirror images: an unknown value prints as its number, but a
  // number is not accepted back as a name.
  EXPECT_EQ(ParseDeviceType("7"), std::nullopt);
}

TEST(SessionRecords, TextFormHidesKeysAndCredentials) {
  DeviceRegistResponse r;
  r.ServerKey = std::string(56, 'S');
  r.ExternalIpv4 = "1.2.3.4";
  // The reference stays valid because nothing more is appended to DeviceUsers after this.
  DeviceUser& u = r.DeviceUsers.emplace_back();
  u.UserId = 1;
  u.UserToken = "user-1";
  u.TransKey = std::string(56, 'T');
  u.DeviceToken = "devtok";
  u.DeviceHash = "devhash";
  u.RootPaths["share"] = DeviceRoot();
  u.RootPaths["share"]->Name = "share";
  u.RootPaths["x"] = std::nullopt;
  // Nested records print in angle brackets, and each item is followed by a space, even before a
  // closing bracket. Redaction applies at both levels. The key "x" has no root, so its entry has
  // no value part at all.
  EXPECT_EQ(r.String(),
            "serverKey:\"[redacted]\" externalIpv4:\"1.2.3.4\" deviceUsers:<userId:1 "
            "userToken:\"[redacted]\" transKey:\"[redacted]\" deviceToken:\"[redacted]\" "
            "deviceHash:\"[redacted]\" rootPaths:<key:\"share\" value:<name:\"share\" > > "
            "rootPaths:<key:\"x\" > > ");

  DeviceRegistRequest req;
  req.AuthCode = "session-id";
  req.DeviceType = DeviceTypeUser;
  // LocalPort and the other unset fields leave no trace in the text; a credential that is set
  // shows up as redacted, so a log still tells that it was there.
  EXPECT_EQ(req.String(), "authCode:\"[redacted]\" deviceType:DeviceTypeUser ");

  NetDeviceConnectResponse n;
  n.ServerKey = "k1";
  n.TransKey = "k2";
  EXPECT_EQ(n.String(), "serverKey:\"[redacted]\" transKey:\"[redacted]\" ");
}

// ---- transport.proto -------------------------------------------------------------------

TEST(TransportRecords, GoldenVectors) {
  NetInfo n;
  n.LocalIpv4 = "127.0.0.1";
  n.LocalPort = 8896;
  EXPECT_EQ(ToHex(Encode(n)), "0a 09 31 32 37 2e 30 2e 30 2e 31 28 c0 45");

  NetInfo nat;
  nat.UdpNatType = -1;
  EXPECT_EQ(ToHex(Encode(nat)), "40 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(DecodeOk<NetInfo>("40 ff ff ff ff ff ff ff ff ff 01").UdpNatType, -1);

  UdpCandicate c;
  c.Initial = true;
  c.Json = "[]";
  EXPECT_EQ(ToHex(Encode(c)), "08 01 12 02 5b 5d");
  // False and the empty string are the defaults and are not written, so a default candidate cannot
  // be told from an empty message on the wire.
  EXPECT_EQ(Encode(UdpCandicate()), "");

  SwapClientRequest s;
  s.Id = 3;
  s.Name = "u:D";
  EXPECT_EQ(ToHex(Encode(s)), "08 03 12 03 75 3a 44");

  EchoResponse e;
  e.Status = "OK";
  EXPECT_EQ(ToHex(Encode(e)), "0a 02 4f 4b");
}

TEST(TransportRecords, WideVarintsKeepTheirLowBits) {
  EXPECT_EQ(DecodeOk<NetInfo>("28 80 80 80 80 10").LocalPort, 0);
  // The flag is judged after the cut to 32 bits: 2^32 leaves 0 and reads as false, though the
  // number on the wire is not zero. With 11 as the last byte 2^28 remains, which reads as true.
  EXPECT_FALSE(DecodeOk<UdpCandicate>("08 80 80 80 80 10").Initial);
  EXPECT_TRUE(DecodeOk<UdpCandicate>("08 80 80 80 80 11").Initial);
  EXPECT_EQ(DecodeOk<SwapClientRequest>("08 83 80 80 80 10").Id, 3u);
}

TEST(TransportRecords, ForwarderRecords) {
  ForwarderRegistRequest r;
  r.Id = "abc";
  EXPECT_EQ(ToHex(Encode(r)), "0a 03 61 62 63");
  r.Regist = true;
  EXPECT_EQ(ToHex(Encode(r)), "0a 03 61 62 63 20 01");

  ForwarderOverTcp o;
  EXPECT_EQ(Encode(o), "");
  o.Regist.emplace();
  // A record that is present but empty is written as 0a 00, so presence alone carries meaning
  // here; an absent one writes nothing.
  EXPECT_EQ(ToHex(Encode(o)), "0a 00");
  o.Forwarder.emplace();
  o.Forwarder->ServerAddr = "f:1";
  EXPECT_EQ(ToHex(Encode(o)), "0a 00 12 05 0a 03 66 3a 31");
  ForwarderOverTcp back = DecodeOk<ForwarderOverTcp>("0a 00 12 05 0a 03 66 3a 31");
  EXPECT_EQ(back, o);
  EXPECT_TRUE(back.Regist.has_value());

  FetchForwarderResponse f;
  f.Status = "OK";
  f.Forwarders.resize(2);
  f.Forwarders[0].ServerAddr = "a";
  f.Forwarders[1].ServerAddr = "b";
  EXPECT_EQ(ToHex(Encode(f)), "0a 02 4f 4b 12 03 0a 01 61 12 03 0a 01 62");
  EXPECT_EQ(DecodeOk<FetchForwarderResponse>(ToHex(Encode(f))), f);
}

TEST(TransportRecords, EmbeddedRecordMetTwiceMerges) {
  // fromNetInfo {localIpv4 "a"} then fromNetInfo {localPort 5}
  auto req = DecodeOk<FetchForwarderRequest>("1a 03 0a 01 61 1a 02 28 05");
  // The second occurrence is decoded into the record already there, so LocalIpv4 from the first
  // survives. A repeated field such as Forwarders would have got a second element instead.
  ASSERT_TRUE(req.FromNetInfo.has_value());
  EXPECT_EQ(req.FromNetInfo->LocalIpv4, "a");
  EXPECT_EQ(req.FromNetInfo->LocalPort, 5);
  EXPECT_FALSE(req.ToNetInfo.has_value());
}

TEST(TransportRecords, UnknownFieldsTravelBackAfterStatus) {
  auto r = DecodeOk<ForwarderRegistResponse>("48 01 0a 02 4f 4b");
  // The unknown field came first on the wire but goes out last: known fields are written before
  // the kept bytes, so a relayed message may differ in byte order.
  EXPECT_EQ(ToHex(Encode(r)), "0a 02 4f 4b 48 01");
}

TEST(TransportRecords, DecodingErrors) {
  struct Case {
    const char* name;
    std::string error;
    const char* want;
  };
  // The row "22 05 0a" announces five bytes when one is left; the length is tested against the
  // input before the nested record is read, so the error is the plain end of input.
  const Case cases[] = {
      {"port as bytes", DecodeError<NetInfo>("32 00"),
       "proto: wrong wireType = 2 for field ExternalIpv4Port"},
      {"initial as bytes", DecodeError<UdpCandicate>("0a 00"),
       "proto: wrong wireType = 2 for field Initial"},
      {"id as bytes", DecodeError<SwapClientRequest>("0a 00"),
       "proto: wrong wireType = 2 for field Id"},
      {"regist as varint", DecodeError<ForwarderOverTcp>("08 00"),
       "proto: wrong wireType = 0 for field Regist"},
      {"forwarders as varint", DecodeError<FetchForwarderResponse>("10 00"),
       "proto: wrong wireType = 0 for field Forwarders"},
      {"nested error names the nested record", DecodeError<FetchForwarderRequest>("1a 01 0c"),
       "proto: NetInfo: wiretype end group for non-group"},
      {"nested record past the end", DecodeError<FetchForwarderRequest>("22 05 0a"),
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, c.want);
  }
  NetInfo n;
  // The same bad length as for the session records, but it must give the transport error value.
  EXPECT_TRUE(
      Is(n.Unmarshal(AsBytes(Hex("0a ff ff ff ff 0f"))).error(), ErrInvalidLengthTransport));
}

TEST(TransportRecords, TextFormHidesForwarderKeys) {
  FetchForwarderResponse f;
  f.Status = "OK";
  f.Forwarders.resize(1);
  f.Forwarders[0].ServerAddr = "f:1";
  f.Forwarders[0].ServerKey = std::string(56, 'K');
  EXPECT_EQ(f.String(), "status:\"OK\" forwarders:<serverAddr:\"f:1\" serverKey:\"[redacted]\" > ");
  ForwarderConnectResponse c;
  c.ForwarderKey = "k";
  EXPECT_EQ(c.String(), "forwarderKey:\"[redacted]\" ");
  UdpCandicate u;
  u.Initial = true;
  EXPECT_EQ(u.String(), "initial:true ");
  ForwarderOverTcp o;
  o.Regist.emplace();
  // Empty brackets keep a record that is present but empty visible in the text.
  EXPECT_EQ(o.String(), "regist:<> ");
}

TEST(TransportRecords, NatClassTexts) {
  EXPECT_EQ(UdpNatTypeText(0), "Test failed");
  EXPECT_EQ(UdpNatTypeText(5), "Symetric NAT");
  EXPECT_EQ(UdpNatTypeText(8), "Symetric UDP firewall");
  // 0 and 8 have texts of their own; 9 and -1 lie just outside that range and must fall back
  // instead of indexing past it.
  EXPECT_EQ(UdpNatTypeText(9), "Unknown");
  EXPECT_EQ(UdpNatTypeText(-1), "Unknown");
}

// ---- key blocks ----------------------------------------------------------------------------

TEST(KeyBlock, SplitsKeyNonceAndSeed) {
  std::string block;
  // Byte i has the value i, so each expected number below is also its offset: key 0 to 31, nonce
  // 32 to 39, seed 40 to 55. The last four bytes, 56 to 59, show that a longer block is accepted.
  for (int i = 0; i < 60; ++i) block += static_cast<char>(i);
  auto k = ParseKeyBlock(block);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->key[0], 0);
  EXPECT_EQ(k->key[31], 31);
  EXPECT_EQ(k->nonce[0], 32);
  EXPECT_EQ(k->nonce[7], 39);
  EXPECT_EQ(k->seed[0], 40);
  EXPECT_EQ(k->seed[15], 55);
}

TEST(KeyBlock, ShortBlockIsAnError) {
  // 55 is one byte short of 32 + 8 + 16 = 56, the length that the last check accepts.
  for (size_t n : {0, 1, 55}) {
    auto k = ParseKeyBlock(std::string(n, 'x'));
    ASSERT_FALSE(k.ok());
    EXPECT_TRUE(Is(k.error(), ErrShortKeyBlock));
  }
  EXPECT_TRUE(ParseKeyBlock(std::string(56, 'x')).ok());
}

}  // namespace
}  // namespace larimo::message
