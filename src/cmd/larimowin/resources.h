// The program's built-in files by name ("resource/icon-32x32.png", "resource/rc.ico").
#pragma once

#include <map>
#include <string>

namespace larimo::larimowin {

const std::map<std::string, std::string>& Resources();

}  // namespace larimo::larimowin
