/*
 * Checks how device-id texts pack into numbers and that the text comes back unchanged.
 */
#include "lib/protocol/protocol.h"

#include <gtest/gtest.h>

namespace larimo::protocol {
namespace {

// Character codes are packed, not hexadecimal values: "ABC" gives 0x41, 0x42, 0x43 and five zero
// bytes.
TEST(DeviceID, Short) {
  struct {
    const char* id;
    ShortID want;
  } cases[] = {
      {"ABCDEF12", 0x4142434445463132ull},
      {"ABCDEF12XYZ", 0x4142434445463132ull},
      {"00000000", 0x3030303030303030ull},
      {"ABC", 0x4142430000000000ull},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceID{c.id}.Short(), c.want) << c.id;
  EXPECT_EQ(DeviceID{"6CAB9BD1"}.String(), "6CAB9BD1");
}

}  // namespace
}  // namespace larimo::protocol
