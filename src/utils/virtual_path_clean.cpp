/*
 * Slashes are converted first, so ".." between backslashes is resolved too.
 */
#include "utils/virtual_path_clean.h"

#include "lib/fs/filesystem.h"

namespace larimo::utils {

std::string CleanVirtualPath(std::string_view path) { return fs::CleanPath(fs::ToSlash(path)); }

}  // namespace larimo::utils
