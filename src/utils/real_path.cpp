#include "utils/real_path.h"

#include <vector>

namespace larimo::utils {
namespace {

// Lexical clean by this platform's rules ("/" separators).
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    i = slash + 1;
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
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Join(std::string_view root, std::string_view relative) {
  if (root.empty() && relative.empty()) return "";
  if (root.empty()) return Clean(relative);
  if (relative.empty()) return Clean(root);
  std::string joined(root);
  joined += '/';
  joined += relative;
  return Clean(joined);
}

}  // namespace

std::string RealPathNormalize(std::string_view root, std::string_view relative) {
  std::string path = Join(root, relative);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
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
