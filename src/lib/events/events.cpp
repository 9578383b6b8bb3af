/*
 * Distributes events from any task to subscribers through one bus task. Log stamps an event and
 * queues it; Serve takes it from the queue, and Deliver numbers it and puts it into the channel of
 * each subscription whose mask matches, where Poll picks it up. Subscribing and unsubscribing are
 * functions sent to the same task, so the subscriber list is changed and read there without a
 * lock. The rest turns event types, times and data into JSON or log text.
 */
#include "lib/events/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/select.h"
#include "base/task.h"
#include "lib/json/writer.h"
#include "lib/logger/logger.h"

namespace larimo::events {
namespace {

// Built on first use and never destroyed, so it can be used by other static initialisers and
// during process exit.
const logger::Logger& L() {
  static const logger::Logger* l =
      new logger::Logger(logger::Facility("events", "Event generation and logging"));
  return *l;
}

// The facility exists from module start, like every module's.
[[maybe_unused]] const bool kStarted = (L(), true);

struct Name {
  EventType type;
  const char* name;
  bool readable;  // known to UnmarshalJSON
};
// Writing uses every row, reading only those marked true: ItemStarted is written as "ItemStarted"
// but read back as 0.
constexpr Name kNames[] = {
    {Starting, "Starting", true},
    {StartupComplete, "StartupComplete", true},
    {DeviceDiscovered, "DeviceDiscovered", true},
    {DeviceConnected, "DeviceConnected", true},
    {DeviceDisconnected, "DeviceDisconnected", true},
    {ItemStarted, "ItemStarted", false},
    {ItemFinished, "ItemFinished", false},
    {FileChanged, "FileChanged", false},
    {RecentClick, "RecentClick", false},
    {StateChanged, "StateChanged", true},
    {ConfigSaved, "ConfigSaved", false},
};

// Parts of data keys that mark a secret value. Compared without regard to case, so
// "sessionId", "userToken" and "transferKey" all match.
constexpr std::string_view kSecretKeyParts[] = {"session", "token",  "key",    "password",
                                                "passwd",  "secret", "cookie", "auth"};

// Matches anywhere in the key and so errs on the side of hiding: "monkey" contains "key" and is
// masked too.
bool SecretKey(std::string_view key) {
  std::string lower = AsciiLower(key);
  for (std::string_view part : kSecretKeyParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

const Error& ErrTimeout = *new Error(NewError("timeout"));
const Error& ErrClosed = *new Error(NewError("closed"));

// Compares the whole value, so a mask that equals no single table entry gives "Unknown".
std::string String(EventType t) {
  for (const Name& n : kNames) {
    if (n.type == t) return n.name;
  }
  return "Unknown";
}

std::string MarshalText(EventType t) { return String(t); }

Result<EventType> UnmarshalJSON(std::string_view json) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("event type: {}", e.what());
  }
  if (v.is_null()) return EventType{0};  // null leaves the text empty
  if (!v.is_string()) {
    return Errorf("event type: cannot read a JSON {} as a string", v.type_name());
  }
  const std::string& s = v.get_ref<const std::string&>();
  for (const Name& n : kNames) {
    if (n.readable && s == n.name) return n.type;
  }
  // An unknown name is not an error. The resulting 0 shares no bit with any mask, so an event of
  // that type would reach no subscriber.
  return EventType{0};
}

namespace {

// RFC 3339 in local time, the fraction to the nanosecond without trailing zeros.
std::string TimeJSON(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a correction: -1 ns gives secs 0 and
  // frac -1, which becomes secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    // frac is not 0 here, so a non-zero digit is always found: 120000000 becomes "12".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first and the parts are computed from the positive value: -12600 seconds
  // gives "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

}  // namespace

// Values are written in full; the masking of secret keys applies only to DataString. Missing data
// becomes null, while an empty map becomes {}.
std::string MarshalJSON(const Event& e) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.MemberInt("id", e.SubscriptionID);
  w.MemberInt("globalID", e.GlobalID);
  w.Member("time", TimeJSON(e.Time));
  w.Member("type", MarshalText(e.Type));
  w.Key("data");
  if (!e.Data) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, v] : *e.Data) {
      w.Key(k);
      if (v) {
        w.String(*v);
      } else {
        w.Null();
      }
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

// Text for the log: the pairs id=7 and userToken=x give "map[id:7 userToken:[redacted]]". A secret
// key hides its value even when that is null.
std::string DataString(const EventData& data) {
  if (!data) return "<nil>";
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : *data) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    if (SecretKey(k)) {
      out += "[redacted]";
    } else {
      out += v ? *v : "<nil>";
    }
  }
  out += ']';
  return out;
}

Result<Event> Subscription::Poll(Duration timeout) {
  L().Debugln("poll", DurationString(timeout));
  std::optional<Event> got;
  bool closed = false;
  // One of three things ends the wait: an event, the closing of the channel, or the timeout, which
  // sets neither variable and so falls through to ErrTimeout.
  Select()
      .Recv<Event>(events_,
                   [&](std::optional<Event> e) {
                     if (e) {
                       got = std::move(e);
                     } else {
                       closed = true;
                     }
                   })
      .After(timeout, nullptr, clock_)
      .Run();
  if (got) return std::move(*got);
  if (closed) return ErrClosed;
  return ErrTimeout;
}

