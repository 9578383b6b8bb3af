/*
 * Drives the delta engine mostly through its in-memory calls: a base becomes a signature, a target
 * becomes operations, and patching must give the target back. Random round trips cover many sizes
 * and edits, while fixed cases pin the exact operations through a short text form. The remaining
 * tests feed in bad signatures, bad operations or a failing transmitter and compare the error
 * text. The generators have fixed seeds, so a failure can be repeated.
 */
#include "ostrel/pkg/rsync/engine.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace larimo::ostrel::rsync {
namespace {

// Takes the low byte of one draw per character. Each call moves the generator on, so adding or
// reordering calls changes all random data after it.
std::string Random(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The target as a list of random edits of the base: replaced, inserted and deleted runs,
// and runs copied from elsewhere in the base.
std::string Edit(std::mt19937_64& rng, const std::string& base) {
  std::string t = base;
  int edits = static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    // The + 1 allows the position just past the last byte, so insertions can also append.
    size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
    size_t len = rng() % 3000;
    switch (rng() % 4) {
      case 0:
        t.insert(at, Random(rng, len));
        break;
      case 1:
        t.erase(at, len);
        break;
      case 2:
        // Near the end fewer than `len` bytes give way to `len` new ones, so a replacement can
        // also lengthen the target.
        if (at < t.size()) t.replace(at, std::min(len, t.size() - at), Random(rng, len));
        break;
      case 3:
        if (!base.empty()) {
          size_t from = rng() % base.size();
          // Neither position is tied to a block boundary, so copied blocks turn up at odd offsets
          // where only the sliding window finds them. substr stops at the end of the base.
          t.insert(at, base.substr(from, len));
        }
        break;
    }
  }
  return t;
}

// Operations must be valid, data no longer than the limit, and block runs maximal: a run
// never directly continues the one before it.
void CheckShape(const std::vector<Operation>& ops, uint64_t maxData) {
  const Operation* previous = nullptr;
  for (const Operation& op : ops) {
    // A failed ASSERT leaves only this function; the calling test goes on to its next step.
    ASSERT_TRUE(EnsureValid(&op).ok());
    ASSERT_LE(op.data.size(), maxData);
    // Only neighbouring block operations are compared, as data between two runs rightly keeps them
    // apart.
    if (previous != nullptr && previous->data.empty() && op.data.empty()) {
      ASSERT_NE(previous->start + previous->count, op.start) << "run not coalesced";
    }
    previous = &op;
  }
}

TEST(Engine, PatchOfDeltafyRebuildsRandomTargets) {
  std::mt19937_64 rng(20261217);
  // 70000 is longer than any base made here (below 60000), so such a base is at most one short
  // last block, with weights that pass 65535.
  const uint64_t blockSizes[] = {0, 1, 2, 7, 64, 1000, 4096, 70000};
  const uint64_t maxDatas[] = {0, 1, 100, 16384};
  for (int round = 0; round < 64; ++round) {
    // The block size changes every round and the data limit every third, so the pairs repeat after
    // 24 rounds and 64 rounds meet each of those at least twice.
    const uint64_t blockSize = blockSizes[round % std::size(blockSizes)];
    const uint64_t maxData = maxDatas[(round / 3) % std::size(maxDatas)];
    SCOPED_TRACE(testing::Message()
                 << "round " << round << " block " << blockSize << " max " << maxData);
    // Bases with repeated content, so that equal blocks and runs across them occur.
    // Tiny blocks make every window a candidate; they get small bases to stay fast.
    std::string base = Random(rng, rng() % (blockSize != 0 && blockSize < 64 ? 4000 : 40000));
    // Repeating the first half makes equal blocks only where its length is a multiple of the block
    // size; otherwise the copy is cut at other places.
    if (round % 5 == 0 && !base.empty()) base += base.substr(0, base.size() / 2);
    const std::string target = round % 7 == 0 ? base : Edit(rng, base);

    Result<Signature> sig = BytesSignature(base, blockSize);
    ASSERT_TRUE(sig.ok());
    ASSERT_TRUE(EnsureValid(&*sig).ok());
    Result<std::vector<Operation>> ops = DeltafyBytes(target, *sig, maxData);
    ASSERT_TRUE(ops.ok()) << ops.error().message();
    // The engine takes limit 0 as its default, so the check must use the same value.
    CheckShape(*ops, maxData == 0 ? kDefaultMaxDataOpSize : maxData);
    Result<std::string> rebuilt = PatchBytes(base, *sig, *ops);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message();
    ASSERT_EQ(*rebuilt, target);
  }
}

// A seeker over a length alone, to try the block-size rule on large bases.
class LengthOnly final : public ReadSeeker {
 public:
  // Starts at a chosen position so that a test can see whether it is restored.
  LengthOnly(int64_t length, int64_t position) : length_(length), position_(position) {}
  // The rule needs only seeks, so there is no data to give.
  Result<size_t> Read(MutableBytes) override { return ErrEOF; }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    position_ = (whence == kSeekStart ? 0 : whence == kSeekCurrent ? position_ : length_) + offset;
    return position_;
  }
  int64_t position() const { return position_; }

