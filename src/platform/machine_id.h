// This machine's stable id, the Linux stand-in for the Windows "MachineGuid" registry
// value: the text of /etc/machine-id, fixed at installation and kept across boots.
#pragma once

#include <string>

#include "base/result.h"

namespace larimo::platform {

inline constexpr char kMachineIdPath[] = "/etc/machine-id";

// The id in the file at `path`, without the line end and surrounding blanks. Fails when the
// file cannot be read or holds no id.
Result<std::string> MachineId(const std::string& path = kMachineIdPath);

}  // namespace larimo::platform
