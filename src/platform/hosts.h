// The hosts file, the Linux stand-in for the Windows one: static name-to-address entries
// that name resolution consults before asking DNS.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace larimo::platform {

inline constexpr const char kHostsFile[] = "/etc/hosts";

// The first address the file at `path` gives for `host` (names compare without regard to
// case; "#" starts a comment). None when the file cannot be read or has no entry.
std::optional<std::string> LookupHostsFile(std::string_view host,
                                           const std::string& path = kHostsFile);

// Every name in the file at `path` (in lower case) with its address; a name listed under
// several addresses keeps the first. Lines beginning with ";" are comments too. Empty when
// the file cannot be read.
std::map<std::string, std::string> ReadHostsFile(const std::string& path = kHostsFile);

}  // namespace larimo::platform
