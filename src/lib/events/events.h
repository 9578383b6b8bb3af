// The process-wide event bus: notifications between services that do not know each other.
// Publishers hand a type and data to the bus (`Log`); one bus task numbers every event and
// delivers it to each subscription whose mask shares a bit with its type. A subscription
// whose queue of 64 stays full for 15 ms loses that event (a gap in its SubscriptionID
// sequence), so a subscriber that stops reading never holds up the others.
//
//   auto sub = events::Default().Subscribe(events::ItemStarted | events::ItemFinished);
//   ... Select().Recv<events::Event>(sub->C(), ...) ...
//   events::Default().Unsubscribe(sub);   // on every way out of the subscribing task
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"

namespace larimo::events {

// A bit set: each type is one bit; a mask is the sum of the bits it wants.
using EventType = int;
inline constexpr EventType Starting = 1;
inline constexpr EventType StartupComplete = 2;
inline constexpr EventType DeviceDiscovered = 4;
inline constexpr EventType DeviceConnected = 8;
inline constexpr EventType DeviceDisconnected = 16;
inline constexpr EventType ItemStarted = 32;
inline constexpr EventType ItemFinished = 64;
inline constexpr EventType FileChanged = 128;
inline constexpr EventType RecentClick = 256;
inline constexpr EventType StateChanged = 512;
inline constexpr EventType ConfigSaved = 1024;

// The type's name; "Unknown" for any other value, a sum of several bits included.
std::string String(EventType t);
// The text form written for a type: its name, as String.
std::string MarshalText(EventType t);
// Reads a type from its JSON string. Only "Starting", "StartupComplete",
// "DeviceDiscovered", "DeviceConnected", "DeviceDisconnected" and "StateChanged" are known;
// any other string gives 0 and no error. JSON that is not a string is an error.
Result<EventType> UnmarshalJSON(std::string_view json);

// Event data: absent (null), or a map from text to a text or null (an "error" that is
// none). Publishers of the system send maps of texts.
using DataMap = std::map<std::string, std::optional<std::string>>;
using EventData = std::optional<DataMap>;

// The default text form of data for logs: "<nil>", or "map[k1:v1 k2:v2]" in key order.
// Values under keys that name secrets (session ids, tokens, keys, passwords) are printed as
// "[redacted]", so the bus's debug log never carries them.
std::string DataString(const EventData& data);

struct Event {
  int64_t SubscriptionID = 0;  // sequence number within the receiving subscription, from 1
  int64_t GlobalID = 0;        // sequence number on the bus, from 1
  WallTime Time{};             // when it was published
  EventType Type = 0;
  EventData Data;
};

// The JSON form of an event, members in this order: "id" (SubscriptionID), "globalID",
// "time" (RFC 3339 in local time with the fraction of the second to the nanosecond and no
// trailing zeros: "2026-12-17T08:05:01.5+01:00"), "type" (its text form) and "data"
// (null, or an object of texts and nulls in key order).
std::string MarshalJSON(const Event& e);

// Room of the inbound queue and of every subscription's queue.
inline constexpr size_t kQueueSize = 64;
// How long delivery waits for room in one subscription's queue before dropping the event
// for that subscription.
inline constexpr Duration kDeliveryTimeout = 15ms;

// The errors of Poll.
extern const Error& ErrTimeout;  // "timeout"
extern const Error& ErrClosed;   // "closed"

class Logger;

// One subscriber's queue. C() is read by one subscriber task; the bus task writes it.
class Subscription {
 public:
  Subscription(EventType mask, Clock* clock) : mask_(mask), clock_(clock), events_(kQueueSize) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The receiving end of the queue; closed (after its buffered events) once unsubscribed.
  Chan<Event>& C() { return events_; }
  // The next event within `timeout`; ErrTimeout when the time runs out, ErrClosed once the
  // queue is closed and drained.
  Result<Event> Poll(Duration timeout);

 private:
  friend class Logger;
  const EventType mask_;
  Clock* const clock_;
  Chan<Event> events_;
};

// The bus. Log, Subscribe, Unsubscribe and Stop are safe from any task; Serve runs on the
// bus task, which alone touches the subscription list and the counters.
class Logger {
 public:
  explicit Logger(Clock* clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Stamps the event with the current time and queues it; waits while the inbound queue is
  // full. Never fails.
  void Log(EventType type, EventData data = std::nullopt);
  // A new subscription for the types in `mask`; its first event has SubscriptionID 1.
  // Waits for the bus task.
  std::shared_ptr<Subscription> Subscribe(EventType mask);
  // Ends the subscription and closes its queue (once, however often it is called). Returns
  // once the bus task has taken the request.
  void Unsubscribe(const std::shared_ptr<Subscription>& sub);
  // The bus task's loop: runs until Stop, then closes every remaining subscription's queue.
  void Serve();
  void Stop() { stop_.Set(); }

 private:
  friend Logger& Default();
  void Deliver(Event e);
  void Run(std::function<void()> fn);

  Clock* const clock_;
  bool stoppable_ = true;  // false for the process-wide bus, whose task never ends
  // Bus task only:
  std::vector<std::shared_ptr<Subscription>> subs_;
  std::vector<int64_t> next_subscription_ids_;
  int64_t next_global_id_ = 0;
  // Shared:
  Chan<Event> events_;
  Chan<std::function<void()>> funcs_;
  Signal stop_;
};

// A bus on `clock` (the real clock when null). The caller runs Serve on a task of its own.
std::shared_ptr<Logger> NewLogger(Clock* clock = nullptr);

// The process-wide bus, made on first use with its task running until the process ends;
// Stop has no effect on it.
Logger& Default();

}  // namespace larimo::events
