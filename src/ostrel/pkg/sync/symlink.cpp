/*
 * Rewrites a link target with "/" as separator and refuses it when it is absolute or climbs above
 * the root, judging by the text alone without looking at the disk.
 */
#include "ostrel/pkg/sync/symlink.h"

#include <algorithm>

#include "lib/fs/filesystem.h"

namespace larimo::ostrel::sync {

Result<std::string> normalizeSymlinkAndEnsurePortable(std::string_view path,
                                                      std::string_view target) {
  if (target.empty()) return NewError("target empty");
  if (target.size() >= 248) return NewError("target too long");
  if (target.find(':') != std::string_view::npos) {
    return NewError("colon in target (absolute or unsupported path)");
  }
  std::string t = fs::ToSlash(target);
  if (t[0] == '/') return NewError("target is absolute");
  // The link's folder depth is the number of slashes in its path. For "sub/l" it is 1, so "../a"
  // goes to 0 and back to 1 and passes, while "../../a" reaches -1 and fails.
  int64_t depth = std::count(path.begin(), path.end(), '/');
  for (size_t start = 0;;) {
    size_t slash = t.find('/', start);
    std::string_view c = std::string_view(t).substr(start, slash - start);
    if (c == "..") {
      --depth;
    } else if (c != ".") {
      ++depth;
    }
    // Tested after each component, so a target that leaves the root and comes back in is refused
    // too.
    if (depth < 0) return NewError("target references location outside synchronization root");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return t;
}

}  // namespace larimo::ostrel::sync
