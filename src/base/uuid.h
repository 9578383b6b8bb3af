#pragma once

#include <cstdint>
#include <string>

namespace larimo {

// The 36-character lower-case text of a version-4 UUID made from 16 random bytes (the
// version and variant bits are set in `b`). Callers that must not abort on a failed random
// source draw the bytes themselves; NewUUID draws them for the rest.
std::string UUIDv4Text(uint8_t (&b)[16]);

}  // namespace larimo
