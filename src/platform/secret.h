// Per-user protection of credentials kept on disk (the saved session id, the stored log-in
// answer, sync tokens): AES-256-GCM under a random key kept in a 0600 file in the 0700
// data folder. Protected values carry a marker, so a value written in plain form by an
// older version is still read as it stands.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace larimo::platform {

// The marker in front of every protected value.
inline constexpr const char kProtectedMarker[] = "prot1:";
// The key file inside the data folder.
inline constexpr const char kSecretKeyFile[] = "secret.key";

// Protects `plain` with the key in `dataDir` (made, with the folder, on first use). The
// result is printable: the marker, then base64 of nonce, cipher text and tag.
Result<std::string> Protect(const std::string& dataDir, std::string_view plain);
// The plain value: a text without the marker is returned unchanged; a marked one that does
// not open under this folder's key (another user, another PC, damaged) is an error.
Result<std::string> Unprotect(const std::string& dataDir, std::string_view value);
bool IsProtected(std::string_view value);

}  // namespace larimo::platform
