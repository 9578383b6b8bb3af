/*
 * Holds the records' own codec to libprotobuf: a record and a protobuf message are filled with the
 * same values, encoded separately and compared byte for byte, and for signatures and transmissions
 * libprotobuf's bytes are also decoded back into a record. Malformed input has to be refused by
 * both parsers. A last table runs the validation rules and compares error messages, which pins the
 * order of the checks as well as their wording.
 */
#include "ostrel/pkg/rsync/records.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "rsync/engine.pb.h"
#include "rsync/receive.pb.h"
#include "rsync/transmission.pb.h"

namespace larimo::ostrel::rsync {
namespace {

std::string Deterministic(const google::protobuf::MessageLite& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  // The coded stream takes the string's spare room as its buffer, so `out` can be longer than what
  // was written. Trim gives the unused tail back; without it the returned string could end in
  // stray bytes, as the streams are destroyed only after the return value has been made.
  coded.Trim();
  return out;
}

// A failed encode is reported without ending the test, and whatever was written is still returned
// for the comparison.
template <typename R>
std::string Ours(const R& r) {
  std::string out;
  EXPECT_TRUE(MarshalAppend(r, &out).ok());
  return out;
}

// The lengths are spelled out because the second half holds a zero byte, at which a plain C string
// would end. The zero and the bytes from 0x80 up check that a digest travels raw, neither cut
// short nor treated as text.
const std::string kDigest = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10) +
                            std::string("\xfa\xfb\xfc\xfd\xfe\xff\x00\x80\x7f\x10", 10);

TEST(RecordCodec, BytesMatchLibprotobuf) {
  {
    Signature s{4096, 17, {{0xdeadbeef, kDigest}, {0, kDigest}}};
    ::rsync::Signature pb;
    pb.set_blocksize(4096);
    pb.set_lastblocksize(17);
    auto* h = pb.add_hashes();
    h->set_weak(0xdeadbeef);
    h->set_strong(kDigest);
    // The weak hash stays unset here while the record's second hash holds 0, so the bytes agree
    // only if the record encoder leaves zero fields out.
    pb.add_hashes()->set_strong(kDigest);
    EXPECT_EQ(Ours(s), Deterministic(pb));
    Signature back;
    ASSERT_TRUE(Unmarshal(Deterministic(pb), &back).ok());
    EXPECT_EQ(back.hashes.size(), 2u);
    EXPECT_EQ(back.hashes[0].weak, 0xdeadbeef);
    EXPECT_EQ(back.hashes[1].strong, kDigest);
    EXPECT_EQ(back.lastBlockSize, 17u);
  }
  struct TxCase {
    std::string name;
    Transmission ours;
  };
  // Sizes are picked to cross encoding boundaries: a length of 300 needs two varint bytes (0xac
  // 0x02), and 1 << 40 needs six and does not fit in 32 bits. The all-zero operation differs from
  // an absent one: it is still written, as a nested message of length 0.
  const TxCase txs[] = {
      {"data", {false, Operation{std::string(300, 'd'), 0, 0}, ""}},
      {"blocks", {false, Operation{"", 1ull << 40, 3}, ""}},
      {"done with an all-zero operation", {true, Operation{}, ""}},
      {"done with error", {true, std::nullopt, "unable to open file: \xe4\xb8\xad"}},
      {"empty", {}},
  };
  for (const TxCase& c : txs) {
    SCOPED_TRACE(c.name);
    ::rsync::Transmission pb;
    pb.set_done(c.ours.done);
    // Calling mutable_operation() is enough to mark the field as present, so it must not run for a
    // record without an operation. The scalar setters can run regardless, since a default value
    // leaves no bytes.
    if (c.ours.operation) {
      auto* op = pb.mutable_operation();
      op->set_data(c.ours.operation->data);
      op->set_start(c.ours.operation->start);
      op->set_count(c.ours.operation->count);
    }
    pb.set_error(c.ours.error);
    EXPECT_EQ(Ours(c.ours), Deterministic(pb));
    Transmission back;
    ASSERT_TRUE(Unmarshal(Deterministic(pb), &back).ok());
    EXPECT_EQ(back.done, c.ours.done);
    EXPECT_EQ(back.error, c.ours.error);
    // Stops the test on a mismatch, because the block below looks at `back.operation` alone before
    // it dereferences both.
    ASSERT_EQ(back.operation.has_value(), c.ours.operation.has_value());
    if (back.operation) {
      EXPECT_EQ(back.operation->data, c.ours.operation->data);
      EXPECT_EQ(back.operation->start, c.ours.operation->start);
      EXPECT_EQ(back.operation->count, c.ours.operation->count);
    }
  }
  ReceiverStatus rs{"a/b", 2, 3};
  ::rsync::ReceiverStatus pbs;
  pbs.set_path("a/b");
  pbs.set_received(2);
  pbs.set_total(3);
  EXPECT_EQ(Ours(rs), Deterministic(pbs));
}

// One transmission record decodes a whole stream: the operation keeps its buffer, and a
// done message leaves an all-zero operation behind, which validation accepts.
TEST(RecordCodec, TransmissionReusesItsOperation) {
  Transmission t;
  ASSERT_TRUE(
      Unmarshal(Ours(Transmission{false, Operation{std::string(5000, 'x'), 0, 0}, ""}), &t).ok());
  // 5000 bytes are far more than a string keeps inline, so this address is heap storage. The
  // three-byte decode that follows fits in it, and finding the same address afterwards shows that
  // the buffer was reused, not replaced.
  const char* storage = t.operation->data.data();
  ASSERT_TRUE(Unmarshal(Ours(Transmission{false, Operation{"abc", 0, 0}, ""}), &t).ok());
  EXPECT_EQ(t.operation->data, "abc");
  EXPECT_EQ(t.operation->data.data(), storage);
  ASSERT_TRUE(Unmarshal(Ours(Transmission{true, std::nullopt, ""}), &t).ok());
  ASSERT_TRUE(t.operation.has_value());
  EXPECT_TRUE(t.operation->data.empty());
  EXPECT_TRUE(EnsureValid(&t).ok());
}

TEST(RecordCodec, MalformedInput) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Each entry breaks one wire rule. In "\x12\x05\x0a\x01" field 2 claims 5 bytes and 2 remain; in
  // the nested case the outer length of 3 is right, but the inner one claims 5 with a single byte
  // left. 0x13 opens a group that never ends, 0xc0 0xaf is an overlong UTF-8 form, and a varint
  // may take at most ten bytes. The field-zero entry needs an explicit length because it starts
  // with a zero byte.
  const Case cases[] = {
      {"cut varint", "\x10\x80"},
      {"length past the end", "\x12\x05\x0a\x01"},
      {"nested length past the end", std::string("\x12\x03\x0a\x05z", 5)},
      {"field zero", std::string("\x00\x01", 2)},
      {"group", "\x13"},
      {"invalid UTF-8 error", "\x1a\x02\xc0\xaf"},
      {"eleven-byte varint", "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transmission t;
    EXPECT_FALSE(Unmarshal(c.bytes, &t).ok());
    ::rsync::Transmission pb;
    EXPECT_FALSE(pb.ParseFromString(c.bytes));
  }
  // Unknown fields of every wire type are skipped, as libprotobuf does.
  Operation op;
  // By tag: 0x20 is field 4 as a varint, 0x29 field 5 with eight fixed bytes, 0x32 field 6 with a
  // length of 1, and 0x3d field 7 with four fixed bytes. The closing 0x18 0x02 sets the count to
  // 2, which is read correctly only if each skip had the exact length.
  const std::string unknown = std::string("\x20\x05\x29", 3) + std::string(8, '\0') +
                              std::string("\x32\x01z\x3d", 4) + std::string(4, '\0') + "\x18\x02";
  ASSERT_TRUE(Unmarshal(unknown, &op).ok());
  EXPECT_EQ(op.count, 2u);
  Transmission bad;
  // The byte 0xff occurs nowhere in UTF-8. The encoder refuses such text instead of repairing it,
  // so a sender has to convert an error message beforehand, as Transmit does.
  bad.error = "\xff";
  std::string out;
  EXPECT_FALSE(MarshalAppend(bad, &out).ok());
}

// Lets the table pass temporaries where EnsureValid wants a pointer; the temporary lives until the
// call is over. The nil cases call EnsureValid directly, with a cast that selects the overload.
template <typename R>
Status Valid(const R& r) {
  return EnsureValid(&r);
}

TEST(RecordValidation, FirstBrokenRule) {
  struct Case {
    std::string name;
    Status got;
    std::string want;  // empty: valid
  };
  const BlockHash good{1, "s"};
  // Some entries break two rules to fix their order: Signature{0, 5, {good, {}}} has both a bad
  // hash and a last size without a block size, and the hash is reported. An all-zero operation is
  // accepted on a done transmission but invalid in mid-stream, and a null status, unlike the other
  // null records, is valid.
  const Case cases[] = {
      {"nil block hash", EnsureValid(static_cast<const BlockHash*>(nullptr)), "nil block hash"},
      {"empty strong", Valid(BlockHash{1, ""}), "empty strong signature"},
      {"nil signature", EnsureValid(static_cast<const Signature*>(nullptr)), "nil signature"},
      {"bad hash first", Valid(Signature{0, 5, {good, {}}}),
       "invalid block hash: empty strong signature"},
      {"zero size, last size", Valid(Signature{0, 1, {}}),
       "block size of 0 with non-0 last block size"},
      {"zero size, hashes", Valid(Signature{0, 0, {good}}),
       "block size of 0 with non-0 number of hashes"},
      {"no last size", Valid(Signature{8, 0, {good}}),
       "non-0 block size with last block size of 0"},
      {"last size too big", Valid(Signature{8, 9, {good}}),
       "last block size greater than block size"},
      {"no hashes", Valid(Signature{8, 8, {}}), "non-0 block size with no block hashes"},
      {"empty base", Valid(Signature{}), ""},
      {"nil operation", EnsureValid(static_cast<const Operation*>(nullptr)), "nil operation"},
      {"data with start", Valid(Operation{"d", 1, 0}),
       "data operation with non-0 block start index"},
      {"data with count", Valid(Operation{"d", 0, 1}), "data operation with non-0 block count"},
      {"no count", Valid(Operation{"", 4, 0}), "block operation with 0 block count"},
      {"nil transmission", EnsureValid(static_cast<const Transmission*>(nullptr)),
       "nil transmission"},
      {"done with data", Valid(Transmission{true, Operation{"d", 0, 0}, ""}),
       "operation present at end of stream"},
      {"done, all-zero operation", Valid(Transmission{true, Operation{}, "why"}), ""},
      {"missing operation", Valid(Transmission{false, std::nullopt, ""}),
       "operation missing from middle of stream"},
      {"invalid operation", Valid(Transmission{false, Operation{}, ""}),
       "invalid operation in stream"},
      {"error mid-stream", Valid(Transmission{false, Operation{"d", 0, 0}, "x"}),
       "error in middle of stream"},
      {"nil status", EnsureValid(static_cast<const ReceiverStatus*>(nullptr)), ""},
      {"too many received", Valid(ReceiverStatus{"", 4, 3}),
       "receiver status indicates too many files received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid record becomes the empty string, which no failing entry expects, so one comparison
    // covers both outcomes.
    EXPECT_EQ(c.got.ok() ? "" : c.got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace larimo::ostrel::rsync
