/*
 * Tests cache validation, field-by-field comparison and the reverse look-up by digest. Most caches
 * are built from Entry1, which fixes everything but the digest, so a test varies just what it is
 * about. Since entries sit in an unordered map, the tests avoid relying on which path comes first.
 */
#include "ostrel/pkg/sync/cache.h"

#include <gtest/gtest.h>

namespace larimo::ostrel::sync {
namespace {

CacheEntry Entry1(std::string digest) {
  return CacheEntry{0644, Timestamp{100, 5}, 3, 0, std::move(digest)};
}

TEST(OstrelCache, EnsureValid) {
  EXPECT_EQ(EnsureValid(static_cast<const Cache*>(nullptr)).error().message(), "nil cache");
  Cache c;
  EXPECT_TRUE(EnsureValid(&c).ok());
  c.entries["a"] = Entry1("d");
  EXPECT_TRUE(EnsureValid(&c).ok());
  // A default entry has no modification time, which is the one thing validation refuses.
  c.entries["b"] = CacheEntry{};
  EXPECT_EQ(EnsureValid(&c).error().message(), "cache entry will nil modification time detected");
}

TEST(OstrelCache, Equal) {
  Cache a;
  a.entries["x"] = Entry1("d");
  Cache b = a;
  EXPECT_TRUE(Equal(&a, &b));
  EXPECT_TRUE(Equal(&a, &a));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_FALSE(Equal(nullptr, nullptr));
  using Edit = void (*)(CacheEntry&);
  // Each edit alters a single field of a fresh copy, so a comparison that skipped that field would
  // fail here.
  const Edit edits[] = {
      [](CacheEntry& e) { e.mode = 0600; },
      [](CacheEntry& e) { e.modificationTime->seconds++; },
      [](CacheEntry& e) { e.modificationTime->nanos++; },
      [](CacheEntry& e) { e.size++; },
      [](CacheEntry& e) { e.fileID++; },
      [](CacheEntry& e) { e.digest = "e"; },
  };
  for (Edit edit : edits) {
    Cache c = a;
    edit(c.entries["x"]);
    EXPECT_FALSE(Equal(&a, &c));
  }
  // Same count and same entry under another path: only the look-up by path can tell these apart.
  Cache moved;
  moved.entries["y"] = Entry1("d");
  EXPECT_FALSE(Equal(&a, &moved));
  Cache bigger = a;
  bigger.entries["y"] = Entry1("d");
  EXPECT_FALSE(Equal(&a, &bigger));
  Cache broken = a;
  // The reset entry keeps its path and the counts match, so the comparison reaches the time check
  // and ends the process; the death test runs that in a child process.
  broken.entries["x"].modificationTime.reset();
  EXPECT_DEATH(Equal(&a, &broken), "nil modification time in cache");
}

TEST(OstrelReverseLookupMap, Lookup) {
  std::string d1(20, 'a'), d2(20, 'b');
  Cache c;
  c.entries["one"] = Entry1(d1);
  c.entries["two"] = Entry1(d2);
  c.entries["dup"] = Entry1(d2);
  Result<ReverseLookupMap> map = GenerateReverseLookupMap(c);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->Lookup(d1), "one");
  std::optional<std::string> two = map->Lookup(d2);
  ASSERT_TRUE(two.has_value());
  // Both paths have digest d2 and the last one iterated stays, so either answer is right.
  EXPECT_TRUE(*two == "two" || *two == "dup");
  EXPECT_FALSE(map->Lookup(std::string(20, 'c')).has_value());
  // A longer digest whose 20-byte prefix is stored is never found.
  EXPECT_FALSE(map->Lookup(d1 + std::string(12, 'a')).has_value());
  EXPECT_FALSE(map->Lookup(d1.substr(0, 19)).has_value());

  EXPECT_TRUE(GenerateReverseLookupMap(Cache{}).ok());
}

TEST(OstrelReverseLookupMap, DigestSizes) {
  Cache wrong;
  // A lone 32-byte digest is the first one met, so it fails the fixed-size check and not the
  // consistency check.
  wrong.entries["a"] = Entry1(std::string(32, 'a'));
  EXPECT_EQ(GenerateReverseLookupMap(wrong).error().message(), "unsupported digest size");
  Cache mixed;
  mixed.entries["a"] = Entry1(std::string(20, 'a'));
  mixed.entries["b"] = Entry1(std::string(20, 'b'));
  // Give the entry met second another size; changing values keeps the iteration order.
  std::next(mixed.entries.begin())->second.digest = std::string(32, 'b');
  EXPECT_EQ(GenerateReverseLookupMap(mixed).error().message(), "inconsistent digest sizes");
}

}  // namespace
}  // namespace larimo::ostrel::sync
