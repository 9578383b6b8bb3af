/*
 * Tests the sender's delta from the bottom up: the rolling hash, the signature record, the table's
 * section window, the windowed reader, and then whole deltas. For those, a source goes to a
 * temporary file, and signatures of the destination reach a block table through an in-memory
 * source. The search then writes operation records into a pipe. A reader thread decodes them and
 * answers with the finish mark, and replaying them over the destination has to give back the
 * source. Random data comes from fixed seeds, so a failing case repeats.
 */
#include "quarnexrsync/delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "base/net/pipe.h"
#include "lib/fs/basicfs.h"
#include "quarnexrsync/messages.h"
#include "quarnexrsync/signature.h"
#include "quarnexrsync/table.h"
#include "testing/quarnexrsync/test_util.h"
#include "testing/temp_dir.h"

namespace larimo::quarnexrsync {
namespace {

using testing::RandomBytes;

TEST(RollingHash, KnownValueAndRollingMatchesFresh) {
  const uint8_t w[] = {1, 2, 3, 4};
  // The low half is the plain sum 1+2+3+4 = 10; the high half weights each byte by its distance
  // from the end, 4*1+3*2+2*3+1*4 = 20.
  EXPECT_EQ(RollingHash(Bytes(w, 4)), (20u << 16) + 10u);

  std::mt19937_64 rng(7);
  std::string data = RandomBytes(rng, 3 * 4096);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  uint32_t h = RollingHash(Bytes(p, 4096));
  for (size_t i = 1; i + 4096 <= data.size(); ++i) {
    // The byte leaving is p[i - 1] and the one entering is p[i + 4095]. The hash is carried from
    // step to step, so a rolling error shows at the first offset where it occurs.
    h = RollHash(h, p[i - 1], p[i + 4095], 4096);
    ASSERT_EQ(h, RollingHash(Bytes(p + i, 4096))) << i;
  }
}

// The weak hash by its definition, in wide arithmetic.
uint32_t WeakByDefinition(Bytes w) {
  // The first byte has weight n and the last weight 1. 64-bit sums cannot overflow at these
  // lengths, so reducing once at the end is exact.
  uint64_t a = 0, b = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    a += w[i];
    b += (w.size() - i) * w[i];
  }
  return static_cast<uint32_t>((b % 65536) << 16 | (a % 65536));
}

TEST(RollingHash, EveryLengthMatchesTheDefinition) {
  // All 0xFF gives the largest sums; the lengths cross every tail size of the wide loop.
  std::mt19937_64 rng(11);
  const std::string random = RandomBytes(rng, 4096);
  const std::string ones(4096, '\xff');
  for (const std::string* data : {&random, &ones}) {
    const auto* p = reinterpret_cast<const uint8_t*>(data->data());
    // Tries each length up to 80, then strides of 97 up to 4057, then each length up to 4096.
    for (size_t n = 0; n <= 4096; n += (n < 80 || n > 4000) ? 1 : 97) {
      ASSERT_EQ(RollingHash(Bytes(p, n)), WeakByDefinition(Bytes(p, n))) << n;
      // Starting 3 bytes in shortens the window by 3, so it still ends inside the data; for n
      // below 3 it is empty.
      ASSERT_EQ(RollingHash(Bytes(p + 3, n - std::min<size_t>(n, 3))),
                WeakByDefinition(Bytes(p + 3, n - std::min<size_t>(n, 3))))
          << "unaligned " << n;
    }
  }
}

TEST(SignatureRecord, WireLayout) {
  BlockSignature s;
  s.Index = 0x100000002ull;  // only the low 32 bits travel
  s.Weak = 0x0A0B0C0D;
  for (int i = 0; i < 16; ++i) s.Strong[i] = static_cast<uint8_t>(i);
  uint8_t out[kSigRecordSize];
  PackSignature(s, out);
  // Index and weak hash are little-endian at offsets 0 and 4; the strong hash follows byte for
  // byte from offset 8.
  const uint8_t want[kSigRecordSize] = {2, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0,  1,  2,  3,
                                        4, 5, 6, 7, 8,    9,    10,   11,   12, 13, 14, 15};
  EXPECT_EQ(0, memcmp(out, want, sizeof want));
  BlockSignature back = UnpackSignature(out);
  EXPECT_EQ(back.Index, 2u);
  EXPECT_EQ(back.Weak, s.Weak);
  EXPECT_EQ(back.Strong, s.Strong);
}

// The expected values fit rounding down to a multiple of 2048 blocks and then going back one more
// step: 20 MiB is block 5120, which rounds to 4096 and gives 2048. At 15 MiB, block 3840 rounds to
// 2048 and gives 0.
TEST(BlockTable, StartBlockOfResumedDelta) {
  EXPECT_EQ(TableStartBlock(20 * 1024 * 1024), 2048u);
  EXPECT_EQ(TableStartBlock(15 * 1024 * 1024), 0u);
  EXPECT_EQ(TableStartBlock(16 * 1024 * 1024), 2048u);
  EXPECT_EQ(TableStartBlock(40 * 1024 * 1024), 8192u);
}

// Signatures from memory, as a fetch would deliver them.
class VectorSource final : public SignatureSource {
 public:
  explicit VectorSource(std::vector<BlockSignature> v) : v_(std::move(v)) {}
  // Appends at most `max` signatures and moves on, so each is delivered once; false means that
  // nothing was added.
  bool Next(const ContextPtr&, std::vector<BlockSignature>* out, size_t max) override {
    size_t n = std::min(max, v_.size() - pos_);
    out->insert(out->end(), v_.begin() + pos_, v_.begin() + pos_ + n);
    pos_ += n;
    return n > 0;
  }

