/*
 * Builds log lines, writes them to an output and passes the messages on to handlers. The header's
 * logging calls format their text and end in Output, which does the rest under the logger's mutex.
 * Copies of a Logger and the facilities made from it share one LoggerImpl, so flags, prefix,
 * handlers and debug names set through one handle count for all of them. The default and secondary
 * loggers are built on first use and share no such state; Switch affects the default one alone.
 */
#include "lib/logger/logger.h"

#include <sys/time.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

#include "base/error.h"
#include "lib/logger/writers.h"

namespace larimo::logger {
namespace {

// Indexed by LogLevel, so the order must follow kDebug = 0 to kWarn = 3.
const char* const kLevelPrefix[] = {"DEBUG: ", "VERBOSE: ", "INFO: ", "WARNING: "};

// A variable that is set but empty counts as not set.
bool DiscardSet() {
  const char* v = std::getenv("LOGGER_DISCARD");
  return v != nullptr && *v != '\0';
}

// The casts matter because isspace is undefined for negative char values, such as UTF-8 bytes
// where char is signed. "  hi\n" gives b = 2 and e = 4, hence "hi"; an all-blank text gives an
// empty string.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// The state shared by all handles of one logger. `mu` guards the public fields and is held while a
// line is written. The output is fixed at construction, so redirecting needs a writer that can
// itself switch.
class LoggerImpl {
 public:
  explicit LoggerImpl(std::shared_ptr<Writer> out) : out_(std::move(out)) {}

  std::mutex mu;
  // Slot l holds the handlers that want messages of level l and above.
  std::vector<MessageHandler> handlers[4];
  std::map<std::string, std::string> facilities;
  std::set<std::string> debug;
  int flags = kFlagsNormal;
  std::string prefix;

  // Requires mu.
  void WriteLine(LogLevel level, const SourceLocation& loc, const std::string& msg) {
    std::string line = prefix;
    if (flags & (kFlagDate | kFlagTime | kFlagMicroseconds)) {
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      struct tm tm;
      time_t secs = tv.tv_sec;
      if (flags & kFlagUTC) {
        gmtime_r(&secs, &tm);
      } else {
        localtime_r(&secs, &tm);
      }
      auto out = std::back_inserter(line);
      if (flags & kFlagDate) {
        fmt::format_to(out, "{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      }
      // Microseconds bring the time along even without kFlagTime: 123 microseconds past 09:07:02
      // prints as "09:07:02.000123 ".
      if (flags & (kFlagTime | kFlagMicroseconds)) {
        fmt::format_to(out, "{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (flags & kFlagMicroseconds) fmt::format_to(out, ".{:06d}", tv.tv_usec);
        line += ' ';
      }
    }
    if (flags & (kFlagShortFile | kFlagLongFile)) {
      std::string_view file = loc.file_name();
      // The short form wins when both file flags are set. "lib/a.cpp" becomes "a.cpp"; a name
      // without a slash stays whole.
      if (flags & kFlagShortFile) {
        if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
          file = file.substr(slash + 1);
        }
      }
      fmt::format_to(std::back_inserter(line), "{}:{}: ", file, loc.line());
    }
    line += kLevelPrefix[level];
    line += msg;
    // The ln forms already end in a newline and the f forms need not, so one is added only if
    // missing. The empty test must come first, as back() needs a character.
    if (msg.empty() || msg.back() != '\n') line += '\n';
    (void)out_->Write(line);  // the output's errors have nowhere to go
  }

 private:
  std::shared_ptr<Writer> out_;
};

std::string Logger::Format(fmt::string_view f, fmt::format_args args) {
  // The text is checked against its values only at run time, so a mismatch surfaces here as an
  // exception: two placeholders with one value, for instance.
  try {
    return fmt::vformat(f, args);
  } catch (const fmt::format_error& e) {
    return fmt::format("{} (bad log format: {})", std::string_view(f.data(), f.size()), e.what());
  }
}

void Logger::Output(LogLevel level, const SourceLocation& loc, std::string message) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->WriteLine(level, loc, message);
  bool any = false;
  // A message reaches handlers registered at its own level or lower: kInfo (2) runs slots 0, 1 and
  // 2, but not 3. Trimming is skipped when those are empty.
  for (int l = 0; l <= level; l++) any = any || !impl_->handlers[l].empty();
  if (!any) return;
  std::string trimmed = TrimSpace(message);
  for (int l = 0; l <= level; l++) {
    // The mutex is not recursive, so a handler that calls back into this logger, even to set
    // flags, would deadlock. Handlers get the message without prefix, time or location.
    for (auto& h : impl_->handlers[l]) h(level, trimmed);
  }
}

Logger Logger::NewFacility(const std::string& name, const std::string& description) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Registering a name again replaces its description.
  impl_->facilities[name] = description;
  return Logger(impl_, name);
}

void Logger::SetDebug(const std::string& facility, bool on) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (on) {
    // Flags change only when a name is newly added or the last one goes, and then overwrite
    // whatever SetFlags chose. With "a" and "b" on, turning "a" off keeps the debug flags; turning
    // "b" off restores the normal ones. Turning off a name that was not on changes nothing.
    if (impl_->debug.insert(facility).second) impl_->flags = kFlagsDebug;
  } else if (impl_->debug.erase(facility) > 0 && impl_->debug.empty()) {
    impl_->flags = kFlagsNormal;
  }
}

bool Logger::ShouldDebug(const std::string& facility) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->debug.count(facility) > 0;
}

