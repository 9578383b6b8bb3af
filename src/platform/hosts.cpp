/*
 * Parses a hosts file afresh on each call, either stopping at the first match for one name or
 * collecting the whole file into a map. Both readers split a line into an address and the names
 * after it, pass over overlong lines and stop at a fixed line count.
 */
#include "platform/hosts.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "base/ascii.h"

namespace larimo::platform {
namespace {

// Bounds what one hosts file may make us read.
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxLines = 100000;

bool EqualFold(std::string_view a, std::string_view b) {
  // Comparing sizes first spares the lower-case conversion for names that cannot match.
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

}  // namespace

std::map<std::string, std::string> ReadHostsFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  // Skipped lines count towards the limit as well.
  for (size_t n = 0; n < kMaxLines && std::getline(in, line); ++n) {
    if (line.size() > kMaxLine) continue;
    // Cut before splitting, so a # glued to a name also ends it: "a#b" gives "a".
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string addr, name;
    // A blank line has no address and is skipped. Below, emplace leaves a name already in the map
    // alone, which is how the first address wins.
    if (!(fields >> addr) || addr[0] == ';') continue;
    while (fields >> name) out.emplace(AsciiLower(name), addr);
  }
  return out;
}

std::optional<std::string> LookupHostsFile(std::string_view host, const std::string& path) {
  if (host.empty()) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  for (size_t n = 0; n < kMaxLines && std::getline(in, line); ++n) {
    if (line.size() > kMaxLine) continue;
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string addr, name;
    if (!(fields >> addr)) continue;
    while (fields >> name) {
      if (EqualFold(name, host)) return addr;
    }
  }
  return std::nullopt;
}

}  // namespace larimo::platform
