// Our codec against libprotobuf's generated classes of the same schema files: random records
// made through libprotobuf's reflection are encoded by libprotobuf (deterministically, so map
// entries come sorted like ours), decoded by us, encoded again by us, and decoded again by
// libprotobuf. The bytes must be identical and the records equal.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>

#include "message/msg.h"
#include "message/session.h"
#include "message/transport.h"
#include "msg.pb.h"
#include "session.pb.h"
#include "testing/message/test_util.h"
#include "transport.pb.h"

namespace larimo::message {
namespace {

namespace pb = google::protobuf;
using testing::ToHex;

// Walks a message's descriptor and sets its fields through reflection, so one filler serves all
// the schemas. The generator is seeded by the caller, and the same seed repeats the same run of
// draws, which lets a failing round be reproduced.
class RandomFiller {
 public:
  explicit RandomFiller(uint32_t seed) : rng_(seed) {}

  // Fill and SetSingle call each other for nested messages. depth counts the levels above m and
  // ends the recursion at 3, since a schema may refer to itself.
  void Fill(pb::Message& m, int depth = 0) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->is_map()) {
        // Reflection appends map entries as if to a list, without looking for an equal key. The
        // set drops repeated draws, which are likely because Text() is often empty, so that no key
        // is encoded twice.
        std::set<std::string> keys;
        for (int n = Pick(4); n > 0; --n) {
          std::string key = Text();
          if (!keys.insert(key).second) continue;
          pb::Message* entry = r->AddMessage(&m, f);
          const pb::FieldDescriptor* kf = f->message_type()->map_key();
          const pb::FieldDescriptor* vf = f->message_type()->map_value();
          entry->GetReflection()->SetString(entry, kf, key);
          // The value is set even when its draw is a default such as 0 or an empty string, so
          // entries with default values are covered too.
          SetSingle(*entry, vf, depth);
        }
      } else if (f->is_repeated()) {
        for (int n = Pick(4); n > 0; --n) {
          // AddMessage requires a list of messages. At depth 3 the list stays empty, though the
          // count has already been drawn.
          if (depth < 3) Fill(*r->AddMessage(&m, f), depth + 1);
        }
      } else if (Pick(3) != 0) {
        // One field in three is left unset on average, so records with gaps between their fields
        // turn up as well.
        SetSingle(m, f, depth);
      }
    }
    // About one message in four, nested ones included, gets extra fields added as unknown. Our
    // codec has to keep their bytes and write them back, or the byte comparison in CrossCheck
    // fails. The numbers rise in the order of adding: 100 to 119, 200 to 219, 300, 301.
    if (Pick(4) == 0) {
      pb::UnknownFieldSet* u = r->MutableUnknownFields(&m);
      u->AddVarint(100 + Pick(20), Wide());
      if (Pick(2)) u->AddLengthDelimited(200 + Pick(20), Text());
      if (Pick(2)) u->AddFixed32(300, static_cast<uint32_t>(Wide()));
      if (Pick(2)) u->AddFixed64(301, Wide());
    }
  }

 private:
  void SetSingle(pb::Message& m, const pb::FieldDescriptor* f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        // The cast keeps the low 32 bits: 0xFFFFFFFF becomes -1, which takes ten bytes as a
        // varint, and 1 << 32 becomes 0.
        r->SetInt32(&m, f, static_cast<int32_t>(Interesting()));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(&m, f, static_cast<uint32_t>(Interesting()));
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(&m, f, static_cast<int64_t>(Interesting()));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(&m, f, Interesting());
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(&m, f, Pick(2) == 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        // SetEnumValue takes a plain number, so values without a named constant can be tried. The
        // -1 checks that a negative enum is sign-extended to a ten-byte varint.
        static const int kValues[] = {0, 1, 7, -1, 1000000};
        r->SetEnumValue(&m, f, kValues[Pick(5)]);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING:
        r->SetString(&m, f, Text());
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth < 3) {
          Fill(*r->MutableMessage(&m, f), depth + 1);
        } else {
          // Asking for the mutable message marks the field as present. It is then encoded as a tag
          // with length 0, which differs from an absent field.
          r->MutableMessage(&m, f);
        }
        break;
      default:
        // FAIL returns from SetSingle alone. The test is marked as failed while Fill goes on with
        // the next field.
        FAIL() << "field type not in our schemas: " << f->full_name();
    }
  }

  // Gives 0 to n - 1; n must be above zero because it is the divisor.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  uint64_t Wide() { return (static_cast<uint64_t>(rng_()) << 32) | rng_(); }
  uint64_t Interesting() {
    // These values sit at the edges of varint lengths and integer widths: 127 is the last one-byte
    // varint and 128 the first of two bytes. The table has 11 entries, and Pick(11) below has to
    // follow its size.
    static const uint64_t kValues[] = {0,          1,          127,
                                       128,        300,        0x7FFFFFFF,
                                       0x80000000, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull,
                                       1ull << 32, 1ull << 63};
    // The random shift spreads the values over the varint lengths. A shift of 57, for example,
    // leaves at most 7 bits and so one byte, while a plain 64-bit draw would nearly always need
    // nine or ten.
    return Pick(3) == 0 ? Wide() >> Pick(64) : kValues[Pick(11)];
  }
  std::string Text() {
    // At least a third of the texts are empty; the rest have up to 199 characters, so that length
    // prefixes of one and of two bytes both occur.
    std::string s(static_cast<size_t>(Pick(3) == 0 ? 0 : Pick(200)), ' ');
    // The characters run from 0x20 to 0x7E, printable ASCII, which is valid UTF-8 as protobuf
    // string fields require.
    for (char& c : s) c = static_cast<char>(0x20 + Pick(95));
    return s;
  }

  std::mt19937 rng_;
};

