/*
 * Checks the segment codec against bytes written out by hand, then with several segments in one
 * datagram, then with damaged input. The damaged cases are all derived from one good segment, so
 * each fails for a single reason.
 */
#include "lib/kcp/segment.h"

#include <gtest/gtest.h>

#include <string>

namespace larimo::kcp {
namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  std::vector<uint8_t> out;
  // Two digits make a byte; spaces were dropped above, so they can separate the header fields
  // freely.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(Segment, EncodesLittleEndianHeaderThenPayload) {
  std::vector<uint8_t> out;
  SegmentHeader h{.conv = 0x01020304,
                  .cmd = kCmdPush,
                  .frg = 2,
                  .wnd = 0x0200,
                  .ts = 0x0a0b0c0d,
                  .sn = 0xfffffffe,
                  .una = 5};
  const std::string payload = "hi";
  AppendSegment(out, h, AsBytes(payload));
  // 51 is 81 in hex, the push command, and the 02000000 before the payload is its length, which
  // was not set in `h`.
  EXPECT_EQ(out, Hex("04030201 51 02 0002 0d0c0b0a feffffff 05000000 02000000 6869"));

  SegmentReader r(out);
  SegmentHeader got;
  Bytes p;
  ASSERT_TRUE(*r.Next(got, p));
  // AppendSegment took the header by value, so len in `h` is still 0.
  h.len = 2;
  EXPECT_EQ(got, h);
  EXPECT_EQ(AsText(p), "hi");
  EXPECT_FALSE(*r.Next(got, p));
}

TEST(Segment, ReadsSeveralSegmentsOfOneDatagram) {
  std::vector<uint8_t> out;
  // The first two have no payload and take 24 bytes each; the reader finds each border from len
  // alone.
  AppendSegment(out, {.conv = 7, .cmd = kCmdAck, .sn = 1}, {});
  AppendSegment(out, {.conv = 7, .cmd = kCmdWindowTell, .wnd = 9}, {});
  AppendSegment(out, {.conv = 7, .cmd = kCmdPush, .sn = 3}, AsBytes("xyz"));
  SegmentReader r(out);
  SegmentHeader h;
  Bytes p;
  std::vector<uint8_t> cmds;
  for (;;) {
    auto more = r.Next(h, p);
    ASSERT_TRUE(more.ok());
    if (!*more) break;
    cmds.push_back(h.cmd);
  }
  EXPECT_EQ(cmds, (std::vector<uint8_t>{kCmdAck, kCmdWindowTell, kCmdPush}));
  EXPECT_EQ(AsText(p), "xyz");
}

TEST(Segment, MalformedDatagrams) {
  std::vector<uint8_t> good;
  AppendSegment(good, {.conv = 1, .cmd = kCmdPush}, AsBytes("abcd"));
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // One byte short of a 24-byte header.
  cases.push_back({"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 23)});
  // The header still promises 4 bytes, but 3 follow.
  cases.push_back({"payload cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)});
  auto cmd80 = good;
  // Offset 4 is the command; 80 and 85 are the neighbours of the valid range 81 to 84.
  cmd80[4] = 80;
  cases.push_back({"command 80", cmd80});
  auto cmd85 = good;
  cmd85[4] = 85;
  cases.push_back({"command 85", cmd85});
  auto huge = good;
  // Offsets 20 to 23 hold len.
  huge[20] = huge[21] = huge[22] = huge[23] = 0xff;
  cases.push_back({"length near 4 GiB", huge});
  auto trailing = good;
  // The first Next succeeds, and the second finds 1 byte where a header should start.
  trailing.push_back(0);
  cases.push_back({"a stray byte after a good segment", trailing});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentReader r(c.bytes);
    SegmentHeader h;
    Bytes p;
    // Starts as true so that the loop reads at least once.
    Result<bool> more = true;
    while (more.ok() && *more) more = r.Next(h, p);
    ASSERT_FALSE(more.ok());
    EXPECT_TRUE(Is(more.error(), ErrMalformedSegment));
  }
}

}  // namespace
}  // namespace larimo::kcp