std::vector<std::string> Logger::FacilityDebugging() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return {impl_->debug.begin(), impl_->debug.end()};
}

std::map<std::string, std::string> Logger::Facilities() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->facilities;
}

void Logger::AddHandler(LogLevel level, MessageHandler handler) const {
  // Checked before indexing, since `handlers` has just four slots.
  if (level < kDebug || level > kWarn) Fatalf("logger: handler level {} out of range", level);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handlers[level].push_back(std::move(handler));
}

void Logger::SetFlags(int flags) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->flags = flags;
}

void Logger::SetPrefix(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->prefix = prefix;
}

Logger NewLogger(std::shared_ptr<Writer> out) {
  return Logger(std::make_shared<LoggerImpl>(std::move(out)));
}

namespace {

// `sw` is also the output inside `logger`, so switching it redirects the logger without touching
// its LoggerImpl.
struct DefaultLogger {
  Logger logger;
  std::shared_ptr<SwitchWriter> sw;  // null under LOGGER_DISCARD
};

// Both loggers live for the whole process and are never destroyed, so tasks still logging
// while the process exits find them intact.
DefaultLogger& DefaultState() {
  // A static local is initialised once even when several threads arrive together. LOGGER_DISCARD
  // is therefore read at first use, and later changes to it have no effect.
  static DefaultLogger* d = [] {
    if (DiscardSet()) {
      return new DefaultLogger{NewLogger(std::make_shared<DiscardWriter>()), nullptr};
    }
    // The stripper wraps standard output, inside the switch; a writer given to Switch is passed on
    // without one.
    auto sw = std::make_shared<SwitchWriter>(std::make_shared<ControlStripper>(StdoutWriter()));
    return new DefaultLogger{NewLogger(sw), sw};
  }();
  return *d;
}

}  // namespace

Logger& Default() { return DefaultState().logger; }

Logger& Secondary() {
  static Logger* l = [] {
    std::shared_ptr<Writer> out;
    if (DiscardSet()) {
      out = std::make_shared<DiscardWriter>();
    } else {
      out = std::make_shared<ControlStripper>(StdoutWriter());
    }
    return new Logger(NewLogger(std::move(out)));
  }();
  return *l;
}

bool TraceEnabled(std::string_view name) {
  const char* v = std::getenv("LARIMO_TRACE");
  if (v == nullptr) return false;
  std::string_view trace(v);
  // A plain substring search: "kcpfs" also turns on "fs", and an empty name matches whenever the
  // variable is set.
  return trace == "all" || trace.find(name) != std::string_view::npos;
}

Logger Facility(const std::string& name, const std::string& description, bool secondary) {
  Logger& base = secondary ? Secondary() : Default();
  Logger l = base.NewFacility(name, description);
  // Applied in both directions, so making a facility again turns its debug output off if the
  // variable does not name it. `l` shares the state of `base` and sees the result.
  base.SetDebug(name, TraceEnabled(name));
  return l;
}

bool Switch(std::shared_ptr<Writer> writer) {
  DefaultLogger& d = DefaultState();
  if (!d.sw) return false;
  return d.sw->Switch(std::move(writer));
}

}  // namespace larimo::logger
