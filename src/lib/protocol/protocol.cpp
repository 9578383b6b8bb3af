/*
 * Packs a device-id text into a number, ignoring bytes past the eighth.
 */
#include "lib/protocol/protocol.h"

namespace larimo::protocol {

ShortID DeviceID::Short() const {
  ShortID v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v <<= 8;
    // The unsigned cast keeps bytes above 0x7F from sign-extending over earlier ones.
    if (i < id.size()) v |= static_cast<uint8_t>(id[i]);
  }
  return v;
}

}  // namespace larimo::protocol
