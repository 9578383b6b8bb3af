// UTF-8 checks for text that crosses into protocol-buffer string fields, which must hold
// valid UTF-8 (a decoder refuses the whole record otherwise).
#pragma once

#include <string>
#include <string_view>

namespace larimo {

// True when `s` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool ValidUTF8(std::string_view s);

// `s` with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace larimo