std::string Deterministic(const pb::Message& m) {
  std::string out;
  {
    // The inner block matters: the coded stream hands back its unused buffer space when destroyed,
    // and until then out may be longer than the encoding. It must also go before the string stream
    // it writes to.
    pb::io::StringOutputStream sos(&out);
    pb::io::CodedOutputStream cos(&sos);
    cos.SetSerializationDeterministic(true);
    EXPECT_TRUE(m.SerializeToCodedStream(&cos));
  }
  return out;
}

// Ours is our record type, and prototype gives the libprotobuf type for the same schema message,
// used just to create empty messages. A failed ASSERT leaves this function but not the calling
// test, so the record types after it are still checked.
template <typename Ours>
void CrossCheck(const pb::Message& prototype, int rounds) {
  SCOPED_TRACE(prototype.GetDescriptor()->full_name());
  RandomFiller filler(12345);
  for (int i = 0; i < rounds; ++i) {
    std::unique_ptr<pb::Message> theirs(prototype.New());
    filler.Fill(*theirs);
    std::string their_bytes = Deterministic(*theirs);

    // A new record for each round, because decoding adds to what a record already holds.
    Ours ours;
    Status st = ours.Unmarshal(AsBytes(their_bytes));
    ASSERT_TRUE(st.ok()) << st.error().message() << " for " << theirs->ShortDebugString();
    std::string our_bytes = ours.Marshal().value();
    // Size() is checked apart from the bytes because the framing picks its buffer by it before
    // encoding.
    ASSERT_EQ(ours.Size(), theirs->ByteSizeLong());
    // Compared as hex so that a mismatch can be read in the test output.
    ASSERT_EQ(ToHex(our_bytes), ToHex(their_bytes)) << theirs->ShortDebugString();

    std::unique_ptr<pb::Message> back(prototype.New());
    ASSERT_TRUE(back->ParseFromString(our_bytes));
    ASSERT_TRUE(pb::util::MessageDifferencer::Equals(*theirs, *back))
        << theirs->ShortDebugString() << "\nvs\n"
        << back->ShortDebugString();

    // Both byte strings are equal by now, so this decodes the same input a second time and checks
    // that two separately decoded records compare equal.
    Ours again;
    ASSERT_TRUE(again.Unmarshal(AsBytes(our_bytes)).ok());
    ASSERT_EQ(again, ours);
  }
}

constexpr int kRounds = 150;

TEST(CrossCheck, MsgProto) { CrossCheck<Message>(protocol::Message::default_instance(), kRounds); }

