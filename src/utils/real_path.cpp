#include "utils/real_path.h"

#include <cctype>
#include <vector>

#include "lib/fs/filesystem.h"

namespace larimo::utils {
namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

// The volume at the start of `path`: a drive ("D:") or a network share ("\\srv\share",
// either separator), written with "/" separators; empty when there is none. `len` gets the
// number of bytes of `path` it covers.
std::string Volume(std::string_view path, size_t* len) {
  *len = 0;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    *len = 2;
    return std::string(path.substr(0, 2));
  }
  if (path.size() < 3 || !IsSep(path[0]) || !IsSep(path[1]) || IsSep(path[2])) return "";
  size_t i = 2;
  while (i < path.size() && !IsSep(path[i])) ++i;  // the server
  if (i + 1 < path.size() && !IsSep(path[i + 1])) {
    ++i;
    while (i < path.size() && !IsSep(path[i])) ++i;  // the share
  }
  *len = i;
  return fs::ToSlash(path.substr(0, i));
}

// Lexical clean with both separators: repeated separators collapsed, "." dropped, ".."
// resolved (never above the root of a rooted path), no trailing separator. The result uses
// "/" separators.
std::string Clean(std::string_view path) {
  size_t volLen = 0;
  std::string out = Volume(path, &volLen);
  std::string_view rest = path.substr(volLen);
  const bool rooted = !rest.empty() && IsSep(rest.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t end = i;
    while (end < rest.size() && !IsSep(rest[end])) ++end;
    std::string_view seg = rest.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (!rooted && parts.empty()) out += '.';
  return out;
}

// Joins the non-empty parts with a separator and cleans the result. Only a first part
// that is itself a network path may give one: otherwise a run of leading separators made
// by the joining counts as one.
std::string Join(std::string_view root, std::string_view relative) {
  if (root.empty() && relative.empty()) return "";
  std::string joined(root.empty() ? relative : root);
  if (!root.empty() && !relative.empty()) {
    joined += '/';
    joined += relative;
  }
  std::string_view head = root.empty() ? relative : root;
  const bool network = head.size() >= 3 && IsSep(head[0]) && IsSep(head[1]) && !IsSep(head[2]);
  if (!network) {
    size_t seps = 0;
    while (seps < joined.size() && IsSep(joined[seps])) ++seps;
    if (seps > 1) joined.erase(0, seps - 1);
  }
  return Clean(joined);
}

}  // namespace

std::string RealPathNormalize(std::string_view root, std::string_view relative) {
  std::string path = Join(root, relative);
  if (path.size() <= 1 || path.front() != '/') return path;

  size_t next = path.find('/', 1);
  const bool wholeRest = next == std::string::npos || next == 1;
  std::string_view first =
      wholeRest ? std::string_view(path).substr(1) : std::string_view(path).substr(1, next - 1);
  size_t colon = first.find(':');
  if (colon != std::string_view::npos && colon >= 1) {
    std::string out = path.substr(1);
    if (wholeRest) out += '/';
    return out;
  }
  return path;
}

}  // namespace larimo::utils
