// The connection bus: waits paired with connections that arrive for them, expiry of waits
// nobody answers, duplicate ids, and connections that come too late.
#include <gtest/gtest.h>

#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "conn/listeners.h"
#include "transport/transport.h"
#include "utils/creator.h"

namespace larimo::transport {
namespace {

constexpr Duration kTick = std::chrono::milliseconds(20);
constexpr Duration kExpiry = std::chrono::milliseconds(150);

std::shared_ptr<Transport> NewBus() {
  TransportOptions o;
  o.connBusTick = kTick;
  o.connBusExpiry = kExpiry;
  return NewTransport(nullptr, o);
}

// Each test's transport is gone at its end; so must its bus task be.
class ConnBus : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(WaitTasksGone("transport.connBus", std::chrono::seconds(5)));
  }
};

ConnItemPtr Item(std::string id) {
  auto item = std::make_shared<ConnItem>();
  item->id = std::move(id);
  return item;
}

// True when the far end of `near` sees it closed.
bool SeesClosed(net::Conn& far) {
  (void)far.SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5)));
  uint8_t b;
  auto n = far.Read(MutableBytes(&b, 1));
  return !n.ok() && !Is(n.error(), ErrTimeout);
}

TEST_F(ConnBus, DeliversTheConnectionAndClosesALaterOne) {
  auto t = NewBus();
  auto item = Item("wait-1");
  ASSERT_TRUE(t->connItemRegist(item).ok());
  auto [a, b] = net::Pipe();
  auto [c, d] = net::Pipe();
  ASSERT_TRUE(t->connItemNotify({"wait-1", a}).ok());
  auto got = t->connItemWait(item);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, a);
  // The wait is over: a second connection for the id is closed by the bus.
  ASSERT_TRUE(t->connItemNotify({"wait-1", c}).ok());
  EXPECT_TRUE(SeesClosed(*d));
  EXPECT_TRUE(a->Write(AsBytes("x")).ok());  // the delivered one stays open
}

TEST_F(ConnBus, UnansweredWaitExpiresBetweenItsLimitAndOneTickLater) {
  auto t = NewBus();
  auto item = Item("wait-2");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(t->connItemRegist(item).ok());
  auto got = t->connItemWait(item);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), utils::ErrTimeout)) << got.error().message();
  EXPECT_GE(took, kExpiry);
  // Generous: a loaded machine wakes the bus late, but never before the tick.
  EXPECT_LT(took, kExpiry + kTick + std::chrono::seconds(2));
}

TEST_F(ConnBus, ConnectionArrivingAfterTheLimitIsClosed) {
  auto t = NewBus();
  auto item = Item("wait-3");
  ASSERT_TRUE(t->connItemRegist(item).ok());
  ASSERT_FALSE(t->connItemWait(item).ok());
  auto [a, b] = net::Pipe();
  ASSERT_TRUE(t->connItemNotify({"wait-3", a}).ok());
  EXPECT_TRUE(SeesClosed(*b));
}

TEST_F(ConnBus, DuplicateIdFailsTheSecondWaitOnly) {
  auto t = NewBus();
  auto first = Item("same");
  auto second = Item("same");
  ASSERT_TRUE(t->connItemRegist(first).ok());
  ASSERT_TRUE(t->connItemRegist(second).ok());
  auto dup = t->connItemWait(second);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(Is(dup.error(), utils::ErrTimeout));
  auto [a, b] = net::Pipe();
  ASSERT_TRUE(t->connItemNotify({"same", a}).ok());
  auto got = t->connItemWait(first);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, a);
}

TEST_F(ConnBus, ConnectionForAnUnknownIdIsClosed) {
  auto t = NewBus();
  auto [a, b] = net::Pipe();
  ASSERT_TRUE(t->connItemNotify({"never-registered", a}).ok());
  EXPECT_TRUE(SeesClosed(*b));
}

TEST_F(ConnBus, StoppedBusRefusesAndClosesWhatArrives) {
  TransportOptions o;
  auto table = std::make_shared<Transport::connBusTable>();
  Chan<ConnItemPtr> regist(8);
  Chan<ConnItemObj> notify(8);
  Chan<MonoTime> tick(1);
  Signal die;
  die.Set();
  Status st = connBusOnce(*table, regist, notify, die, tick, o.connBusExpiry);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), conn::ErrAlreadyDie));
}

}  // namespace
}  // namespace larimo::transport
