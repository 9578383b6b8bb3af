// Paths the services hand to the file system: a root and a path below it joined into one
// path with "/" separators, where a leading "/" before a drive ("/D:/x") is dropped.
#pragma once

#include <string>
#include <string_view>

namespace larimo::utils {

// Joins `root` and `relative` (empty parts are left out) and cleans the result as text,
// with "/" and "\\" both separators: repeated separators collapsed, "." and ".." resolved
// (".." never climbing above a root), no trailing separator; a drive ("D:") or a network
// share ("\\\\srv\\share") at the start is kept as the path's volume, and joining never
// makes a network path out of a root that is not one. Separators come out as "/", and the
// leading "/" is dropped when the first segment holds a ":" after at least one character:
// ("/", "D:/Users") gives "D:/Users", ("/", "D:") gives "D:/". Never fails.
std::string RealPathNormalize(std::string_view root, std::string_view relative);

}  // namespace larimo::utils
