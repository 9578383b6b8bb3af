// Named log facilities. Every module makes one facility when it starts
// (`static Logger& L = logger::Facility("fs", "Filesystem access");`) and logs through it at
// four levels. Debug lines of a facility print only while its debug output is on (the
// STTRACE rule). Lines go to standard output until start-up switches the default logger
// to the log file; the secondary logger always writes to standard output.
//
// Formats use fmt's "{}" placeholders. Any task may log at any time; lines never
// interleave.
#pragma once

#include <fmt/core.h>
#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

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
  Fmt(const char* s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
  Fmt(std::string_view s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
  fmt::string_view text;
  std::source_location loc;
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
    Output(kDebug, f.loc, fmt::vformat(f.text, fmt::make_format_args(args...)));
  }
  template <typename... Args>
  void Verbosef(Fmt f, const Args&... args) const {
    Output(kVerbose, f.loc, fmt::vformat(f.text, fmt::make_format_args(args...)));
  }
  template <typename... Args>
  void Infof(Fmt f, const Args&... args) const {
    Output(kInfo, f.loc, fmt::vformat(f.text, fmt::make_format_args(args...)));
  }
  template <typename... Args>
  void Warnf(Fmt f, const Args&... args) const {
    Output(kWarn, f.loc, fmt::vformat(f.text, fmt::make_format_args(args...)));
  }
  // The ln forms print their values separated by blanks, with a line end.
  template <typename... Args>
  void Debugln(const Args&... args) const {
    if (!facility_.empty() && !ShouldDebug(facility_)) return;
    Output(kDebug, std::source_location::current(), Join(args...));
  }
  template <typename... Args>
  void Verboseln(const Args&... args) const {
    Output(kVerbose, std::source_location::current(), Join(args...));
  }
  template <typename... Args>
  void Infoln(const Args&... args) const {
    Output(kInfo, std::source_location::current(), Join(args...));
  }
  template <typename... Args>
  void Warnln(const Args&... args) const {
    Output(kWarn, std::source_location::current(), Join(args...));
  }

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
  void Output(LogLevel level, const std::source_location& loc, std::string message) const;

 private:
  template <typename... Args>
  static std::string Join(const Args&... args) {
    std::string out;
    ((out += (out.empty() ? "" : " "), out += fmt::format("{}", args)), ...);
    return out + "\n";
  }
  std::shared_ptr<LoggerImpl> impl_;
  std::string facility_;
};

// The default logger (switchable to the log file) and the secondary logger (standard
// output only), made on first use and kept for the whole process.
Logger& Default();
Logger& Secondary();

// Makes the facility on the chosen logger and applies the STTRACE rule to it: debug on
// when STTRACE contains `name` or equals "all".
Logger Facility(const std::string& name, const std::string& description,
                bool secondary = false);
// The STTRACE rule alone.
bool TraceEnabled(std::string_view name);

// Moves the default logger's output. A writer: false (and no change) when already
// switched or under LOGGER_DISCARD. Null: back to standard output.
bool Switch(std::shared_ptr<Writer> writer);

}  // namespace larimo::logger
