// The kind of a file for listings, search, recent files, thumbnails and transfer tasks.
#pragma once

#include <string>
#include <string_view>

namespace larimo::utils {

// "dir" for a folder; otherwise the first of "archive", "image", "video", "music", "doc"
// whose endings hold the lower-cased extension, else "other".
std::string GetFileIcon(std::string_view path, bool isDir);

}  // namespace larimo::utils
