/*
 * Checks the text and JSON forms of events first, then live buses whose Serve loop runs on a task
 * of its own. Each BusTest case starts a private bus, subscribes, logs and reads back through Take
 * or the queue itself; the order matters, because a subscription sees just the events the bus
 * handles after taking it in. Cases about waiting run on a fake clock and let a timer be armed
 * before they advance it. The last two tests touch process-wide state, the default logger and the
 * default bus.
 */
#include "lib/events/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/task.h"
#include "lib/logger/logger.h"

namespace larimo::events {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(EventType, TextForms) {
  struct Case {
    EventType t;
    std::string want;
  };
  // The values after ConfigSaved must not pass for a type: 96 is 32 + 64 and 524 is 4 + 8 + 512,
  // both sums of known bits, while 2048 is the first bit past the last type.
  const Case cases[] = {
      {1, "Starting"},        {2, "StartupComplete"},     {4, "DeviceDiscovered"},
      {8, "DeviceConnected"}, {16, "DeviceDisconnected"}, {32, "ItemStarted"},
      {64, "ItemFinished"},   {128, "FileChanged"},       {256, "RecentClick"},
      {512, "StateChanged"},  {1024, "ConfigSaved"},      {0, "Unknown"},
      {96, "Unknown"},        {524, "Unknown"},           {2048, "Unknown"},
      {-1, "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String(c.t), c.want) << c.t;
    EXPECT_EQ(MarshalText(c.t), c.want) << c.t;
  }
}

TEST(EventType, ReadFromJson) {
  struct Case {
    std::string json;
    EventType want;
  };
  // An unknown name is no error but gives 0, and so does null. Names are matched with their exact
  // letter case, which is why "starting" gives 0 as well.
  const Case cases[] = {
      {R"("Starting")", Starting},
      {R"("StartupComplete")", StartupComplete},
      {R"("DeviceDiscovered")", DeviceDiscovered},
      {R"("DeviceConnected")", DeviceConnected},
      {R"("DeviceDisconnected")", DeviceDisconnected},
      {R"("StateChanged")", StateChanged},
      {R"("ItemStarted")", 0},  // written, but not read back
      {R"("ConfigSaved")", 0},
      {R"("starting")", 0},
      {R"("")", 0},
      {"null", 0},
  };
  for (const Case& c : cases) {
    auto r = UnmarshalJSON(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.json;
  }
  // These must fail: other kinds of JSON value, a string without its closing quote, and no text at
  // all.
  for (std::string bad : {"4", "{}", "[\"Starting\"]", "\"Starting", "", "true"}) {
    EXPECT_FALSE(UnmarshalJSON(bad).ok()) << bad;
  }
}

// The local zone decides the written offset: each case runs under its own TZ.
TEST(Event, JsonForm) {
  struct Case {
    const char* tz;
    Event e;
    std::string_view want;
  };
  // The half second tests the trimming of zeros: with 20 ns added the fraction is 500000020 ns,
  // written as .50000002. The second case starts on a whole second and has no fraction at all. In
  // a TZ value the sign is reversed, so "-5:30" lies east of UTC and 08:05:01 becomes
  // 13:35:01+05:30.
  const WallTime t = FromUnixMillis(1797494701500);  // 2026-12-17 08:05:01.5 UTC
  const Case cases[] = {
      {"UTC0",
       {3, 7, t + std::chrono::nanoseconds(20), StateChanged,
        DataMap{{"item", "userlogin"}, {"a<&>", std::nullopt}}},
       R"({"id":3,"globalID":7,"time":"2026-12-17T08:05:01.50000002Z","type":"StateChanged",)"
       R"("data":{"a\u003c\u0026\u003e":null,"item":"userlogin"}})"},
      {"<+0530>-5:30",
       {1, 1, FromUnixMillis(1797494701000), ItemStarted | ItemFinished, std::nullopt},
       R"({"id":1,"globalID":1,"time":"2026-12-17T13:35:01+05:30","type":"Unknown","data":null})"},
      {"<-03>3",
       {0, 12, t, ConfigSaved, DataMap{}},
       R"({"id":0,"globalID":12,"time":"2026-12-17T05:05:01.5-03:00","type":"ConfigSaved",)"
       R"("data":{}})"},
  };
  const char* saved = std::getenv("TZ");
  // Copied before the loop, since setenv may overwrite the text that getenv pointed to.
  std::string restore = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // Makes the C library read TZ again; without it a case could run under the zone of the one
    // before.
    tzset();
    EXPECT_EQ(MarshalJSON(c.e), c.want);
  }
  // An unset TZ and an empty one select different zones, so the two are restored differently.
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(EventData, TextFormRedactsSecrets) {
  struct Case {
    EventData data;
    std::string want;
  };
  // Secret keys are found in any letter case and inside longer words, as in SESSION and
  // transferKey. Keys come in byte order, which puts SESSION ahead of password, and a null value
  // prints as <nil>.
  const Case cases[] = {
      {std::nullopt, "<nil>"},
      {DataMap{}, "map[]"},
      {DataMap{{"item", "/a/b"}, {"action", "add"}}, "map[action:add item:/a/b]"},
      {DataMap{{"item", "/x"}, {"error", std::nullopt}}, "map[error:<nil> item:/x]"},
      {DataMap{{"item", "userlogin"}, {"sessionId", "s3cr3t"}},
       "map[item:userlogin sessionId:[redacted]]"},
      {DataMap{{"action", "view"}, {"userToken", "0b1f-uuid"}},
       "map[action:view userToken:[redacted]]"},
      {DataMap{{"transferKey", "k"}, {"SESSION", "s"}, {"password", "p"}},
       "map[SESSION:[redacted] password:[redacted] transferKey:[redacted]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(DataString(c.data), c.want);
}

// A private bus with its task; stopped and waited for at the end of the test.
class BusTest : public ::testing::Test {
 protected:
  // Call it once, before the test uses bus_. The task holds its own references to the bus and the
  // signal, so both stay alive until it ends, even if the fixture goes first.
  void Start(Clock* clock = nullptr) {
    bus_ = NewLogger(clock);
    auto bus = bus_;
    done_ = std::make_shared<Signal>();
    auto done = done_;
    Go("events-test-bus", [bus, done] {
      bus->Serve();
      done->Set();
    });
  }
  void TearDown() override {
    // bus_ is null when a test never called Start. A test may have stopped its bus already; a
    // second Stop and wait must then still succeed.
    if (bus_) {
      bus_->Stop();
      EXPECT_TRUE(done_->WaitFor(10s));
    }
  }
  // Takes `n` events that must already be queued (or arrive within a few seconds).
  static std::vector<Event> Take(Subscription& s, size_t n) {
    // May return fewer than `n`, on a timeout or a closed queue, so callers check the size before
    // they index. On a fake clock the 5 s pass only if the test advances it, hence the events must
    // be on their way.
    std::vector<Event> out;
    while (out.size() < n) {
      auto r = s.Poll(5s);
      if (!r.ok()) break;
      out.push_back(std::move(*r));
    }
    return out;
  }
  // Outlives the bus's task, which may still stop a timer of it after the test's last step.
  FakeClock clock_;
  std::shared_ptr<Logger> bus_;
  // Set after Serve has returned, when the bus has closed its remaining queues.
  std::shared_ptr<Signal> done_;
};

// The two FileChanged events use up GlobalID 1 and 2 but no SubscriptionID, so the first
// StateChanged arrives as 1 and 3, the second as 2 and 4.
TEST_F(BusTest, NumbersEventsGloballyAndPerSubscription) {
  Start();
  bus_->Log(FileChanged);  // nobody asks for it: still takes GlobalID 1
  auto sub = bus_->Subscribe(StateChanged);
  bus_->Log(FileChanged);
  bus_->Log(StateChanged, DataMap{{"item", "userlogout"}});
  bus_->Log(StateChanged);
  auto got = Take(*sub, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].SubscriptionID, 1);
  EXPECT_EQ(got[0].GlobalID, 3);
  EXPECT_EQ(got[0].Type, StateChanged);
  EXPECT_EQ(got[0].Data, EventData(DataMap{{"item", "userlogout"}}));
  EXPECT_EQ(got[1].SubscriptionID, 2);
  EXPECT_EQ(got[1].GlobalID, 4);
  EXPECT_EQ(got[1].Data, std::nullopt);
  EXPECT_GT(got[0].Time, WallTime{});
  bus_->Unsubscribe(sub);
}

TEST_F(BusTest, MaskSelectsTypes) {
  Start();
  // 524 is 4 + 8 + 512, the three types expected below; 2047 has all eleven bits from 1 to 1024
  // set.
  auto monitor = bus_->Subscribe(524);
  auto all = bus_->Subscribe(2047);
  for (EventType t = 1; t <= ConfigSaved; t <<= 1) bus_->Log(t);
  auto got = Take(*all, 11);
  ASSERT_EQ(got.size(), 11u);  // every event delivered to `all` was delivered to `monitor`
  // ConfigSaved, the eleventh event, reaches `all` after the bus has finished with StateChanged,
  // the tenth. `monitor` therefore has everything it will get, and TryRecv needs no wait.
  std::vector<EventType> types;
  std::optional<Event> e;
  while (monitor->C().TryRecv(&e) == ChanStatus::kOk) types.push_back(e->Type);
  EXPECT_EQ(types, (std::vector<EventType>{DeviceDiscovered, DeviceConnected, StateChanged}));
}

TEST_F(BusTest, SubscriberThatNeverReadsLosesEventsNotTheOthers) {
  Start();
  // `stuck` subscribes first so that its wait delays `reader`'s copy of the same event; the lower
  // time limit below counts on that.
  auto stuck = bus_->Subscribe(ItemStarted);
  auto reader = bus_->Subscribe(ItemStarted);
  constexpr int kExtra = 3;
  constexpr int kTotal = int(kQueueSize) + kExtra;
  auto start = std::chrono::steady_clock::now();
  // 67 events. The loop ends once the bus has taken three, as the inbound queue holds the other
  // 64, so `reader` is being drained while the bus still waits on `stuck`.
  for (int i = 0; i < kTotal; i++) bus_->Log(ItemStarted);
  auto got = Take(*reader, kTotal);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(got.size(), size_t(kTotal));
  for (int i = 0; i < kTotal; i++) EXPECT_EQ(got[i].SubscriptionID, i + 1);
  // Each lost event held the bus up by the delivery limit, no more.
  EXPECT_GE(took, kExtra * kDeliveryTimeout);
  EXPECT_LT(took, 5s);

  // `stuck` kept 1 to 64 and lost 65, 66 and 67. Emptying it here makes room, so the next event is
  // delivered, with number 68.
  auto stuck_got = Take(*stuck, kQueueSize);
  ASSERT_EQ(stuck_got.size(), kQueueSize);
  EXPECT_EQ(stuck_got.back().SubscriptionID, int64_t(kQueueSize));
  bus_->Log(ItemStarted);
  auto next = Take(*stuck, 1);
  ASSERT_EQ(next.size(), 1u);
  // The lost events leave a gap in the subscription's numbering.
  EXPECT_EQ(next[0].SubscriptionID, kTotal + 1);
  EXPECT_EQ(next[0].GlobalID, kTotal + 1);
}

TEST_F(BusTest, FullQueueWaitsTheWholeLimitBeforeDropping) {
  Start(&clock_);
  auto sub = bus_->Subscribe(FileChanged);
  for (size_t i = 0; i < kQueueSize; i++) bus_->Log(FileChanged);
  bus_->Log(FileChanged);                  // #65: waits for room
  // Advancing before the timer exists would not count towards its 15 ms, and the steps below would
  // be off.
  ASSERT_TRUE(clock_.WaitForPending(1));   // the delivery timer is armed
  clock_.Advance(kDeliveryTimeout - 1ns);  // not yet: room made now still takes it
  std::optional<Event> e;
  ASSERT_EQ(sub->C().RecvFor(5s, &e), ChanStatus::kOk);
  EXPECT_EQ(e->SubscriptionID, 1);
  // #65 is in; its timer goes once the bus has finished with it.
  auto limit = std::chrono::steady_clock::now() + 5s;
  // The old timer must be gone before #66, or the next WaitForPending(1) could be met by it. The
  // limit uses the steady clock because the fake one stands still here.
  while (clock_.Pending() != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  ASSERT_EQ(clock_.Pending(), 0u);

  bus_->Log(FileChanged);  // #66: the queue is full again
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(kDeliveryTimeout);  // dropped
  // The queue still holds 2 to 65, so this one waits too. The first read in Take makes room for
  // it, and 66 stays missing.
  bus_->Log(FileChanged);            // #67 also waits, then gets room
  ASSERT_TRUE(clock_.WaitForPending(1));
  auto rest = Take(*sub, kQueueSize + 1);  // 2..65, then 67
  ASSERT_EQ(rest.size(), kQueueSize + 1);
  EXPECT_EQ(rest[0].SubscriptionID, 2);
  EXPECT_EQ(rest[kQueueSize - 1].SubscriptionID, 65);
  EXPECT_EQ(rest[kQueueSize].SubscriptionID, 67);
}

TEST_F(BusTest, PollTimesOutAndSeesClosedQueue) {
  Start(&clock_);
  auto sub = bus_->Subscribe(RecentClick);

  // Starts as a different error from the one expected, so the check for ErrTimeout shows that Poll
  // has written it.
  Result<Event> polled = ErrClosed;
  Signal polled_done;
  // Poll blocks until the fake clock moves, so it needs a thread of its own while this one
  // advances the clock.
  std::thread poller([&] {
    polled = sub->Poll(3s);
    polled_done.Set();
  });
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(3s);
  // Nothing guards `polled`, so it may be read only after the join.
  poller.join();
  ASSERT_FALSE(polled.ok());
  EXPECT_TRUE(Is(polled.error(), ErrTimeout));
  EXPECT_EQ(polled.error().message(), "timeout");

  bus_->Log(RecentClick, DataMap{{"item", "/p"}, {"userToken", "u"}, {"action", "view"}});
  auto r = sub->Poll(3s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Type, RecentClick);

  bus_->Unsubscribe(sub);
  bus_->Unsubscribe(sub);       // a second time only closes once
  auto closed = sub->Poll(1h);  // answers at once: no clock advance needed
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(Is(closed.error(), ErrClosed));
  EXPECT_EQ(closed.error().message(), "closed");

  // An unsubscribed subscription gets nothing more.
  auto other = bus_->Subscribe(RecentClick);
  bus_->Log(RecentClick);
  // Once `other` has the event, the bus has gone past it, and the closed queue of `sub` can be
  // checked for a late delivery.
  EXPECT_EQ(Take(*other, 1).size(), 1u);
  std::optional<Event> late;
  EXPECT_EQ(sub->C().TryRecv(&late), ChanStatus::kClosed);
}

TEST_F(BusTest, UnsubscribeKeepsTheOthersNumbering) {
  Start();
  auto a = bus_->Subscribe(DeviceDiscovered);
  auto b = bus_->Subscribe(DeviceDiscovered);
  auto c = bus_->Subscribe(DeviceDiscovered);
  bus_->Log(DeviceDiscovered);
  // Requests and events reach the bus on separate channels, so `a` may leave before or after the
  // first event is handled. `b` and `c` get both events either way.
  bus_->Unsubscribe(a);  // c moves into a's place with its own next id
  bus_->Log(DeviceDiscovered);
  auto got_b = Take(*b, 2);
  auto got_c = Take(*c, 2);
  ASSERT_EQ(got_b.size(), 2u);
  ASSERT_EQ(got_c.size(), 2u);
  EXPECT_EQ(got_c[1].SubscriptionID, 2);
  EXPECT_EQ(got_c[1].GlobalID, 2);
}

TEST_F(BusTest, StopClosesRemainingSubscriptions) {
  Start();
  auto sub = bus_->Subscribe(StateChanged);
  bus_->Stop();
  // Serve closes the queues on its way out, so the signal guarantees that Poll finds a closed
  // queue instead of waiting.
  ASSERT_TRUE(done_->WaitFor(10s));
  auto r = sub->Poll(10s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrClosed));
}

TEST_F(BusTest, ConcurrentPublishersGetDistinctOrderedIds) {
  Start();
  auto sub = bus_->Subscribe(FileChanged | StateChanged);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; t++) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        bus_->Log(t % 2 ? FileChanged : StateChanged,
                  DataMap{{"item", std::to_string(t) + "/" + std::to_string(i)}});
      }
    });
  }
  // A reader that falls behind by a full queue for 15 ms may lose events; what arrives
  // must still be numbered and ordered.
  std::vector<Event> got;
  // Ends on the last GlobalID, 8 * 40 = 320, not on a count, since events may be lost on the way.
  // Reading goes on while the publishers run, to keep the queue of 64 from filling up.
  while (got.empty() || got.back().GlobalID < kThreads * kEach) {
    auto r = sub->Poll(10s);
    if (!r.ok()) break;
    got.push_back(std::move(*r));
  }
  for (auto& p : publishers) p.join();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().GlobalID, kThreads * kEach);
  // -1 lets each publisher's event 0 pass the "greater than" check.
  std::vector<int> last(kThreads, -1);
  for (size_t i = 0; i < got.size(); i++) {
    if (i > 0) {
      EXPECT_GT(got[i].GlobalID, got[i - 1].GlobalID);
    }
    // A lost event uses up a number in both sequences, so they stay equal across gaps.
    EXPECT_EQ(got[i].SubscriptionID, got[i].GlobalID);  // it asked for every event
    // The text is "publisher/index": "3/17" gives t = 3 and n = 17.
    const std::string item = *got[i].Data->at("item");
    int t = std::stoi(item.substr(0, item.find('/')));
    int n = std::stoi(item.substr(item.find('/') + 1));
    EXPECT_GT(n, last[t]);  // each publisher's events in its own order
    last[t] = n;
  }
}

