// Who owns what the sync engine creates: an owner and a group by POSIX id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larimo::ostrel::filesystem {

enum class OwnershipIdentifierKind {
  Invalid,
  POSIXID,     // "id:" and a decimal number without leading zero ("0" itself allowed)
  WindowsSID,  // "sid:" and a non-empty text
  Name,        // anything else that is not empty
};

// The kind of an owner or group text and its value (the id digits, the SID or the name).
std::pair<OwnershipIdentifierKind, std::string> ParseOwnershipIdentifier(std::string_view text);

// An owner and a group to apply; either may be absent (left alone).
struct OwnershipSpecification {
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
};

// Resolves the texts: empty leaves that part absent; a POSIX id is used as it is; a name
// is looked up as a user (owner) or group (group) account; Windows SIDs are refused.
Result<OwnershipSpecification> NewOwnershipSpecification(std::string_view owner,
                                                         std::string_view group);

}  // namespace larimo::ostrel::filesystem
