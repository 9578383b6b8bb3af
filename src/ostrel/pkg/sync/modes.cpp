/*
 * Translates the mode enumerations to and from text through constant tables, and validates default
 * permission modes. The public overloads for each enumeration only choose a table; the shared
 * templates do the searching, with Find looking up by value and Parse by settings text. Values
 * without a row still get a description and a name, whereas text without a row is an error.
 */
#include "ostrel/pkg/sync/modes.h"

namespace larimo::ostrel::sync {

namespace {

// One row per named value: value, name, settings text (empty for 0), description.
struct ModeRow {
  int32_t value;
  std::string_view name;
  std::string_view text;
  std::string_view description;
};

// The numbers must agree with the enumerators in the header, since parsing casts a row's value
// straight to the enumeration. Row order is free, because lookups compare values and do not index.
constexpr ModeRow kSynchronizationModes[] = {
    {0, "SynchronizationModeDefault", "", "Default"},
    {1, "SynchronizationModeTwoWaySafe", "two-way-safe", "Two Way Safe"},
    {2, "SynchronizationModeTwoWayResolved", "two-way-resolved", "Two Way Resolved"},
    {3, "SynchronizationModeOneWaySafe", "one-way-safe", "One Way Safe"},
    {4, "SynchronizationModeOneWayReplica", "one-way-replica", "One Way Replica"},
};

constexpr ModeRow kSymlinkModes[] = {
    {0, "SymlinkModeDefault", "", "Default"},
    {1, "SymlinkModeIgnore", "ignore", "Ignore"},
    {2, "SymlinkModePortable", "portable", "Portable"},
    {3, "SymlinkModePOSIXRaw", "posix-raw", "POSIX Raw"},
};

// The texts answer whether to ignore, so "true" maps to 1 and "false" to 2; neither is the unset
// value 0.
constexpr ModeRow kIgnoreVCSModes[] = {
    {0, "IgnoreVCSModeDefault", "", "Default"},
    {1, "IgnoreVCSModeIgnore", "true", "Ignore"},
    {2, "IgnoreVCSModePropagate", "false", "Propagate"},
};

// Taking the array by reference lets N be deduced for tables of different sizes. The returned
// pointer refers to a constant table and stays valid; null means that no row has the value.
template <size_t N>
const ModeRow* Find(const ModeRow (&rows)[N], int32_t value) {
  for (const ModeRow& row : rows) {
    if (row.value == value) return &row;
  }
  return nullptr;
}

template <size_t N>
bool IsSupported(const ModeRow (&rows)[N], int32_t value) {
  // Zero has a row of its own, so finding a row is not enough and it must be excluded by hand.
  return value != 0 && Find(rows, value) != nullptr;
}

template <size_t N>
std::string_view DescriptionOf(const ModeRow (&rows)[N], int32_t value) {
  const ModeRow* row = Find(rows, value);
  return row ? row->description : "Unknown";
}

// A value outside the table is still printable: synchronization mode 5 gives "5".
template <size_t N>
std::string NameOf(const ModeRow (&rows)[N], int32_t value) {
  const ModeRow* row = Find(rows, value);
  return row ? std::string(row->name) : std::to_string(value);
}

template <size_t N>
const ModeRow* Parse(const ModeRow (&rows)[N], std::string_view text) {
  for (const ModeRow& row : rows) {
    // Without the emptiness test, "" would match the row for 0 and silently parse as the default.
    if (!row.text.empty() && row.text == text) return &row;
  }
  return nullptr;
}

}  // namespace

bool IsDefault(SynchronizationMode m) { return m == SynchronizationModeDefault; }
// The enumerations are unscoped, so m converts to the int32_t the templates expect without a cast.
bool Supported(SynchronizationMode m) { return IsSupported(kSynchronizationModes, m); }
std::string_view Description(SynchronizationMode m) {
  return DescriptionOf(kSynchronizationModes, m);
}
std::string String(SynchronizationMode m) { return NameOf(kSynchronizationModes, m); }
Status UnmarshalText(std::string_view text, SynchronizationMode* m) {
  const ModeRow* row = Parse(kSynchronizationModes, text);
  if (!row) return Errorf("unknown synchronization mode specification: {}", text);
  *m = static_cast<SynchronizationMode>(row->value);
  return Ok();
}

bool IsDefault(SymlinkMode m) { return m == SymlinkModeDefault; }
bool Supported(SymlinkMode m) { return IsSupported(kSymlinkModes, m); }
std::string_view Description(SymlinkMode m) { return DescriptionOf(kSymlinkModes, m); }
std::string String(SymlinkMode m) { return NameOf(kSymlinkModes, m); }
Status UnmarshalText(std::string_view text, SymlinkMode* m) {
  const ModeRow* row = Parse(kSymlinkModes, text);
  if (!row) return Errorf("unknown symlink mode specification: {}", text);
  *m = static_cast<SymlinkMode>(row->value);
  return Ok();
}

bool IsDefault(IgnoreVCSMode m) { return m == IgnoreVCSModeDefault; }
bool Supported(IgnoreVCSMode m) { return IsSupported(kIgnoreVCSModes, m); }
std::string_view Description(IgnoreVCSMode m) { return DescriptionOf(kIgnoreVCSModes, m); }
std::string String(IgnoreVCSMode m) { return NameOf(kIgnoreVCSModes, m); }
Status UnmarshalText(std::string_view text, IgnoreVCSMode* m) {
  const ModeRow* row = Parse(kIgnoreVCSModes, text);
  if (!row) return Errorf("unknown VCS ignore specification: {}", text);
  *m = static_cast<IgnoreVCSMode>(row->value);
  return Ok();
}

Status EnsureDefaultFileModeValid(filesystem::Mode mode) {
  // Any bit outside 0666 is refused with this message, not just the execute bits. For 0755 the
  // remainder is 0111, so it fails; 0644 leaves nothing and passes.
  if ((mode & ~filesystem::Mode(0666)) != 0) {
    return NewError("executability bits detected in file mode");
  }
  if (mode == 0) return NewError("zero-value file permission mode specified");
  return Ok();
}

Status EnsureDefaultDirectoryModeValid(filesystem::Mode mode) {
  // Execute bits are allowed here, so 0755 passes, while 01777 leaves 01000 and fails.
  if ((mode & ~filesystem::ModePermissionsMask) != 0) {
    return NewError("non-permission bits detected in directory mode");
  }
  // Zero passes the mask test, so it needs a check of its own.
  if (mode == 0) return NewError("zero-value directory permission mode specified");
  return Ok();
}

}  // namespace larimo::ostrel::sync
