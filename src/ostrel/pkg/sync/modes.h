// The sync configuration enumerations with their settings texts, the default VCS ignores,
// and the validators of default permission modes. Value 0 of each enumeration means "not
// set"; the session layer substitutes its default. Values outside the named ones can arrive
// from records and are kept as they are.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ostrel/pkg/filesystem/mode.h"

namespace larimo::ostrel::sync {

enum SynchronizationMode : int32_t {
  SynchronizationModeDefault = 0,
  SynchronizationModeTwoWaySafe = 1,
  SynchronizationModeTwoWayResolved = 2,
  SynchronizationModeOneWaySafe = 3,
  SynchronizationModeOneWayReplica = 4,
};

enum SymlinkMode : int32_t {
  SymlinkModeDefault = 0,
  SymlinkModeIgnore = 1,
  SymlinkModePortable = 2,
  SymlinkModePOSIXRaw = 3,
};

enum IgnoreVCSMode : int32_t {
  IgnoreVCSModeDefault = 0,
  IgnoreVCSModeIgnore = 1,
  IgnoreVCSModePropagate = 2,
};

// For each enumeration: IsDefault (value 0), Supported (a named non-zero value),
// Description ("Unknown" outside the table), String (the value's name, or its decimal
// number), and UnmarshalText, which parses the settings text exactly (letter case matters)
// and leaves the value alone on failure.
bool IsDefault(SynchronizationMode m);
bool Supported(SynchronizationMode m);
std::string_view Description(SynchronizationMode m);
std::string String(SynchronizationMode m);
// "two-way-safe", "two-way-resolved", "one-way-safe", "one-way-replica".
Status UnmarshalText(std::string_view text, SynchronizationMode* m);

bool IsDefault(SymlinkMode m);
bool Supported(SymlinkMode m);
std::string_view Description(SymlinkMode m);
std::string String(SymlinkMode m);
// "ignore", "portable", "posix-raw".
Status UnmarshalText(std::string_view text, SymlinkMode* m);

bool IsDefault(IgnoreVCSMode m);
bool Supported(IgnoreVCSMode m);
std::string_view Description(IgnoreVCSMode m);
std::string String(IgnoreVCSMode m);
// "true" (ignore), "false" (propagate).
Status UnmarshalText(std::string_view text, IgnoreVCSMode* m);

// Ignore patterns for version-control folders, put ahead of the configured ignores when a
// session ignores them.
inline constexpr std::array<std::string_view, 5> VCSDirectoryIgnores = {".git/", ".svn/", ".hg/",
                                                                        ".bzr/", "_darcs/"};

// A default mode for new files: non-zero, within 0666.
Status EnsureDefaultFileModeValid(filesystem::Mode mode);
// A default mode for new directories: non-zero, within 0777.
Status EnsureDefaultDirectoryModeValid(filesystem::Mode mode);

}  // namespace larimo::ostrel::sync
