// Content types: guessed from a name's extension, or sniffed from the first bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"

namespace larimo::http {

// Bytes the sniffer looks at; more are ignored.
inline constexpr size_t kSniffLen = 512;

// The content type of data by the WHATWG sniffing rules (HTML, XML, PDF, images, audio,
// video, fonts, archives, plain text); "application/octet-stream" when nothing fits.
std::string DetectContentType(Bytes data);

// The content type of a file extension (".html", case-insensitive); "" when unknown.
std::string TypeByExtension(std::string_view ext);

}  // namespace larimo::http
