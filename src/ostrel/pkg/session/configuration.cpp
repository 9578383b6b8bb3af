/*
 * Names and parses the session modes, gives the defaults of a session version, checks
 * configuration messages and layers one over another. What holds it together is that 0, or an
 * empty string, means "not set": EnsureValid lets it pass, and MergeConfigurations lets the other
 * layer's value show through. The per-version defaults are kept apart from both, so neither
 * checking nor merging fills in a concrete value.
 */
#include "ostrel/pkg/session/configuration.h"

#include <limits>

#include "ostrel/pkg/filesystem/ownership.h"
#include "ostrel/pkg/sync/ignore.h"

namespace larimo::ostrel::session {

bool IsDefault(ScanMode m) { return m == ::session::ScanModeDefault; }
// The default value counts as unsupported, since it says only that no mode was chosen;
// DefaultScanMode supplies a concrete one.
bool Supported(ScanMode m) {
  return m == ::session::ScanModeFull || m == ::session::ScanModeAccelerated;
}
std::string_view Description(ScanMode m) {
  switch (m) {
    case ::session::ScanModeDefault:
      return "Default";
    case ::session::ScanModeFull:
      return "Full";
    case ::session::ScanModeAccelerated:
      return "Accelerated";
    // Numbers outside the named values end up here, so an unfamiliar mode can still be printed.
    default:
      return "Unknown";
  }
}
// The match is exact and case-sensitive, so "Full", as Description prints it, is refused, and so
// are "default" and empty text. On an error `*m` keeps its old value.
Status UnmarshalText(std::string_view text, ScanMode* m) {
  if (text == "full") {
    *m = ::session::ScanModeFull;
  } else if (text == "accelerated") {
    *m = ::session::ScanModeAccelerated;
  } else {
    return Errorf("unknown scan mode specification: {}", text);
  }
  return Ok();
}

bool IsDefault(StageMode m) { return m == ::session::StageModeDefault; }
bool Supported(StageMode m) {
  return m == ::session::StageModeOstrel || m == ::session::StageModeNeighboring;
}
std::string_view Description(StageMode m) {
  switch (m) {
    case ::session::StageModeDefault:
      return "Default";
    case ::session::StageModeOstrel:
      return "Ostrel Data Directory";
    case ::session::StageModeNeighboring:
      return "Neighboring";
    default:
      return "Unknown";
  }
}
// The accepted words are not the descriptions: "ostrel" selects the mode that is shown as "Ostrel
// Data Directory", and the longer text is refused.
Status UnmarshalText(std::string_view text, StageMode* m) {
  if (text == "ostrel") {
    *m = ::session::StageModeOstrel;
  } else if (text == "neighboring") {
    *m = ::session::StageModeNeighboring;
  } else {
    return Errorf("unknown staging mode specification: {}", text);
  }
  return Ok();
}

bool IsDefault(WatchMode m) { return m == ::session::WatchModeDefault; }
// Not watching is a concrete choice and counts as supported, unlike the default value, which
// leaves the matter open.
bool Supported(WatchMode m) {
  return m == ::session::WatchModePortable || m == ::session::WatchModeForcePoll ||
         m == ::session::WatchModeNoWatch;
}
std::string_view Description(WatchMode m) {
  switch (m) {
    case ::session::WatchModeDefault:
      return "Default";
    case ::session::WatchModePortable:
      return "Portable";
    case ::session::WatchModeForcePoll:
      return "Force Poll";
    case ::session::WatchModeNoWatch:
      return "No Watch";
    default:
      return "Unknown";
  }
}
// Two-word modes are written with a hyphen: "force-poll" is accepted, "force poll" and "Force
// Poll" are not.
Status UnmarshalText(std::string_view text, WatchMode* m) {
  if (text == "portable") {
    *m = ::session::WatchModePortable;
  } else if (text == "force-poll") {
    *m = ::session::WatchModeForcePoll;
  } else if (text == "no-watch") {
    *m = ::session::WatchModeNoWatch;
  } else {
    return Errorf("unknown watch mode specification: {}", text);
  }
  return Ok();
}

// Lets a caller turn down a version with an ordinary error; the per-version functions below go to
// Fatal instead.
bool Supported(Version v) { return v == ::session::Version1; }

namespace {

// An unknown version is treated as a programming error, not as bad input, so there is no Status to
// return. Each per-version function below calls this first, and a further version would need its
// own branch in every one of them.
void RequireVersion1(Version v) {
  if (v != ::session::Version1) Fatal("unknown or unsupported session version");
}

}  // namespace

// Digests can be compared only if the same algorithm made them, so the choice for an existing
// version has to stay as it is. Each call makes a new hasher, which the caller owns.
std::unique_ptr<sync::Hasher> Hasher(Version v) {
  RequireVersion1(v);
  return sync::NewSHA1Hasher();
}
sync::SynchronizationMode DefaultSynchronizationMode(Version v) {
  RequireVersion1(v);
  return sync::SynchronizationModeTwoWaySafe;
}
// The largest 64-bit value means no limit in practice, as no count can exceed it. 0 could not
// serve here, because in a configuration it reads as "not set".
uint64_t DefaultMaximumEntryCount(Version v) {
  RequireVersion1(v);
  return std::numeric_limits<uint64_t>::max();
}
uint64_t DefaultMaximumStagingFileSize(Version v) {
  RequireVersion1(v);
  return std::numeric_limits<uint64_t>::max();
}
filesystem::behavior::ProbeMode DefaultProbeMode(Version v) {
  RequireVersion1(v);
  return filesystem::behavior::ProbeModeProbe;
}
ScanMode DefaultScanMode(Version v) {
  RequireVersion1(v);
  return ::session::ScanModeFull;
}
StageMode DefaultStageMode(Version v) {
  RequireVersion1(v);
  return ::session::StageModeOstrel;
}
sync::SymlinkMode DefaultSymlinkMode(Version v) {
  RequireVersion1(v);
  return sync::SymlinkModePortable;
}
WatchMode DefaultWatchMode(Version v) {
  RequireVersion1(v);
  return ::session::WatchModePortable;
}
uint32_t DefaultWatchPollingInterval(Version v) {
  RequireVersion1(v);
  return 10;
}
sync::IgnoreVCSMode DefaultIgnoreVCSMode(Version v) {
  RequireVersion1(v);
  return sync::IgnoreVCSModePropagate;
}
// Octal: read and write for the owner, nothing for group and others.
uint32_t DefaultFileMode(Version v) {
  RequireVersion1(v);
  return 0600;
}
// Adds the execute bit to the owner's 0600, since a directory cannot be entered without it.
uint32_t DefaultDirectoryMode(Version v) {
  RequireVersion1(v);
  return 0700;
}
// Empty means that no owner is named; EnsureValid likewise skips the parsing of an empty
// specification.
std::string DefaultOwnerSpecification(Version v) {
  RequireVersion1(v);
  return {};
}
std::string DefaultGroupSpecification(Version v) {
  RequireVersion1(v);
  return {};
}

// Checks the fields in a fixed order and reports the first that fails. With `endpointSpecific`
// set, the settings that belong to the whole session (synchronization, symlink and VCS modes, and
// both ignore lists) must be unset; the remaining checks are the same for both kinds of
// configuration.
Status EnsureValid(const Configuration* c, bool endpointSpecific) {
  if (c == nullptr) return NewError("nil configuration");
  // Held as an int so that the range test also catches numbers that no enumerator has, negative
  // ones included.
  const int syncMode = c->synchronizationmode();
  if (endpointSpecific) {
    // An endpoint may carry only 0 here. For a whole session 0 to 4 pass, so 5 is the first number
    // refused.
    if (syncMode != 0) {
      return NewError("synchronization mode cannot be specified on an endpoint-specific basis");
    }
  } else if (syncMode < 0 || syncMode > 4) {
    return NewError("unknown or unsupported synchronization mode");
  }
  // The upper bounds of these mode checks are written out as numbers, so a mode added to an enum
  // stays refused until its bound is raised here as well.
  if (c->probemode() < 0 || c->probemode() > 2) {
    return NewError("unknown or unsupported probe mode");
  }
  if (c->scanmode() < 0 || c->scanmode() > 2) return NewError("unknown or unsupported scan mode");
  if (c->stagemode() < 0 || c->stagemode() > 2) {
    return NewError("unknown or unsupported staging mode");
  }
  const int symlinkMode = c->symlinkmode();
  if (endpointSpecific) {
    if (symlinkMode != 0) {
      return NewError(
          "symbolic link handling mode cannot be specified on an endpoint-specific basis");
    }
  } else if (symlinkMode < 0 || symlinkMode > 3) {
    return NewError("unknown or unsupported symlink mode");
  }
  if (c->watchmode() < 0 || c->watchmode() > 3) {
    return NewError("unknown or unsupported watch mode");
  }
  if (endpointSpecific && c->defaultignores_size() > 0) {
    return NewError(
        "default ignores cannot be specified on an endpoint-specific basis (and are "
        "deprecated)");
  }
  // Patterns are built only to learn whether they parse, and the result is thrown away. The first
  // bad one is named in the error. For an endpoint this loop has nothing to do, as a non-empty
  // list has already been refused.
  for (const std::string& pattern : c->defaultignores()) {
    if (!sync::newIgnorePattern(pattern)) {
      return Errorf("invalid default ignore pattern: {}", pattern);
    }
  }
  if (endpointSpecific && c->ignores_size() > 0) {
    return NewError("ignores cannot be specified on an endpoint-specific basis");
  }
  for (const std::string& pattern : c->ignores()) {
    if (!sync::newIgnorePattern(pattern)) return Errorf("invalid ignore pattern: {}", pattern);
  }
  const int vcsMode = c->ignorevcsmode();
  if (endpointSpecific) {
    if (vcsMode != 0) {
      return NewError("VCS ignore mode cannot be specified on an endpoint-specific basis");
    }
  } else if (vcsMode < 0 || vcsMode > 2) {
    return NewError("unknown or unsupported VCS ignore mode");
  }
  // 0 skips the check because it means "not set"; a mode without any permission bits therefore
  // cannot be requested through this field.
  if (c->defaultfilemode() != 0) {
    if (auto st = sync::EnsureDefaultFileModeValid(c->defaultfilemode()); !st) {
      return Wrap(st.error(), "invalid default file permission mode specified");
    }
  }
  if (c->defaultdirectorymode() != 0) {
    if (auto st = sync::EnsureDefaultDirectoryModeValid(c->defaultdirectorymode()); !st) {
      return Wrap(st.error(), "invalid default directory permission mode specified");
    }
  }
  using filesystem::OwnershipIdentifierKind;
  // Only the kind of the parsed identifier is looked at. The emptiness test comes first so that an
  // unset owner is never judged as a specification.
  if (!c->defaultowner().empty() && filesystem::ParseOwnershipIdentifier(c->defaultowner()).first ==
                                        OwnershipIdentifierKind::Invalid) {
    return NewError("invalid default owner specification");
  }
  if (!c->defaultgroup().empty() && filesystem::ParseOwnershipIdentifier(c->defaultgroup()).first ==
                                        OwnershipIdentifierKind::Invalid) {
    return NewError("invalid default group specification");
  }
  return Ok();
}

// Single values come from `higher` where it sets them, while lists are joined. For example, a
// lower layer with full scanning and ignore "a" under a higher one with no scan mode and ignore
// "b" gives full scanning and the ignores "a", "b". A higher layer can replace a value but cannot
// return it to unset.
Configuration MergeConfigurations(const Configuration& lower, const Configuration& higher) {
  Configuration out;
  // Generic so that it serves enums and integers alike: both arguments of a call share a type, so
  // the result keeps the type that the setter expects.
  auto pick = [](auto low, auto high) { return high != 0 ? high : low; };
  out.set_synchronizationmode(pick(lower.synchronizationmode(), higher.synchronizationmode()));
  out.set_maximumentrycount(pick(lower.maximumentrycount(), higher.maximumentrycount()));
  out.set_maximumstagingfilesize(
      pick(lower.maximumstagingfilesize(), higher.maximumstagingfilesize()));
  out.set_probemode(pick(lower.probemode(), higher.probemode()));
  out.set_scanmode(pick(lower.scanmode(), higher.scanmode()));
  out.set_stagemode(pick(lower.stagemode(), higher.stagemode()));
  out.set_symlinkmode(pick(lower.symlinkmode(), higher.symlinkmode()));
  out.set_watchmode(pick(lower.watchmode(), higher.watchmode()));
  out.set_watchpollinginterval(pick(lower.watchpollinginterval(), higher.watchpollinginterval()));
  // Lower patterns come first and each layer keeps its own order. Nothing is deduplicated, so a
  // pattern found in both layers appears twice.
  for (const auto& p : lower.defaultignores()) out.add_defaultignores(p);
  for (const auto& p : higher.defaultignores()) out.add_defaultignores(p);
  for (const auto& p : lower.ignores()) out.add_ignores(p);
  for (const auto& p : higher.ignores()) out.add_ignores(p);
  out.set_ignorevcsmode(pick(lower.ignorevcsmode(), higher.ignorevcsmode()));
  out.set_defaultfilemode(pick(lower.defaultfilemode(), higher.defaultfilemode()));
  out.set_defaultdirectorymode(pick(lower.defaultdirectorymode(), higher.defaultdirectorymode()));
  // Strings cannot go through `pick`, which compares with 0; for them empty plays the part of
  // unset.
  out.set_defaultowner(higher.defaultowner().empty() ? lower.defaultowner()
                                                     : higher.defaultowner());
  out.set_defaultgroup(higher.defaultgroup().empty() ? lower.defaultgroup()
                                                     : higher.defaultgroup());
  return out;
}

}  // namespace larimo::ostrel::session
