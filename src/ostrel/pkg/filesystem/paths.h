// Paths the sync engine is given and the data directory it keeps its records in.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larimo::ostrel::filesystem {

// The home-directory setting: the user's home directory at start; the application puts its
// own data directory here once at start, before any session runs.
std::string HomeDirectory();
void SetHomeDirectory(std::string path);

// Name of the data directory below the home-directory setting.
inline constexpr std::string_view kDataDirectoryName = ".sync2way";

// Tilde expansion ("~" and "~/x" from the home-directory setting, "~user/x" from the
// account; "unable to perform tilde expansion"), then the absolute, cleaned form ("unable
// to compute absolute path").
Result<std::string> Normalize(std::string_view path);

// The home-directory setting joined with ".sync2way" and `components`. With `create`, the
// path is made with every missing level, mode 0700 ("unable to create subpath"), and the
// data directory is marked hidden ("unable to hide Ostrel directory").
Result<std::string> Ostrel(bool create, std::initializer_list<std::string_view> components);

// Hidden on this platform means a name that begins with "."; the path must exist ("unable
// to get file attributes") and be so named ("unable to set file attributes").
Status MarkHidden(std::string_view path);

}  // namespace larimo::ostrel::filesystem