// The bus's debug line, on the process's default logger.
TEST_F(BusTest, DebugLineCarriesNoSecrets) {
  // Static because the handler is not removed from the process's logger and may be called after
  // this test has returned.
  static std::mutex mu;
  static std::vector<std::string> lines;
  logger::Default().AddHandler(logger::kDebug, [](logger::LogLevel l, const std::string& m) {
    std::lock_guard<std::mutex> lock(mu);
    if (l == logger::kDebug) lines.push_back(m);
  });
  // Switched on before Subscribe, whose line is one of those expected.
  logger::Default().SetDebug("events", true);
  Start();
  auto sub = bus_->Subscribe(StateChanged);
  bus_->Log(StateChanged, DataMap{{"item", "userlogin"}, {"sessionId", "s3cr3t-session"}});
  ASSERT_EQ(Take(*sub, 1).size(), 1u);
  bus_->Unsubscribe(sub);
  bus_->Stop();
  // After this the bus task writes no more lines, so `lines` is complete when it is checked.
  ASSERT_TRUE(done_->WaitFor(10s));
  logger::Default().SetDebug("events", false);

  std::lock_guard<std::mutex> lock(mu);
  std::string all;
  for (auto& l : lines) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("subscribe StateChanged 512\n"));
  EXPECT_THAT(all, HasSubstr("log 1 StateChanged map[item:userlogin sessionId:[redacted]]\n"));
  EXPECT_THAT(all, HasSubstr("unsubscribe\n"));
  EXPECT_THAT(all, Not(HasSubstr("s3cr3t")));
}

TEST(DefaultBus, DeliversAcrossTheProcess) {
  auto sub = Default().Subscribe(DeviceConnected);
  Default().Log(DeviceConnected);
  Default().Stop();  // no effect on the process-wide bus
  auto r = sub->Poll(5s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Type, DeviceConnected);
  // GlobalID is left out, as it counts whatever the whole process has logged on this bus.
  EXPECT_EQ(r->SubscriptionID, 1);
  Default().Unsubscribe(sub);
  EXPECT_FALSE(sub->Poll(5s).ok());
  // Names beginning with "events-", such as events-test-bus, are counted on both sides; what
  // remains is the single task of the default bus.
  EXPECT_EQ(CountTasks("events"), 1u + CountTasks("events-"));
}

}  // namespace
}  // namespace larimo::events
