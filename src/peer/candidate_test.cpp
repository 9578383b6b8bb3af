/*
 * Pins down the candidate helpers without opening a socket: priorities from network and list
 * position, the port order of an expanded Range entry, and the JSON text both sides exchange.
 * Expected values are literals, so a change to the priority formula or the wire form shows up
 * here. The tests share only the At builder and no state.
 */
#include "peer/candidate.h"

#include <gtest/gtest.h>

namespace larimo::peer {
namespace {

// Dereferences the parse result unchecked, so addr must be a valid literal with a port, IPv6 in
// brackets.
Candidate At(std::string_view addr, int64_t prio = 0, bool range = false) {
  return {.Addr = *net::UdpAddr::Parse(addr), .Prio = prio, .Range = range};
}

TEST(Candidate, PrioritiesByNetworkAndPosition) {
  std::vector<Candidate> list = {At("203.0.113.5:7"),  At("192.168.1.2:7"), At("10.1.2.3:7"),
                                 At("172.31.0.1:7"),   At("172.32.0.1:7"),  At("[fd00::1]:7"),
                                 At("[2001:db8::1]:7")};
  SetPriorities(list);
  const int64_t kPrivate = int64_t(1) << 32;
  const std::vector<int64_t> want = {0,
                                     kPrivate + 65536,
                                     kPrivate + 2 * 65536,
                                     kPrivate + 3 * 65536,
                                     4 * 65536,
                                     kPrivate + 5 * 65536,
                                     6 * 65536};
  for (size_t i = 0; i < list.size(); i++) {
    SCOPED_TRACE(list[i].Addr.String());
    EXPECT_EQ(list[i].Prio, want[i]);
  }
  EXPECT_EQ(list[1].String(), "0x100010000 192.168.1.2:7");
  EXPECT_EQ(list[0].String(), "0x0 203.0.113.5:7");
  EXPECT_TRUE(At("1.2.3.4:5", 1).Equal(At("1.2.3.4:5", 2)));
  EXPECT_FALSE(At("1.2.3.4:5").Equal(At("1.2.3.4:6")));
}

TEST(Candidate, RangeExpansion) {
  struct Case {
    int port;
    // Both ends are inclusive: 40000 gives 39968 to 40031, 65520 is cut at 65534, and 10 starts at
    // 1 instead of -22.
    int first, last;  // the band below
    // From 65500 only +32 = 65532 is still a port; from 65520 even +32 = 65552 is not.
    std::vector<int> steps;
  };
  const Case cases[] = {
      {40000, 39968, 40031, {40032, 40064, 40096, 40128}},
      {65500, 65468, 65531, {65532}},
      {65520, 65488, 65534, {}},
      {10, 1, 41, {42, 74, 106, 138}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Candidate r = At(fmt::format("198.51.100.7:{}", c.port), 99, true);
    // The first entry has no Range, so everything after index 1 must stem from r.
    auto out = ExpandRanges({At("10.0.0.1:5", 7), r});
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0].Addr.port, 5);
    EXPECT_EQ(out[1].Addr.port, c.port);  // the candidate itself stays
    std::vector<int> ports;
    for (size_t i = 2; i < out.size(); i++) {
      EXPECT_EQ(out[i].Prio, 0);
      EXPECT_FALSE(out[i].Range);
      EXPECT_EQ(out[i].Addr.IPString(), "198.51.100.7");
      ports.push_back(out[i].Addr.port);
    }
    std::vector<int> want;
    // The band contains c.port itself, so that port comes out twice: as r and again as a priority
    // 0 probe.
    for (int p = c.first; p <= c.last; p++) want.push_back(p);
    want.insert(want.end(), c.steps.begin(), c.steps.end());
    EXPECT_EQ(ports, want);
  }
}

TEST(Candidate, JsonForm) {
  const std::vector<Candidate> list = {At("192.168.1.2:40000", int64_t(1) << 32),
                                       At("[2001:db8::1]:9", 65536, true)};
  const std::string json = EncodeCandidates(list);
  EXPECT_EQ(json, R"([{"Addr":{"IP":"192.168.1.2","Port":40000,"Zone":""},"Prio":4294967296,)"
                  R"("Range":false},{"Addr":{"IP":"2001:db8::1","Port":9,"Zone":""},"Prio":65536,)"
                  R"("Range":true}])");
  auto back = DecodeCandidates(json);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Addr, list[0].Addr);
  EXPECT_EQ((*back)[1].Prio, 65536);
  EXPECT_TRUE((*back)[1].Range);
  EXPECT_TRUE(DecodeCandidates("[]")->empty());
}

TEST(Candidate, BadListsAreRefused) {
  std::string many = "[";
  // The <= builds 65 entries, one over the limit of 64.
  for (size_t i = 0; i <= kMaxCandidates; i++) {
    many += std::string(i ? "," : "") + R"({"Addr":{"IP":"10.0.0.1","Port":1},"Prio":0})";
  }
  many += "]";
  const std::string cases[] = {
      "not json",
      R"({"Addr":{}})",
      R"([{"Addr":{"IP":"example.com","Port":1},"Prio":0,"Range":false}])",
      R"([{"Addr":{"IP":"10.0.0.1","Port":70000},"Prio":0,"Range":false}])",
      R"([{"Addr":{"IP":"10.0.0.1","Port":1},"Prio":"high","Range":false}])",
      many,
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 60));
    EXPECT_FALSE(DecodeCandidates(c).ok());
  }
}

}  // namespace
}  // namespace larimo::peer
