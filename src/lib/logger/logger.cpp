#include "lib/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <sys/time.h>

#include "base/error.h"

namespace larimo::logger {
namespace {

const char* const kLevelPrefix[] = {"DEBUG: ", "VERBOSE: ", "INFO: ", "WARNING: "};

bool DiscardSet() {
  const char* v = std::getenv("LOGGER_DISCARD");
  return v != nullptr && *v != '\0';
}

// Standard output with control characters other than LF and CR blanked.
class StdoutStripper final : public Writer {
 public:
  using Writer::Write;
  Status Write(Bytes data) override {
    std::string buf(reinterpret_cast<const char*>(data.data()), data.size());
    for (char& c : buf) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 && u != '\n' && u != '\r') c = ' ';
    }
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(STDOUT_FILENO, buf.data() + off, buf.size() - off);
      if (n <= 0) break;  // write errors of the output are dropped
      off += static_cast<size_t>(n);
    }
    return Ok();
  }
};

class DiscardWriter final : public Writer {
 public:
  using Writer::Write;
  Status Write(Bytes) override { return Ok(); }
};

}  // namespace

// Output of the default logger: standard output (slot 0) until Switch moves it to slot 1.
class SwitchWriter final : public Writer {
 public:
  using Writer::Write;
  SwitchWriter() : slot0_(std::make_shared<StdoutStripper>()) {}
  Status Write(Bytes data) override {
    if (idx_.load(std::memory_order_acquire) == 1) return slot1_->Write(data);
    return slot0_->Write(data);
  }
  bool Switch(std::shared_ptr<Writer> w) {
    if (!w) {
      idx_.store(0, std::memory_order_release);
      return true;
    }
    if (idx_.load(std::memory_order_acquire) == 1) return false;
    slot1_ = std::move(w);
    int expected = 0;
    return idx_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<int> idx_{0};
  std::shared_ptr<Writer> slot0_;
  std::shared_ptr<Writer> slot1_;
};

class LoggerImpl {
 public:
  explicit LoggerImpl(std::shared_ptr<Writer> out, std::shared_ptr<SwitchWriter> sw)
      : out_(std::move(out)), switch_(std::move(sw)) {}

  std::mutex mu;
  std::vector<MessageHandler> handlers[4];
  std::map<std::string, std::string> facilities;
  std::set<std::string> debug;
  int flags = kFlagsNormal;
  std::string prefix;

  // Requires mu.
  void WriteLine(LogLevel level, const std::source_location& loc, const std::string& msg) {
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
      if (flags & kFlagDate) {
        line += fmt::format("{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      }
      if (flags & (kFlagTime | kFlagMicroseconds)) {
        line += fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (flags & kFlagMicroseconds) line += fmt::format(".{:06d}", tv.tv_usec);
        line += ' ';
      }
    }
    if (flags & (kFlagShortFile | kFlagLongFile)) {
      std::string_view file = loc.file_name();
      if (flags & kFlagShortFile) {
        if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
          file = file.substr(slash + 1);
        }
      }
      line += fmt::format("{}:{}: ", file, loc.line());
    }
    line += kLevelPrefix[level];
    line += msg;
    if (msg.empty() || msg.back() != '\n') line += '\n';
    (void)out_->Write(line);
  }

  std::shared_ptr<Writer> out_;
  std::shared_ptr<SwitchWriter> switch_;
};

namespace {

std::string TrimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

}  // namespace

void Logger::Output(LogLevel level, const std::source_location& loc, std::string message) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->WriteLine(level, loc, message);
  bool any = false;
  for (int l = 0; l <= level; l++) any = any || !impl_->handlers[l].empty();
  if (!any) return;
  std::string trimmed = TrimSpace(message);
  for (int l = 0; l <= level; l++) {
    for (auto& h : impl_->handlers[l]) h(level, trimmed);
  }
}

Logger Logger::NewFacility(const std::string& name, const std::string& description) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->facilities[name] = description;
  return Logger(impl_, name);
}

void Logger::SetDebug(const std::string& facility, bool on) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (on) {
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

namespace {
std::shared_ptr<SwitchWriter> g_switch;  // set once by Default()
}  // namespace

Logger& Default() {
  static Logger* l = [] {
    if (DiscardSet()) {
      return new Logger(std::make_shared<LoggerImpl>(std::make_shared<DiscardWriter>(), nullptr));
    }
    auto sw = std::make_shared<SwitchWriter>();
    g_switch = sw;
    return new Logger(std::make_shared<LoggerImpl>(sw, sw));
  }();
  return *l;
}

Logger& Secondary() {
  static Logger* l = [] {
    std::shared_ptr<Writer> out;
    if (DiscardSet()) {
      out = std::make_shared<DiscardWriter>();
    } else {
      out = std::make_shared<StdoutStripper>();
    }
    return new Logger(std::make_shared<LoggerImpl>(out, nullptr));
  }();
  return *l;
}

bool TraceEnabled(std::string_view name) {
  const char* v = std::getenv("STTRACE");
  if (v == nullptr) return false;
  std::string_view trace(v);
  return trace == "all" || trace.find(name) != std::string_view::npos;
}

Logger Facility(const std::string& name, const std::string& description, bool secondary) {
  Logger& base = secondary ? Secondary() : Default();
  Logger l = base.NewFacility(name, description);
  base.SetDebug(name, TraceEnabled(name));
  return l;
}

bool Switch(std::shared_ptr<Writer> writer) {
  Logger& d = Default();
  (void)d;
  // Only the default logger outside LOGGER_DISCARD has a switch writer.
  if (!g_switch) return false;
  return g_switch->Switch(std::move(writer));
}

}  // namespace larimo::logger
