// Case mapping of protocol texts (header names, schemes, file endings, form values): only
// the ASCII letters change, whatever the process's locale; other bytes, UTF-8 included,
// pass through.
#pragma once

#include <string>
#include <string_view>

namespace larimo {

std::string AsciiLower(std::string_view s);

}  // namespace larimo
