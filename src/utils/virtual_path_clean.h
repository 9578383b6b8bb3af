// Cleaning of the virtual paths that requests carry.
#pragma once

#include <string>
#include <string_view>

namespace larimo::utils {

// Backslashes turned into "/", then cleaned lexically ("." and ".." resolved, ".." never
// above the first element, repeated and trailing "/" dropped).
std::string CleanVirtualPath(std::string_view path);

}  // namespace larimo::utils
