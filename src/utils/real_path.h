// Paths the services hand to the file system: a root and a path below it joined into one
// path with "/" separators, where a leading "/" before a drive ("/D:/x") is dropped.
#pragma once

#include <string>
#include <string_view>

namespace larimo::utils {

// Joins `root` and `relative` (empty parts are left out), cleans the result as text
// (repeated "/" collapsed, "." and ".." resolved, ".." never climbing above "/"), turns
// every backslash into "/", and drops the leading "/" when the first segment holds a ":"
// after at least one character: ("/", "D:/Users") gives "D:/Users", ("/", "D:") gives "D:/".
// Never fails.
std::string RealPathNormalize(std::string_view root, std::string_view relative);

}  // namespace larimo::utils
