// What the sync file-system layer reports about one directory entry.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "ostrel/pkg/filesystem/mode.h"

namespace larimo::ostrel::filesystem {

// A modification time: seconds since the epoch and nanoseconds within the second.
struct ModTime {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  bool operator==(const ModTime&) const = default;
};

struct Metadata {
  std::string Name;
  filesystem::Mode Mode = 0;
  uint64_t Size = 0;  // bytes
  ModTime ModificationTime;
  uint64_t DeviceID = 0;  // st_dev
  uint64_t FileID = 0;    // st_ino
};

// The mode word of an lstat/fstat result: the type bits of the entry's kind (a character
// device is a device too) and the permission bits 0777.
Mode ModeFromStat(mode_t st_mode);
Metadata MetadataFromStat(std::string name, const struct stat& st);

}  // namespace larimo::ostrel::filesystem
