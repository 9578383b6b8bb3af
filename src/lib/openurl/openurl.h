// Opens a web page in the user's default browser. Only http and https URLs are opened, and
// the URL reaches the opener as one argument of an argument vector, never through a shell,
// so no character of it can run a command.
#pragma once

#include <string_view>

#include "base/result.h"

namespace larimo::openurl {

// The program that hands a URL to the desktop's browser.
inline constexpr char kOpener[] = "xdg-open";

// Runs kOpener with the URL and waits until it ends (call it from a task that may block).
// Its output, exit status and a failure to start it are not reported: the caller has
// nothing better to do than go on. A URL that is not http or https, or that holds control
// characters, is refused with an error and nothing is started.
Status OpenURL(std::string_view url);

// OpenURL with another opener program, looked up on PATH (the seam tests use).
Status OpenURLWith(const char* program, std::string_view url);

}  // namespace larimo::openurl