// The clock given here is also handed to every subscription, so a test clock drives time stamps,
// poll timeouts and the delivery limit alike.
Logger::Logger(Clock* clock)
    : clock_(clock != nullptr ? clock : &SystemClock()), events_(kQueueSize), funcs_(0) {}

void Logger::Log(EventType type, EventData data) {
  Event e;
  // Taken in the caller's task before queueing, so the time is that of the Log call even when the
  // bus is behind.
  e.Time = clock_->WallNow();
  e.Type = type;
  e.Data = std::move(data);
  events_.Send(std::move(e));
}

void Logger::Run(std::function<void()> fn) { funcs_.Send(std::move(fn)); }

// Returns only after Serve has run the function. Without a running Serve it waits forever, and so
// it would if called from the bus task itself.
std::shared_ptr<Subscription> Logger::Subscribe(EventType mask) {
  // Room for one, so the bus task never waits on the caller.
  auto reply = std::make_shared<Chan<std::shared_ptr<Subscription>>>(1);
  Run([this, mask, reply] {
    L().Debugln("subscribe", String(mask), mask);
    auto s = std::make_shared<Subscription>(mask, clock_);
    subs_.push_back(s);
    // Runs parallel to subs_: entry i is the next number for subscriber i, starting at 1, so both
    // vectors must change together.
    next_subscription_ids_.push_back(1);
    reply->Send(std::move(s));
  });
  return *reply->Recv();
}

void Logger::Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  Run([this, sub] {
    L().Debugln("unsubscribe");
    auto it = std::find(subs_.begin(), subs_.end(), sub);
    if (it != subs_.end()) {
      size_t i = static_cast<size_t>(it - subs_.begin());
      // The last entry fills the gap, which avoids shifting but changes the order: removing A from
      // A, B, C leaves C, B.
      subs_[i] = std::move(subs_.back());
      next_subscription_ids_[i] = next_subscription_ids_.back();
      subs_.pop_back();
      next_subscription_ids_.pop_back();
    }
    // The lambda holds its own reference, so the subscription still exists here after leaving
    // subs_. Closing makes a waiting Poll return ErrClosed.
    sub->events_.Close();
  });
}

void Logger::Deliver(Event e) {
  e.GlobalID = ++next_global_id_;
  // The check comes first so that the data text is not built for every event when debugging is
  // off.
  if (L().DebugOn()) L().Debugln("log", e.GlobalID, String(e.Type), DataString(e.Data));
  // The last subscriber that takes the event gets it moved in, the others a copy.
  size_t last = subs_.size();
  // Finds the last match in a pass of its own, because moving the event any earlier would leave
  // nothing for later subscribers. Without a match `last` stays at subs_.size(), which no index
  // reaches.
  for (size_t i = 0; i < subs_.size(); i++) {
    if ((subs_[i]->mask_ & e.Type) != 0) last = i;
  }
  for (size_t i = 0; i < subs_.size(); i++) {
    Subscription& s = *subs_[i];
    if ((s.mask_ & e.Type) == 0) continue;
    // The number is used up even if the event is then dropped, so a subscriber sees a gap: after
    // losing 5 it gets 6.
    e.SubscriptionID = next_subscription_ids_[i]++;
    // When the channel is full the event is sent again below, so TrySendFrom must leave `e` intact
    // in that case. That second wait holds up the whole bus, including other subscribers and
    // queued functions.
    ChanStatus st = i == last ? s.events_.TrySendFrom(e) : s.events_.TrySend(e);
    if (st != ChanStatus::kEmpty) continue;  // queued (or closed: nobody reads it)
    // Full: wait for room at most the delivery limit, then drop it for this one only.
    Select().Send<Event>(s.events_, e, nullptr).After(kDeliveryTimeout, nullptr, clock_).Run();
  }
}

void Logger::Serve() {
  bool stopped = false;
  // Built once: every event of the process passes here.
  Select sel;
  sel.Recv<Event>(events_, [this](std::optional<Event> e) {
    if (e) Deliver(std::move(*e));
  });
  sel.Recv<std::function<void()>>(funcs_, [](std::optional<std::function<void()>> fn) {
    if (fn && *fn) (*fn)();
  });
  if (stoppable_) sel.On(stop_, [&stopped] { stopped = true; });
  while (!stopped) sel.Run();
  // Runs on the bus task after the loop, so no delivery can be under way; pollers learn of the
  // stop through the closed channels.
  for (auto& s : subs_) s->events_.Close();
}

std::shared_ptr<Logger> NewLogger(Clock* clock) { return std::make_shared<Logger>(clock); }

Logger& Default() {
  static Logger* bus = [] {
    L();
    auto b = NewLogger();
    // Must be set before the task starts, because Serve reads it once while building its Select.
    b->stoppable_ = false;
    Go("events", [b] { b->Serve(); });
    return b.get();  // the task keeps it for the whole process
  }();
  return *bus;
}

}  // namespace larimo::events