TEST(CrossCheck, SessionProto) {
  CrossCheck<DeviceRoot>(protocol::DeviceRoot::default_instance(), kRounds);
  CrossCheck<DeviceUser>(protocol::DeviceUser::default_instance(), kRounds);
  CrossCheck<ProductChannel>(protocol::ProductChannel::default_instance(), kRounds);
  CrossCheck<DeviceRegistRequest>(protocol::DeviceRegistRequest::default_instance(), kRounds);
  CrossCheck<DeviceRegistResponse>(protocol::DeviceRegistResponse::default_instance(), kRounds);
  CrossCheck<DeviceUserUpdate>(protocol::DeviceUserUpdate::default_instance(), kRounds);
  CrossCheck<DeviceUpdateRequest>(protocol::DeviceUpdateRequest::default_instance(), kRounds);
  CrossCheck<DeviceUpdateResponse>(protocol::DeviceUpdateResponse::default_instance(), kRounds);
  CrossCheck<UserSessionCreateRequest>(protocol::UserSessionCreateRequest::default_instance(),
                                       kRounds);
  CrossCheck<UserSessionCreateResponse>(protocol::UserSessionCreateResponse::default_instance(),
                                        kRounds);
  CrossCheck<NetDeviceConnectRequest>(protocol::NetDeviceConnectRequest::default_instance(),
                                      kRounds);
  CrossCheck<NetDeviceConnectResponse>(protocol::NetDeviceConnectResponse::default_instance(),
                                       kRounds);
  CrossCheck<TargetDeviceData>(protocol::TargetDeviceData::default_instance(), kRounds);
  CrossCheck<UserRecentAction>(protocol::UserRecentAction::default_instance(), kRounds);
  CrossCheck<CheckExternalAddr>(protocol::CheckExternalAddr::default_instance(), kRounds);
  CrossCheck<DeviceDiscovered>(protocol::DeviceDiscovered::default_instance(), kRounds);
  CrossCheck<SendSmsCode>(protocol::SendSmsCode::default_instance(), kRounds);
  CrossCheck<UserMessageNotify>(protocol::UserMessageNotify::default_instance(), kRounds);
  CrossCheck<BisyncHostEncoder>(protocol::BisyncHostEncoder::default_instance(), kRounds);
}

TEST(CrossCheck, TransportProto) {
  CrossCheck<EchoResponse>(protocol::EchoResponse::default_instance(), kRounds);
  CrossCheck<PingRequest>(protocol::PingRequest::default_instance(), kRounds);
  CrossCheck<NetInfo>(protocol::NetInfo::default_instance(), kRounds);
  CrossCheck<NatConnectedResponse>(protocol::NatConnectedResponse::default_instance(), kRounds);
  CrossCheck<UdpCandicate>(protocol::UdpCandicate::default_instance(), kRounds);
  CrossCheck<FetchForwarderRequest>(protocol::FetchForwarderRequest::default_instance(), kRounds);
  CrossCheck<ForwarderInfo>(protocol::ForwarderInfo::default_instance(), kRounds);
  CrossCheck<FetchForwarderResponse>(protocol::FetchForwarderResponse::default_instance(), kRounds);
  CrossCheck<ForwarderRegistRequest>(protocol::ForwarderRegistRequest::default_instance(), kRounds);
  CrossCheck<ForwarderRegistResponse>(protocol::ForwarderRegistResponse::default_instance(),
                                      kRounds);
  CrossCheck<ForwarderOverTcp>(protocol::ForwarderOverTcp::default_instance(), kRounds);
  CrossCheck<ForwarderConnect>(protocol::ForwarderConnect::default_instance(), kRounds);
  CrossCheck<ForwarderConnectResponse>(protocol::ForwarderConnectResponse::default_instance(),
                                       kRounds);
  CrossCheck<ForwarderKeepalive>(protocol::ForwarderKeepalive::default_instance(), kRounds);
  CrossCheck<SwapClientRequest>(protocol::SwapClientRequest::default_instance(), kRounds);
}

// Records that only our side can hold: a map value that is missing. libprotobuf reads such an
// entry as an empty value, which we write as 0x12 0x00.
TEST(CrossCheck, MissingMapValueReadsAsEmptyOnTheirSide) {
  DeviceUser u;
  // The key is there but its value is not, a state that our optional map value can express.
  u.RootPaths["share"] = std::nullopt;
  protocol::DeviceUser theirs;
  ASSERT_TRUE(theirs.ParseFromString(u.Marshal().value()));
  ASSERT_EQ(theirs.rootpaths().count("share"), 1u);
  DeviceUser back;
  // The way back is not symmetric: the missing value returns as a present, empty DeviceRoot.
  ASSERT_TRUE(back.Unmarshal(AsBytes(Deterministic(theirs))).ok());
  ASSERT_TRUE(back.RootPaths.at("share").has_value());
  EXPECT_EQ(*back.RootPaths.at("share"), DeviceRoot());
}

// Their own (non-deterministic) map order may differ from ours; the records still agree.
TEST(CrossCheck, MapOrderAside) {
  protocol::Message theirs;
  // Fifty keys make it unlikely that a hashed order matches the sorted one, in which k10 comes
  // before k2.
  for (int i = 0; i < 50; ++i) (*theirs.mutable_extra())["k" + std::to_string(i)] = "v";
  Message ours;
  ASSERT_TRUE(ours.Unmarshal(AsBytes(theirs.SerializeAsString())).ok());
  EXPECT_EQ(ours.Extra.size(), 50u);
  protocol::Message back;
  ASSERT_TRUE(back.ParseFromString(ours.Marshal().value()));
  // The differencer matches map entries by key, so their order in the encoding plays no part.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(theirs, back));
}

}  // namespace
}  // namespace larimo::message