 private:
  std::vector<BlockSignature> v_;
  size_t pos_ = 0;
};

TEST(BlockTable, WindowSeesTheSectionsAroundThePosition) {
  // Block i has weak hash i; six sections.
  std::vector<BlockSignature> sigs;
  for (uint64_t i = 0; i < 6 * kSectionBlocks; ++i) {
    BlockSignature s;
    s.Index = i;
    s.Weak = static_cast<uint32_t>(i);
    sigs.push_back(s);
  }
  VectorSource src(sigs);
  auto t = BlockTable::New(Context::Background(), 0, src);
  ASSERT_TRUE(t.ok());
  // Accepts any candidate, so a lookup depends only on the weak hash and on which sections are
  // loaded.
  auto any = [](const BlockSignature&) { return true; };
  auto sec = [](int k) { return static_cast<uint32_t>(k * kSectionBlocks); };
  auto at = [](int k) { return static_cast<int64_t>(k) * kSectionBytes; };
  struct Case {
    int posSection;
    int blockSection;
    bool found;
  };
  // Positions only move forward; each row is looked up in order.
  const Case cases[] = {{0, 2, true},  {1, 0, true},  {1, 3, false}, {2, 1, true}, {2, 3, true},
                        {2, 0, false}, {3, 1, false}, {3, 4, true},  {5, 5, true}, {5, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.posSection << " " << c.blockSection);
    const BlockSignature* hit = (*t)->Find(at(c.posSection), sec(c.blockSection), any);
    EXPECT_EQ(hit != nullptr, c.found);
  }
  // The length still covers all six sections, although the early ones can no longer be found.
  EXPECT_EQ((*t)->Len(), 6 * kSectionBlocks);
}

// Runs the delta of `source` against signatures of `dest` and gives the op records back.
struct Ops {
  std::vector<std::pair<uint32_t, std::string>> records;  // index, data
  uint64_t literalBytes = 0;
};

Ops RunDelta(const std::string& source, const std::string& dest, int64_t start = 0) {
  testutil::TempDir dir;
  dir.Write("src", source);
  auto f = fs::NewBasicFilesystem(dir.path());
  auto file = f->Open("src");
  EXPECT_TRUE(file.ok());
  std::vector<BlockSignature> sigs;
  utils::Md5 md5;
  // The last block is hashed at its real length: 10 * 4096 + 300 bytes give 11 signatures, the
  // last over 300 bytes. An empty destination gives none.
  for (size_t off = 0, i = 0; off < dest.size(); off += 4096, ++i) {
    const size_t n = std::min<size_t>(4096, dest.size() - off);
    BlockSignature s;
    s.Index = i;
    s.Weak = RollingHash(AsBytes(std::string_view(dest).substr(off, n)));
    s.Strong = md5.Sum(dest.data() + off, n);
    sigs.push_back(s);
  }
  VectorSource src(sigs);
  auto table = BlockTable::New(Context::Background(), start, src);
  EXPECT_TRUE(table.ok());
  auto [a, b] = net::Pipe(1 << 20);
  Ops ops;
  // Has to run beside the writer, since Finish waits for an answer that only this thread sends.
  std::thread reader([&, b = b] {
    for (;;) {
      uint8_t h[8];
      if (!ReadFull(*b, MutableBytes(h, 8)).ok()) return;
      // The top byte is widened before the shift, as a value of 0x80 or more would otherwise reach
      // the sign bit of an int.
      uint32_t idx = h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24;
      uint32_t len = h[4] | h[5] << 8 | h[6] << 16 | static_cast<uint32_t>(h[7]) << 24;
      std::string data(len, '\0');
      if (len && !ReadFull(*b, MutableBytes(reinterpret_cast<uint8_t*>(data.data()), len)).ok())
        return;
      // The end record is answered but not stored, so `records` holds just copies and literals.
      if (idx == kEndIndex && len == 0) {
        (void)b->Write(kFinishMark);
        return;
      }
      ops.records.emplace_back(idx, std::move(data));
    }
  });
  OpWriter w(*a, start, nullptr);
  EXPECT_TRUE(DeltaSearch(Context::Background(), **file, md5, start, **table, w).ok());
  EXPECT_TRUE(w.Finish().ok());
  // The thread fills `ops.records` by reference; it must be done before `ops` is returned.
  reader.join();
  ops.literalBytes = w.literalBytes();
  return ops;
}

std::string Apply(const Ops& ops, const std::string& dest) {
  std::string out;
  for (const auto& [idx, data] : ops.records) {
    if (!data.empty()) {
      EXPECT_LE(data.size(), 4096u);
      out += data;
    } else {
      // substr stops at the end of `dest`, so copying a short last block yields just its own
      // bytes.
      out += dest.substr(static_cast<size_t>(idx) * 4096, 4096);
    }
  }
  return out;
}

TEST(DeltaSearch, OneChangedBlockIsOneLiteral) {
  std::mt19937_64 rng(1);
  const std::string dest = RandomBytes(rng, 10 * 4096 + 300);
  std::string source = dest;
  // XOR with a non-zero value changes every byte of block 4, so records 0 to 3 and 5 to 10 are
  // copies around one literal.
  for (int i = 0; i < 4096; ++i) source[4 * 4096 + i] ^= 0x5A;
  Ops ops = RunDelta(source, dest);
  EXPECT_EQ(Apply(ops, dest), source);
  EXPECT_EQ(ops.literalBytes, 4096u);
  ASSERT_EQ(ops.records.size(), 11u);
  EXPECT_EQ(ops.records[4].second.size(), 4096u);
  EXPECT_EQ(ops.records.back().first, 10u);  // the short last block is copied too
  EXPECT_TRUE(ops.records.back().second.empty());
}

TEST(DeltaSearch, NoSignaturesSendsLiteralsOfAtMostABlock) {
  std::mt19937_64 rng(2);
  const std::string source = RandomBytes(rng, 3 * 4096 + 17);
  Ops ops = RunDelta(source, "");
  EXPECT_EQ(Apply(ops, ""), source);
  // Three full literals and one of 17 bytes.
  EXPECT_EQ(ops.records.size(), 4u);
  EXPECT_EQ(ops.literalBytes, source.size());
}

TEST(DeltaSearch, EditTable) {
  std::mt19937_64 rng(3);
  const std::string base = RandomBytes(rng, 64 * 4096 + 1234);
  struct Case {
    std::string_view name;
    std::string source;
    // An upper bound, not the exact count: the insert falls inside block 24, so about 4096 + 14
    // literal bytes are needed and the bound leaves a block to spare. Exceeding it means the
    // search did not find the matching blocks again after the edit.
    uint64_t maxLiteral;
  };
  auto insert = base.substr(0, 100000) + "inserted bytes" + base.substr(100000);
  auto erase = base.substr(0, 50000) + base.substr(50100);
  auto truncated = base.substr(0, 40000);
  auto appended = base + RandomBytes(rng, 5000);
  auto shifted = std::string("x") + base;
  const Case cases[] = {
      {"insert", insert, 2 * 4096 + 14},   {"delete", erase, 2 * 4096},
      {"truncate", truncated, 4096},       {"append", appended, 5000 + 4096 + 1234},
      {"shift by one", shifted, 4096 + 1}, {"same", base, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ops ops = RunDelta(c.source, base);
    EXPECT_EQ(Apply(ops, base), c.source);
    EXPECT_LE(ops.literalBytes, c.maxLiteral);
  }
}

TEST(RbufAt, WindowsAndPrefixRefusal) {
  testutil::TempDir dir;
  std::mt19937_64 rng(4);
  const std::string data = RandomBytes(rng, 3 * 4096 + 10);
  dir.Write("f", data);
  auto f = fs::NewBasicFilesystem(dir.path())->Open("f");
  ASSERT_TRUE(f.ok());
  RbufAt r(**f, 0, 2 * 4096);  // a small buffer so refills happen
  bool eof = false;
  // The offsets must not go backwards. The window at 8192 is full with 10 bytes still behind it,
  // hence no `eof`.
  for (int64_t off : {0, 1, 4096, 5000, 8192}) {
    auto w = r.Read(off, &eof);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(AsText(*w), std::string_view(data).substr(off, 4096)) << off;
    EXPECT_FALSE(eof);
  }
  auto tail = r.Read(3 * 4096, &eof);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->size(), 10u);
  EXPECT_TRUE(eof);
  auto past = r.Read(3 * 4096 + 10, &eof);
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past->empty());
  // The window at 12288 cannot fit in an 8192-byte buffer that starts at 0, so the buffer has
  // moved on and offset 0 now lies before it.
  auto back = r.Read(0, &eof);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message(), "rbufAt prefix offset not support");
}

}  // namespace
}  // namespace larimo::quarnexrsync
