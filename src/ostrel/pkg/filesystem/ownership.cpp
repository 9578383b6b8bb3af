/*
 * Turns owner and group texts into numeric ids. Each text is first sorted by its prefix, then
 * either parsed as a number or looked up in the account database, and the first failure ends the
 * whole resolution without a partial result. Owner and group follow the same steps, one after the
 * other, and share one lookup buffer.
 */
#include "ostrel/pkg/filesystem/ownership.h"

#include <grp.h>
#include <pwd.h>

#include <charconv>
#include <vector>

namespace larimo::ostrel::filesystem {

std::pair<OwnershipIdentifierKind, std::string> ParseOwnershipIdentifier(std::string_view text) {
  if (text.empty()) return {OwnershipIdentifierKind::Invalid, {}};
  if (text.substr(0, 3) == "id:") {
    std::string_view id = text.substr(3);
    bool digits = !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
    // The digit test refuses signs and blanks, and the zero test keeps one spelling for each id:
    // "0" passes, "007" does not. Range is not checked here but in ParseId.
    if (!digits || (id.size() > 1 && id[0] == '0')) return {OwnershipIdentifierKind::Invalid, {}};
    return {OwnershipIdentifierKind::POSIXID, std::string(id)};
  }
  if (text.substr(0, 4) == "sid:") {
    if (text.size() == 4) return {OwnershipIdentifierKind::Invalid, {}};
    return {OwnershipIdentifierKind::WindowsSID, std::string(text.substr(4))};
  }
  // Prefixes are matched exactly, so "ID:5" and a bare "id" end up here as account names.
  return {OwnershipIdentifierKind::Name, std::string(text)};
}

namespace {

Result<uint32_t> ParseId(const std::string& digits) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // 4294967296 does not fit and comes back as an error code; 4294967295 fits but is refused too,
  // because chown reads an id of -1 as leave unchanged.
  if (ec != std::errc() || end != digits.data() + digits.size() || v == uint32_t(-1)) {
    return NewError("id out of range");
  }
  return v;
}

}  // namespace

Result<OwnershipSpecification> NewOwnershipSpecification(std::string_view owner,
                                                         std::string_view group) {
  OwnershipSpecification spec;
  // Both lookups put their strings here; the second may overwrite the first, since only the
  // numeric id is kept from each result.
  std::vector<char> buf(16384);
  if (!owner.empty()) {
    auto [kind, value] = ParseOwnershipIdentifier(owner);
    switch (kind) {
      case OwnershipIdentifierKind::Invalid:
        return NewError("invalid owner specification");
      case OwnershipIdentifierKind::WindowsSID:
        return NewError("Windows SIDs not supported on POSIX systems");
      case OwnershipIdentifierKind::POSIXID: {
        auto id = ParseId(value);
        if (!id.ok()) return Wrap(id.error(), "invalid owner specification");
        spec.owner = *id;
        break;
      }
      case OwnershipIdentifierKind::Name: {
        struct passwd pw, *found = nullptr;
        int e = getpwnam_r(value.c_str(), &pw, buf.data(), buf.size(), &found);
        // getpwnam_r returns its error number directly; zero with a null result means that no such
        // user was found, which needs a message of its own.
        if (e != 0 || found == nullptr) {
          return Wrap(e != 0 ? ErrnoError(e) : NewError("unknown user " + value),
                      "unable to lookup user by name");
        }
        spec.owner = found->pw_uid;
      }
    }
  }
  if (!group.empty()) {
    auto [kind, value] = ParseOwnershipIdentifier(group);
    switch (kind) {
      case OwnershipIdentifierKind::Invalid:
        return NewError("invalid group specification");
      case OwnershipIdentifierKind::WindowsSID:
        return NewError("Windows SIDs not supported on POSIX systems");
      case OwnershipIdentifierKind::POSIXID: {
        auto id = ParseId(value);
        if (!id.ok()) return Wrap(id.error(), "invalid group specification");
        spec.group = *id;
        break;
      }
      case OwnershipIdentifierKind::Name: {
        struct group gr, *found = nullptr;
        int e = getgrnam_r(value.c_str(), &gr, buf.data(), buf.size(), &found);
        if (e != 0 || found == nullptr) {
          return Wrap(e != 0 ? ErrnoError(e) : NewError("unknown group " + value),
                      "unable to lookup group by name");
        }
        spec.group = found->gr_gid;
      }
    }
  }
  return spec;
}

}  // namespace larimo::ostrel::filesystem