 private:
  int64_t length_;
  int64_t position_;
};

TEST(Engine, BlockSizeRule) {
  struct Case {
    int64_t length;
    uint64_t blockSize;
  };
  // 43777 is the first length that gives 1025: 24 * 43777 = 1050648 just passes 1025 squared,
  // 1050625. The lengths 178956970 and 178956971 lie on either side of 65536 squared. 400 MiB
  // would give about 100330 and is cut to the upper bound.
  const Case cases[] = {
      {0, 1024},
      {100, 1024},
      {43690, 1024},  // sqrt(24 * L) just under 1024, raised to it
      {43777, 1025},
      {10485760, 15863},
      {178956970, 65535},
      {178956971, 65536},
      {400LL * 1024 * 1024, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Position 7 is neither the start nor a length in the table, so a rule that forgot to seek
    // back would show.
    LengthOnly base(c.length, 7);
    Result<uint64_t> size = OptimalBlockSizeForBase(base);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, c.blockSize);
    EXPECT_EQ(base.position(), 7);
  }
}

TEST(Engine, SignatureOfEmptyAndShortBases) {
  Result<Signature> empty = BytesSignature("", 0);
  ASSERT_TRUE(empty.ok());
  // Length 0 selects block size 1024 at first, but a signature without blocks must carry 0 for
  // both sizes.
  EXPECT_EQ(empty->blockSize, 0u);
  EXPECT_EQ(empty->lastBlockSize, 0u);
  EXPECT_TRUE(empty->hashes.empty());

  std::string hundred(100, '\0');
  // Values pass 255 and wrap (i = 85 gives 256, stored as 0), so bytes above 127 occur and the
  // uint8_t casts below matter where char is signed.
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<char>(i * 3 + 1);
  Result<Signature> sig = BytesSignature(hundred, 0);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->blockSize, 1024u);
  EXPECT_EQ(sig->lastBlockSize, 100u);
  ASSERT_EQ(sig->hashes.size(), 1u);
  uint32_t a = 0, b = 0;
  for (int i = 0; i < 100; ++i) {
    a += static_cast<uint8_t>(hundred[i]);
    // Weights start at the block size 1024, not at the length 100: the first byte counts 1024
    // times and the last 925 times.
    b += (1024 - i) * static_cast<uint8_t>(hundred[i]);
  }
  EXPECT_EQ(sig->hashes[0].weak, (b % 65536) << 16 | (a % 65536));
  EXPECT_EQ(sig->hashes[0].strong.size(), 20u);

  // A length that is a multiple of the block size: every block full.
  Result<Signature> whole = BytesSignature(std::string(4096, 'q'), 1024);
  EXPECT_EQ(whole->lastBlockSize, 1024u);
  EXPECT_EQ(whole->hashes.size(), 4u);
}

// Writes a run as B, start, + and count, and data as D and its length. Contents of data are not
// shown, so the caller also patches and compares the bytes.
std::string Describe(const std::vector<Operation>& ops) {
  std::string s;
  for (const Operation& op : ops) {
    if (!s.empty()) s += " ";
    s += op.data.empty() ? "B" + std::to_string(op.start) + "+" + std::to_string(op.count)
                         : "D" + std::to_string(op.data.size());
  }
  return s;
}

