#include "utils/md5_lanes.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace larimo::utils {
namespace {

TEST(Md5Blocks, EveryDigestMatchesThePlainHasher) {
  struct Case {
    size_t len;
    size_t count;
  };
  // Whole groups of sixteen, groups with a rest, lengths that are no multiple of 64 (all
  // plain), and nothing at all.
  const Case cases[] = {{4096, 16}, {4096, 37}, {64, 16}, {128, 33}, {100, 20}, {4096, 0}, {0, 3}};
  std::mt19937_64 rng(5);
  Md5 plain;
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.len * c.count);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::vector<Md5Digest> got(c.count);
    Md5Blocks(data.data(), c.len, c.count, got.data(), plain);
    for (size_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(Hex(got[i]), Hex(plain.Sum(data.data() + i * c.len, c.len)))
          << "len " << c.len << " block " << i << " of " << c.count;
    }
  }
}

TEST(Md5Blocks, KnownDigestOfABlockOfZeros) {
  // md5 of 4096 zero bytes, as md5sum gives it; sixteen of them fill every lane.
  std::vector<uint8_t> zeros(16 * 4096);
  std::vector<Md5Digest> got(16);
  Md5 plain;
  Md5Blocks(zeros.data(), 4096, 16, got.data(), plain);
  for (const auto& d : got) EXPECT_EQ(Hex(d), "620f0b67a91f7f74151bc5be745b7110");
}

}  // namespace
}  // namespace larimo::utils
