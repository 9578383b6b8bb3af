/*
 * Tests the byte format of the sync records, round trips, and refusal of bad input. Golden tests
 * compare hex text with bytes worked out by hand, so a changed field number or map order shows up
 * even when encoding and decoding still agree with each other. Depth tests use Chain for trees and
 * a hand-made encoder for nesting that Marshal itself refuses. Failure tests also check that the
 * output is left alone.
 */
#include "ostrel/pkg/sync/codec.h"

#include <gtest/gtest.h>

#include "testing/ostrel/sync_test_trees.h"

namespace larimo::ostrel::sync {
namespace {

using testing::Dir;
using testing::File;
using testing::Link;

std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Expects two-digit groups; spaces between them are skipped. It is the reverse of Hex for
// well-formed text.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Returns an empty string when encoding fails, which is also the encoding of an empty directory,
// so the expectation inside is what tells the two apart.
template <typename Record>
std::string Bytes(const Record& r) {
  Result<std::string> b = Marshal(r);
  EXPECT_TRUE(b.ok()) << b.error().message();
  return b.ok() ? Hex(*b) : "";
}

// Field numbers, wire types and map-entry layout, written out by hand from the schemas.
TEST(OstrelCodec, GoldenEntries) {
  // Directory is kind 0, and fields at their default are not written, so nothing remains.
  EXPECT_EQ(Bytes(*Dir()), "");
  // kind 1, digest (field 8), executable (field 9).
  EXPECT_EQ(Bytes(*File("\x01\x02", true)), "08 01 42 02 01 02 48 01");
  // kind 2, target (field 12).
  EXPECT_EQ(Bytes(*Link("t")), "08 02 62 01 74");
  // contents (field 5): map entries of key (1) and value (2), in key order whatever the
  // insertion order; an empty directory value is still written.
  EntryPtr tree = Dir({{"b", Link("t")}, {"a", File("d")}, {"e", Dir()}});
  // The tag 2a is field 5 with wire type 2, 5 * 8 + 2 = 42. The length 0a is 10: three bytes of
  // key, two of value header and five of entry.
  EXPECT_EQ(Bytes(*tree),
            "2a 0a 0a 01 61 12 05 08 01 42 01 64 "
            "2a 0a 0a 01 62 12 05 08 02 62 01 74 "
            "2a 05 0a 01 65 12 00");
}

TEST(OstrelCodec, GoldenRecords) {
  // Change: path (1), old (2) absent, new (3).
  EXPECT_EQ(Bytes(Change{"x", nullptr, File("d")}), "0a 01 78 1a 05 08 01 42 01 64");
  // Tag 12 with length 0: the old tree is present but empty, unlike the absent one above, which
  // has no tag.
  EXPECT_EQ(Bytes(Change{"", Dir(), nullptr}), "12 00");
  // Conflict: alphaChanges (1), betaChanges (2).
  EXPECT_EQ(Bytes(Conflict{{{"a", nullptr, nullptr}}, {{"b", nullptr, nullptr}}}),
            "0a 03 0a 01 61 12 03 0a 01 62");
  // Problem: path (1), error (2).
  EXPECT_EQ(Bytes(Problem{"p", "e"}), "0a 01 70 12 01 65");
  // Archive: an absent root writes nothing, an empty directory root an empty message.
  EXPECT_EQ(Bytes(Archive{}), "");
  EXPECT_EQ(Bytes(Archive{Dir()}), "0a 00");
  // Cache: entries (1) of path to CacheEntry: mode (1), modificationTime (2: seconds 1,
  // nanos 2), size (3), fileID (4), digest (9).
  Cache cache;
  cache.entries["f"] = CacheEntry{0644, Timestamp{1, 2}, 3, 4, "\xaa"};
  // Mode 0644 is 420, which as a varint is a4 03: the low seven bits, 24 hex, with the
  // continuation bit, then 420 / 128 = 3. The value is 10 hex, or 16, bytes long, and the whole
  // map entry 3 + 2 + 16 = 21, or 15 hex.
  EXPECT_EQ(Bytes(cache), "0a 15 0a 01 66 12 10 08 a4 03 12 04 08 01 10 02 18 03 20 04 4a 01 aa");
}

TEST(OstrelCodec, CacheEntriesInPathOrder) {
  Cache cache;
  for (const char* p : {"z", "m", "a/b", "a"}) {
    cache.entries[p] = CacheEntry{0, Timestamp{}, 0, 0, ""};
  }
  Result<std::string> first = Marshal(cache);
  ASSERT_TRUE(first.ok());
  // Same record built in another order: same bytes; keys appear sorted.
  Cache again;
  for (const char* p : {"a", "a/b", "m", "z"}) again.entries[p] = cache.entries[p];
  EXPECT_EQ(*Marshal(again), *first);
  // Key a is searched with its length byte before and the value tag after it, so that it cannot
  // match inside a/b. The literal is split because a following letter a would be read as part of
  // the hex escape.
  size_t a = first->find(
             "\x0a\x01"
             "a\x12"),
         ab = first->find("a/b"), m = first->find("\x01m");
  EXPECT_LT(a, ab);
  EXPECT_LT(ab, m);
}

TEST(OstrelCodec, RoundTrips) {
  EntryPtr tree = Dir({{"d", Dir({{"x", File(std::string(20, '\x07'), true)}, {"e", Dir()}})},
                       {"l", Link("d/x")},
                       {"名前", File("\x00\xff", false)}});
  EntryPtr entry;
  ASSERT_TRUE(Unmarshal(*Marshal(*tree), &entry).ok());
  EXPECT_TRUE(Equal(entry, tree));

  Change change{"d/x", File("1"), nullptr}, decodedChange;
  ASSERT_TRUE(Unmarshal(*Marshal(change), &decodedChange).ok());
  EXPECT_EQ(decodedChange.path, "d/x");
  EXPECT_TRUE(Equal(decodedChange.old, change.old));
  EXPECT_EQ(decodedChange.new_, nullptr);

  Conflict conflict{{{"a", nullptr, tree}},
                    {{"a", nullptr, Link("q")}, {"a/b", File("2"), nullptr}}};
  Conflict decodedConflict;
  ASSERT_TRUE(Unmarshal(*Marshal(conflict), &decodedConflict).ok());
  ASSERT_EQ(decodedConflict.alphaChanges.size(), 1u);
  ASSERT_EQ(decodedConflict.betaChanges.size(), 2u);
  EXPECT_TRUE(Equal(decodedConflict.alphaChanges[0].new_, tree));
  EXPECT_EQ(decodedConflict.betaChanges[1].path, "a/b");

  Problem problem{"p/q", "unable to x: y"}, decodedProblem;
  ASSERT_TRUE(Unmarshal(*Marshal(problem), &decodedProblem).ok());
  EXPECT_EQ(decodedProblem.path, problem.path);
  EXPECT_EQ(decodedProblem.error, problem.error);

  // The target starts with a root, so the test shows that decoding an absent root clears the old
  // one.
  Archive none{}, decodedNone{Dir()};
  ASSERT_TRUE(Unmarshal(*Marshal(none), &decodedNone).ok());
  EXPECT_EQ(decodedNone.root, nullptr);
  Archive emptyDir{Dir()}, decodedEmptyDir;
  ASSERT_TRUE(Unmarshal(*Marshal(emptyDir), &decodedEmptyDir).ok());
  ASSERT_NE(decodedEmptyDir.root, nullptr);
  EXPECT_EQ(decodedEmptyDir.root->kind, EntryKind::Directory);

  Cache cache, decodedCache;
  // Edge values: the top mode bit, a time before the epoch, the largest nanosecond count and the
  // largest size.
  cache.entries["a"] = CacheEntry{0x80000000 | 0755, Timestamp{-5, 999999999}, ~0ull, 7, "d"};
  cache.entries["b"] = CacheEntry{0, std::nullopt, 0, 0, ""};
  ASSERT_TRUE(Unmarshal(*Marshal(cache), &decodedCache).ok());
  cache.entries["b"].modificationTime = Timestamp{};  // compare needs times on both sides
  decodedCache.entries["b"].modificationTime = Timestamp{};
  EXPECT_TRUE(Equal(&cache, &decodedCache));
}

TEST(OstrelCodec, UnknownKindSurvivesForValidationToRefuse) {
  auto odd = std::make_shared<Entry>();
  odd->kind = static_cast<EntryKind>(9);
  EntryPtr decoded;
  ASSERT_TRUE(Unmarshal(*Marshal(*odd), &decoded).ok());
  EXPECT_EQ(EnsureValid(decoded).error().message(), "unknown entry kind detected");
}

// Gives nested directories with a file at the bottom, so Chain(n) has n + 1 entries and its file
// lies at depth n.
EntryPtr Chain(int levels) {
  EntryPtr e = File("leaf");
  for (int i = 0; i < levels; ++i) e = Dir({{"d", e}});
  return e;
}

TEST(OstrelCodec, DeepTreesRoundTripWithinTheLimit) {
  // At 200 levels the nesting already exceeds protobuf's default limit, so this fails if the
  // raised limit is not applied.
  for (int levels : {200, kMaxEntryDepth}) {
    SCOPED_TRACE(levels);
    Archive archive{Chain(levels)}, decoded;
    Result<std::string> bytes = Marshal(archive);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    ASSERT_TRUE(Unmarshal(*bytes, &decoded).ok());
    EXPECT_EQ(Count(decoded.root), static_cast<uint64_t>(levels) + 1);
    EXPECT_TRUE(Equal(decoded.root, archive.root));
  }
}

TEST(OstrelCodec, TooDeepTreesFailCleanly) {
  Result<std::string> tooDeep = Marshal(*Chain(kMaxEntryDepth + 1));
  EXPECT_EQ(tooDeep.error().message(), "entry tree deeper than 1024 levels");

  // A peer's nesting far beyond anything protobuf's parser could recurse through, built
  // back to front (reversed) so that each level costs only its own bytes.
  auto varint = [](uint64_t n) {
    std::string v;
    for (;; n >>= 7) {
      v.push_back(static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
      if (n < 0x80) return v;
    }
  };
  // The innermost entry is empty, thus a directory, and nested(1) is 2a 05 0a 01 64 12 00. Each
  // length is the number of bytes collected so far, so it must be taken before its tag is added.
  auto nested = [&](int levels) {
    std::string reversed;
    auto prefix = [&](const std::string& p) { reversed.append(p.rbegin(), p.rend()); };
    for (int i = 0; i < levels; ++i) {
      // Map entry: key "d" and the level below as value; then the contents field around it.
      prefix(varint(reversed.size()));
      prefix(
          std::string("\x0a\x01"
                      "d"
                      "\x12"));
      prefix(varint(reversed.size()));
      prefix("\x2a");
    }
    return std::string(reversed.rbegin(), reversed.rend());
  };
  EntryPtr limit;
  ASSERT_TRUE(Unmarshal(nested(kMaxEntryDepth), &limit).ok());
  EXPECT_EQ(Count(limit), static_cast<uint64_t>(kMaxEntryDepth) + 1);
  // The two sizes meet different checks: 1025 levels are 2050 nested messages, which fit the
  // parser's limit of 2064 and are refused by the depth count, while 100000 stop the parser.
  for (int levels : {kMaxEntryDepth + 1, 100000}) {
    SCOPED_TRACE(levels);
    EntryPtr out = File("untouched");
    EXPECT_FALSE(Unmarshal(nested(levels), &out).ok());
    EXPECT_TRUE(Equal(out, File("untouched")));
  }
}

TEST(OstrelCodec, MalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"truncated length", Unhex("2a 0a 0a 01 61")},
      {"length beyond end", Unhex("42 05 01")},
      {"bad wire type", Unhex("0f")},
      {"field number zero", Unhex("00 00")},
      {"unterminated varint", Unhex("08 ff ff ff ff ff ff ff ff ff ff")},
      {"invalid UTF-8 name", Unhex("2a 05 0a 01 ff 12 00")},
      {"invalid UTF-8 target", Unhex("08 02 62 02 c3 28")},
      {"end-group without start", Unhex("0c")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryPtr out;
    Status st = Unmarshal(c.bytes, &out);
    // All cases fail in parsing, invalid UTF-8 included, so they share one message that names the
    // schema type.
    EXPECT_EQ(st.error().message(), "invalid sync.Entry encoding");
    EXPECT_EQ(out, nullptr);
  }
  Cache cache;
  EXPECT_FALSE(Unmarshal(Unhex("0a 05 0a 01 ff 12 00"), &cache).ok());
}

TEST(OstrelCodec, InvalidUTF8IsRefusedOnEncode) {
  EXPECT_FALSE(Marshal(*Dir({{"\xff", File("1")}})).ok());
  // The byte c3 opens a two-byte sequence, but 28 is no continuation byte.
  EXPECT_FALSE(Marshal(*Link("\xc3\x28")).ok());
  EXPECT_FALSE(Marshal(Problem{"\xed\xa0\x80", ""}).ok());           // a UTF-16 surrogate
  EXPECT_FALSE(Marshal(Change{"\xc0\xaf", nullptr, nullptr}).ok());  // overlong "/"
  Cache cache;
  cache.entries["\xfe"] = CacheEntry{};
  EXPECT_EQ(Marshal(cache).error().message(), "string field contains invalid UTF-8");
  // A valid four-byte character passes, so the check does not simply refuse anything beyond ASCII.
  EXPECT_TRUE(Marshal(*Link("\xf0\x9f\x98\x80")).ok());
}

}  // namespace
}  // namespace larimo::ostrel::sync