TEST(Engine, OperationShapes) {
  std::mt19937_64 rng(7);
  const std::string b0 = Random(rng, 64), b1 = Random(rng, 64), b2 = Random(rng, 64);
  const std::string tail = Random(rng, 10);
  // Two blocks whose weak hashes agree (same sums, same weighted sums) but whose contents
  // differ: with block size 4, 1 0 0 1 and 0 1 1 0.
  const std::string x("\x01\x00\x00\x01", 4), y("\x00\x01\x01\x00", 4);
  // Both have byte sum 2 and weighted sum 5: 4 * 1 + 1 * 1 for x, 3 * 1 + 2 * 1 for y. Without
  // this the strong-hash case below would prove nothing.
  ASSERT_EQ(WeakHash(AsBytes(x), 4), WeakHash(AsBytes(y), 4));
  struct Case {
    std::string name;
    std::string base;
    uint64_t blockSize;
    std::string target;
    std::string shape;
  };
  // In the insertion case the first full data piece pushes out the held run B0+1. Two pieces of
  // 16384 leave 40000 - 32768 = 7232 bytes before the window when b1 matches, and b2 then joins b1
  // in B1+2.
  const Case cases[] = {
      {"same as base, short last block joins the run", b0 + b1 + b2 + tail, 64, b0 + b1 + b2 + tail,
       "B0+4"},
      {"repeated block names its lowest index", b0 + b1 + b0 + b2, 64, b0 + b1 + b0 + b2,
       "B0+2 B0+1 B3+1"},
      {"insertion between runs", b0 + b1 + b2, 64, b0 + std::string(40000, 'i') + b1 + b2,
       "B0+1 D16384 D16384 D7232 B1+2"},
      {"no match at all", b0, 64, std::string(40000, 'z'), "D16384 D16384 D7232"},
      {"empty base", "", 0, std::string(20000, 'e'), "D16384 D3616"},
      {"empty target", b0 + b1, 64, "", ""},
      {"equal weak hashes: the strong hash decides", x + y, 4, y, "B1+1"},
      {"equal blocks: the lower index", x + x, 4, x, "B0+1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Signature> sig = BytesSignature(c.base, c.blockSize);
    ASSERT_TRUE(sig.ok());
    Result<std::vector<Operation>> ops = DeltafyBytes(c.target, *sig, 0);
    ASSERT_TRUE(ops.ok());
    EXPECT_EQ(Describe(*ops), c.shape);
    EXPECT_EQ(*PatchBytes(c.base, *sig, *ops), c.target);
  }
}

TEST(Engine, PatchCopiesTheShortLastBlock) {
  const std::string base = std::string(64, 'a') + std::string(64, 'b') + "tail";
  Result<Signature> sig = BytesSignature(base, 64);
  ASSERT_EQ(sig->lastBlockSize, 4u);
  // Start 1 skips the first 64 bytes; the run then covers one full block and the 4 bytes of the
  // last one.
  Result<std::string> out = PatchBytes(base, *sig, {Operation{"", 1, 2}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, std::string(64, 'b') + "tail");
}

// Operations from a peer that reach outside the base are refused, and nothing of them is
// written.
TEST(Engine, PatchRefusesOperationsOutsideTheBase) {
  const std::string base(300, 'a');
  Result<Signature> sig = BytesSignature(base, 100);
  ASSERT_EQ(sig->hashes.size(), 3u);
  // Has block size 0 and no hashes, so even block 0 lies outside it.
  Signature noBlocks;
  struct Case {
    std::string name;
    Signature signature;
    Operation op;
  };
  // Three blocks allow starts 0 to 2. Start 2 with count 2 fails because only 3 - 2 = 1 block is
  // left. Start 1 with count UINT64_MAX would wrap to 0 if the two were added, and so must be
  // caught by subtraction.
  const Case cases[] = {
      {"start past the end", *sig, {"", 3, 1}},
      {"run past the end", *sig, {"", 2, 2}},
      {"count overflows", *sig, {"", 1, UINT64_MAX}},
      {"start overflows", *sig, {"", UINT64_MAX, 1}},
      {"no count", *sig, {"", 0, 0}},
      {"empty base", noBlocks, {"", 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = PatchBytes(base, c.signature, {c.op});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "block operation outside base");
  }
}

TEST(Engine, DeltafyRefusesBadSignaturesFromPeers) {
  struct Case {
    std::string name;
    Signature signature;
    std::string error;
  };
  const std::string digest(20, 's');
  // The first signature keeps the record rules, as its last block of 1 byte is within 2^40, so the
  // refusal comes from the engine's own size limit. The other two fail the record check, whose
  // text is wrapped.
  const Case cases[] = {
      {"huge block size",
       {uint64_t{1} << 40, 1, {{0, digest}}},
       "invalid base signature: block size too large"},
      {"broken rules",
       {8, 0, {{0, digest}}},
       "invalid base signature: non-0 block size with last block size of 0"},
      {"empty strong hash",
       {8, 8, {{0, ""}}},
       "invalid base signature: invalid block hash: empty strong signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Operation>> ops = DeltafyBytes("target bytes", c.signature, 0);
    ASSERT_FALSE(ops.ok());
    EXPECT_EQ(ops.error().message(), c.error);
  }
  // Strong hashes of another length can never match, but are no reason to refuse.
  Signature odd{4, 4, {{WeakHash(AsBytes(std::string_view("abcd")), 4), "short"}}};
  // The weak hash does fit the target, but a strong hash of 5 bytes is not entered in the table,
  // so the 4 bytes travel as data.
  Result<std::vector<Operation>> ops = DeltafyBytes("abcd", odd, 0);
  ASSERT_TRUE(ops.ok());
  EXPECT_EQ(Describe(*ops), "D4");
}

TEST(Engine, TransmitFailureStopsDeltafyWithItsStep) {
  Result<Signature> sig = BytesSignature(std::string(64, 'a'), 64);
  // DeltafyBytes has a transmitter that always succeeds, so the failure needs the engine itself.
  Engine engine;
  // Two bytes cannot fill a 64-byte window, so the first operation sent is the final data one, and
  // the error must name that step.
  BytesReader target(std::string_view("xx"));
  Status st = engine.Deltafy(target, *sig, 0,
                             [](const Operation&) -> Status { return NewError("peer gone"); });
  EXPECT_EQ(st.error().message(), "unable to send final data operation: peer gone");
}

}  // namespace
}  // namespace larimo::ostrel::rsync
