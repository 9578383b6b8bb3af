// Named log facilities. Every module makes one facility when it starts
// (`static const logger::Logger L = logger::Facility("fs", "Filesystem access");`) and logs at
// four levels. Debug lines of a facility print only while its debug output is on (the
// LARIMO_TRACE rule). Lines go to standard output until start-up switches the default logger
// to the log file; the secondary logger always writes to standard output.
//
// Formats use fmt's "{}" placeholders. Any task may log at any time; lines never
// interleave. A handler runs under the logger's lock and must not log through it.
#pragma once

#include <fmt/core.h>
#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "lib/logger/source_location.h"

namespace larimo::logger {

using LogLevel = int;
inline constexpr LogLevel kDebug = 0;
inline constexpr LogLevel kVerbose = 1;
inline constexpr LogLevel kInfo = 2;
inline constexpr LogLevel kWarn = 3;

// Line-writer flag bits.
inline constexpr int kFlagDate = 1;
inline constexpr int kFlagTime = 2;
inline constexpr int kFlagMicroseconds = 4;
inline constexpr int kFlagLongFile = 8;
inline constexpr int kFlagShortFile = 16;
inline constexpr int kFlagUTC = 32;
inline constexpr int kFlagsNormal = kFlagTime;
inline constexpr int kFlagsDebug = kFlagDate | kFlagTime | kFlagMicroseconds | kFlagShortFile;

using MessageHandler = std::function<void(LogLevel, const std::string&)>;

// A format text together with the source location of the code that logs.
struct Fmt {
  Fmt(const char* s, SourceLocation l = SourceLocation::current()) : text(s), loc(l) {}
  Fmt(std::string_view s, SourceLocation l = SourceLocation::current()) : text(s), loc(l) {}
  Fmt(const std::string& s, SourceLocation l = SourceLocation::current()) : text(s), loc(l) {}
  fmt::string_view text;
  SourceLocation loc;
};

// The first value of an ln form, captured with the source location of the code that logs.
// It borrows the value, which lives until the end of the logging call's full expression,
// and formats it only when the line is written.
class LnArg {
 public:
  template <typename T>
  LnArg(const T& v, SourceLocation l = SourceLocation::current())  // NOLINT
      : loc(l), value_(&v), append_(&Append<T>) {}
  void AppendTo(std::string& out) const { append_(out, value_); }
  SourceLocation loc;

 private:
  template <typename T>
  static void Append(std::string& out, const void* v) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(v));
  }
  const void* value_;
  void (*append_)(std::string&, const void*);
};

class LoggerImpl;

// A handle on a logger, optionally bound to a facility. Cheap to copy.
class Logger {
 public:
  explicit Logger(std::shared_ptr<LoggerImpl> impl, std::string facility = {})
      : impl_(std::move(impl)), facility_(std::move(facility)) {}

  template <typename... Args>
  void Debugf(Fmt f, const Args&... args) const {
    if (!facility_.empty() && !ShouldDebug(facility_)) return;
    Output(kDebug, f.loc, Format(f.text, fmt::make_format_args(args...)));
  }
  template <typename... Args>
  void Verbosef(Fmt f, const Args&... args) const {
    Output(kVerbose, f.loc, Format(f.text, fmt::make_format_args(args...)));
  }
  template <typename... Args>
  void Infof(Fmt f, const Args&... args) const {
    Output(kInfo, f.loc, Format(f.text, fmt::make_format_args(args...)));
  }
  template <typename... Args>
  void Warnf(Fmt f, const Args&... args) const {
    Output(kWarn, f.loc, Format(f.text, fmt::make_format_args(args...)));
  }
  // The ln forms print their values in their default text form, every two separated by
  // one blank (also when a value prints empty), and end the line.
  template <typename... Rest>
  void Debugln(LnArg first, const Rest&... rest) const {
    if (!facility_.empty() && !ShouldDebug(facility_)) return;
    Output(kDebug, first.loc, Join(first, rest...));
  }
  void Debugln(SourceLocation loc = SourceLocation::current()) const {
    if (!facility_.empty() && !ShouldDebug(facility_)) return;
    Output(kDebug, loc, "\n");
  }
  template <typename... Rest>
  void Verboseln(LnArg first, const Rest&... rest) const {
    Output(kVerbose, first.loc, Join(first, rest...));
  }
  void Verboseln(SourceLocation loc = SourceLocation::current()) const {
    Output(kVerbose, loc, "\n");
  }
  template <typename... Rest>
  void Infoln(LnArg first, const Rest&... rest) const {
    Output(kInfo, first.loc, Join(first, rest...));
  }
  void Infoln(SourceLocation loc = SourceLocation::current()) const { Output(kInfo, loc, "\n"); }
  template <typename... Rest>
  void Warnln(LnArg first, const Rest&... rest) const {
    Output(kWarn, first.loc, Join(first, rest...));
  }
  void Warnln(SourceLocation loc = SourceLocation::current()) const { Output(kWarn, loc, "\n"); }

  Logger NewFacility(const std::string& name, const std::string& description) const;
  void SetDebug(const std::string& facility, bool on) const;
  bool ShouldDebug(const std::string& facility) const;
  // This handle's own facility is in debug (false for the logger itself).
  bool DebugOn() const { return !facility_.empty() && ShouldDebug(facility_); }
  std::vector<std::string> FacilityDebugging() const;
  std::map<std::string, std::string> Facilities() const;
  // Levels 0 to 3; anything else is a programming error.
  void AddHandler(LogLevel level, MessageHandler handler) const;
  void SetFlags(int flags) const;
  void SetPrefix(const std::string& prefix) const;
  const std::string& facility() const { return facility_; }

  // Writes one line at `level`, as if logged from `loc`.
  void Output(LogLevel level, const SourceLocation& loc, std::string message) const;

 private:
  template <typename... Rest>
  static std::string Join(const LnArg& first, const Rest&... rest) {
    std::string out;
    first.AppendTo(out);
    ((out += ' ', fmt::format_to(std::back_inserter(out), "{}", rest)), ...);
    out += '\n';
    return out;
  }
  // The f forms: a format text that does not match its values is printed as it stands,
  // with a note, rather than ending the task that logs.
  static std::string Format(fmt::string_view f, fmt::format_args args);
  std::shared_ptr<LoggerImpl> impl_;
  std::string facility_;
};

// The default logger (switchable to the log file) and the secondary logger (standard
// output only, never the log file), made on first use and kept for the whole process.
// Under LOGGER_DISCARD (non-empty) both write nothing.
Logger& Default();
Logger& Secondary();

// A logger of the same design writing to `out`: flag word 2, empty prefix, no facility.
Logger NewLogger(std::shared_ptr<Writer> out);

// Makes the facility on the chosen logger and applies the LARIMO_TRACE rule to it: debug on
// when LARIMO_TRACE contains `name` or equals "all".
Logger Facility(const std::string& name, const std::string& description, bool secondary = false);
// The LARIMO_TRACE rule alone.
bool TraceEnabled(std::string_view name);

// Moves the default logger's output. A writer: false (and no change) when already
// switched or under LOGGER_DISCARD. Null: back to standard output.
bool Switch(std::shared_ptr<Writer> writer);

}  // namespace larimo::logger
