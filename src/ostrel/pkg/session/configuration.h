// Session configuration: the mode enumerations of sessions, validation and merging of
// configurations, and the defaults a session version fills for fields left at zero.
//
// A zero field (0, empty text, empty list) is "not set": merging takes the value below it,
// and a user of the setting then asks the session's version for the default.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ostrel/pkg/filesystem/behavior/probe_mode.h"
#include "ostrel/pkg/sync/hasher.h"
#include "ostrel/pkg/sync/modes.h"
#include "session/configuration.pb.h"
#include "session/version.pb.h"

namespace larimo::ostrel::session {

using Configuration = ::session::Configuration;
using ScanMode = ::session::ScanMode;
using StageMode = ::session::StageMode;
using WatchMode = ::session::WatchMode;
using Version = ::session::Version;

// For each mode: IsDefault (0), Supported (a named non-zero value), Description ("Unknown"
// outside the table) and UnmarshalText, which parses the settings text exactly.
bool IsDefault(ScanMode m);
bool Supported(ScanMode m);
std::string_view Description(ScanMode m);
// "full", "accelerated".
Status UnmarshalText(std::string_view text, ScanMode* m);
bool IsDefault(StageMode m);
bool Supported(StageMode m);
std::string_view Description(StageMode m);
// "ostrel", "neighboring".
Status UnmarshalText(std::string_view text, StageMode* m);
bool IsDefault(WatchMode m);
bool Supported(WatchMode m);
std::string_view Description(WatchMode m);
// "portable", "force-poll", "no-watch".
Status UnmarshalText(std::string_view text, WatchMode* m);

// Version1 is the only version; every default and the hasher of another version stop the
// process ("unknown or unsupported session version"): records are validated first.
bool Supported(Version v);
std::unique_ptr<sync::Hasher> Hasher(Version v);
sync::SynchronizationMode DefaultSynchronizationMode(Version v);
uint64_t DefaultMaximumEntryCount(Version v);
uint64_t DefaultMaximumStagingFileSize(Version v);
filesystem::behavior::ProbeMode DefaultProbeMode(Version v);
ScanMode DefaultScanMode(Version v);
StageMode DefaultStageMode(Version v);
sync::SymlinkMode DefaultSymlinkMode(Version v);
WatchMode DefaultWatchMode(Version v);
uint32_t DefaultWatchPollingInterval(Version v);  // seconds
sync::IgnoreVCSMode DefaultIgnoreVCSMode(Version v);
uint32_t DefaultFileMode(Version v);
uint32_t DefaultDirectoryMode(Version v);
std::string DefaultOwnerSpecification(Version v);
std::string DefaultGroupSpecification(Version v);

// None, or the first rule broken ("nil configuration" when absent). An endpoint-specific
// configuration may not set the session-wide fields.
Status EnsureValid(const Configuration* configuration, bool endpointSpecific);

// `higher`'s set fields over `lower`'s; ignore lists are `lower`'s followed by `higher`'s.
Configuration MergeConfigurations(const Configuration& lower, const Configuration& higher);

}  // namespace larimo::ostrel::session
