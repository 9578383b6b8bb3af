// Device tokens: web-safe base64 texts that let a request aimed at this device act for a
// user without a session here. Peers mint and check them, so the byte layout is fixed:
//   random part "|" time part "|" id part "|" HMAC-SHA256(key, random part + time part + value)
// The id part travels in clear and selects, on the checking device, the key and the value.
// All functions are safe from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larimo::utils {

// `n` letters drawn uniformly from a-z then A-Z with the process-wide pseudo-random
// generator (not a secret: the HMAC carries the token's strength).
std::string RandStringRunes(int n);

// RFC 4648 base64url without "=" padding.
std::string EncodeWebSafe64(std::string_view bytes);
// The inverse; accepts padded or unpadded input. Fails on any other character and on a
// length that cannot be base64 ("illegal base64 data at input byte N").
Result<std::string> DecodeWebSafe64(std::string_view text);

// Mints a token. `macKey` keys the HMAC; `value` enters the HMAC but not the token.
std::string HashSession(std::string_view randomPart, std::string_view timePart,
                        std::string_view macKey, std::string_view value, std::string_view idPart);

// What the checking side knows for a user id: the HMAC key and the value a valid token
// stands for. Empty texts when the id is unknown.
struct DeviceTokenKey {
  std::string macKey;
  std::string value;
};
using DeviceTokenLookup = std::function<DeviceTokenKey(int64_t id)>;

// The value `token` is valid for, or "" when it is not valid (undecodable, malformed, an
// unknown id, or a MAC that does not match). The token's age plays no part.
std::string DeviceVerify(std::string_view token, const DeviceTokenLookup& lookup);

}  // namespace larimo::utils
