/*
 * Builds the transport, puts its handlers on the application's routers and runs the task that
 * pairs dialled-back connections with the waits for them. A wait enters through connItemRegist and
 * blocks in connItemWait; an arrived connection enters through connItemNotify. Both pass through
 * queues to one bus task, which alone touches the table of waits, so the table needs no lock. The
 * bus answers through the item's own queue, with a connection or with a bare close when the wait
 * ends without one. The stop signal, set by the destructor, ends the bus and the blocked calls.
 */
#include "transport/transport.h"

#include "api/errors.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "conn/listeners.h"
#include "transport/client.h"
#include "transport/forwarder_path.h"
#include "transport/udp_path.h"
#include "utils/creator.h"

namespace larimo::transport {

const char kStreamForwarder[] = "STREAMFORWARDER";

const logger::Logger& TransportLog() {
  static const logger::Logger l = logger::Facility("transport", "transport logging");
  return l;
}

namespace {

// The bus task: runs until the stop signal. Holds the bus's parts, not the transport.
void connBus(std::shared_ptr<Transport::connBusTable> table,
             std::shared_ptr<Chan<ConnItemPtr>> regist, std::shared_ptr<Chan<ConnItemObj>> notify,
             std::shared_ptr<Signal> die, Duration tick, Duration expiry) {
  Ticker ticker(tick);
  // connBusOnce fails only when the stop signal is set, so this loop runs as long as the
  // transport.
  while (connBusOnce(*table, *regist, *notify, *die, ticker.C(), expiry).ok()) {
  }
  ticker.Stop();
  // Nothing waits any longer: end the waits and close what is still queued.
  for (auto& [id, item] : table->items) item->conn->Close();
  // Each item's `el` points into the expiry list, so both containers are emptied together.
  table->items.clear();
  table->expiry.clear();
  std::optional<ConnItemObj> left;
  while (notify->TryRecv(&left) == ChanStatus::kOk) {
    if (left->conn) (void)left->conn->Close();
  }
  std::optional<ConnItemPtr> waiting;
  while (regist->TryRecv(&waiting) == ChanStatus::kOk) (*waiting)->conn->Close();
}

// Erases from the expiry list first, because the list position is stored in the item that `it`
// leads to, and the map erase makes `it` invalid. `it` must not be the end iterator.
void forget(Transport::connBusTable& table, std::map<std::string, ConnItemPtr>::iterator it) {
  table.expiry.erase(it->second->el);
  table.items.erase(it);
}

}  // namespace

namespace {

// The time is taken from the steady clock here, in the one task that appends to the list. That
// keeps the list sorted oldest first, so the expiry check can stop at the first item that is young
// enough.
void takeRegistration(Transport::connBusTable& table, const ConnItemPtr& item) {
  // A second wait under a known id is turned away at once; the first keeps its place and its time.
  if (table.items.count(item->id) != 0) {
    item->conn->Close();  // its waiter fails with "timeout"
    return;
  }
  item->lastTime = std::chrono::steady_clock::now();
  item->el = table.expiry.insert(table.expiry.end(), item);
  table.items.emplace(item->id, item);
}

}  // namespace

Status connBusOnce(Transport::connBusTable& table, Chan<ConnItemPtr>& regist,
                   Chan<ConnItemObj>& notify, const Signal& die, Chan<MonoTime>& tick,
                   Duration expiry) {
  Status result = Ok();
  // One ready branch runs per call, and only the stop branch sets an error.
  Select()
      .On(die, [&] { result = conn::ErrAlreadyDie; })
      .Recv<MonoTime>(tick,
                      [&](std::optional<MonoTime>) {
                        // The tick's own time is ignored and the clock is read anew. With the
                        // default 5 s tick and 10 s expiry, an item taken at 1 s survives the tick
                        // at 10 s (cutoff 0 s) and ends at the tick at 15 s (cutoff 5 s), so a
                        // wait lasts from 10 to about 15 s.
                        MonoTime cutoff = std::chrono::steady_clock::now() - expiry;
                        while (!table.expiry.empty() && table.expiry.front()->lastTime < cutoff) {
                          // The local pointer keeps the item alive past pop_front, since its id
                          // and queue are still needed.
                          ConnItemPtr item = table.expiry.front();
                          table.expiry.pop_front();
                          table.items.erase(item->id);
                          item->conn->Close();
                        }
                      })
      .Recv<ConnItemPtr>(regist,
                         [&](std::optional<ConnItemPtr> got) {
                           if (got) takeRegistration(table, *got);
                         })
      .Recv<ConnItemObj>(notify,
                         [&](std::optional<ConnItemObj> got) {
                           if (!got) return;
                           // A wait handed over before this connection counts, even when
                           // both were queued at once.
                           std::optional<ConnItemPtr> queued;
                           while (regist.TryRecv(&queued) == ChanStatus::kOk) {
                             takeRegistration(table, *queued);
                           }
                           auto it = table.items.find(got->id);
                           // The wait has expired, was already served or never existed. Nobody
                           // would take this connection, so it is closed here.
                           if (it == table.items.end()) {
                             TransportLog().Debugln("connBus: no wait for id=", got->id);
                             (void)got->conn->Close();
                             return;
                           }
                           // Copied before forget, which drops both of the table's references.
                           // Removing the entry makes a wait single-use: a second connection with
                           // the same id finds no entry and is closed.
                           ConnItemPtr item = it->second;
                           forget(table, it);
                           // The item's queue has its one slot free: this never waits.
                           if (item->conn->TrySend(got->conn) != ChanStatus::kOk) {
                             (void)got->conn->Close();
                           }
                           // Comes after the send, so the connection is already queued when the
                           // close ends the wait.
                           item->conn->Close();
                         })
      .Run();
  return result;
}

// The bus task does not own the transport and the route handlers hold it weakly, so neither keeps
// this from running. `dieCh` is null in a transport that NewTransport did not make.
Transport::~Transport() {
  if (dieCh) dieCh->Set();
  // The links' sessions run tasks of their own, which hold them: end them with the transport.
  for (auto& [key, c] : clients) c->closePeers();
}

// The lock gives a strong reference, so the application object stays alive while the caller keeps
// the result.
Result<std::shared_ptr<TransportApp>> Transport::App() const {
  auto a = app.lock();
  if (!a) return api::ErrDie;
  return a;
}

// Success means only that the item is queued. A duplicate id is noticed later by the bus and
// reaches the caller as a timeout from connItemWait.
Status Transport::connItemRegist(const ConnItemPtr& item) {
  if (!SendOrDone(*connBusRegist, item, *dieCh)) return conn::ErrAlreadyDie;
  return Ok();
}

Status Transport::connItemNotify(ConnItemObj obj) {
  // A reference of its own, so the connection can still be closed when the bus no longer takes it.
  net::ConnPtr c = obj.conn;
  if (!SendOrDone(*connBusNotify, obj, *dieCh)) {
    if (c) (void)c->Close();
    return conn::ErrAlreadyDie;
  }
  return Ok();
}

Result<net::ConnPtr> Transport::connItemWait(const ConnItemPtr& item) {
  // The preset answer, kept when the bus closes the queue without a connection. There is no timer
  // here: the limit is the bus's expiry, so an item that was not registered first waits until the
  // transport stops.
  Result<net::ConnPtr> out = utils::ErrTimeout;
  Select()
      .Recv<net::ConnPtr>(*item->conn,
                          [&](std::optional<net::ConnPtr> c) {
                            if (c && *c) out = *c;
                          })
      .On(*dieCh, [&] { out = api::ErrDie; })
      .Run();
  return out;
}

message::Message Transport::newMessage(std::string_view path, std::string_view fromUser) const {
  message::Message m;
  if (auto a = app.lock()) m.Version = a->GetVersion();
  m.RequestId = message::ProcessRequestId();
  m.Path = std::string(path);
  m.Action = "POST";
  m.FromUser = std::string(fromUser);
  return m;
}

std::shared_ptr<Transport> NewTransport(std::shared_ptr<TransportApp> app, TransportOptions opts) {
  auto t = std::make_shared<Transport>();
  t->mu = sync::NewRWMutex();
  t->app = app;
  t->connBusMap = std::make_shared<Transport::connBusTable>();
  // The queues exist before the routes do, so a handler called early finds them. Up to 8 entries
  // each can wait there for the bus task to start.
  t->connBusRegist = std::make_shared<Chan<ConnItemPtr>>(8);
  t->connBusNotify = std::make_shared<Chan<ConnItemObj>>(8);
  t->dieCh = std::make_shared<Signal>();
  t->opts_ = opts;
  // Must follow make_shared: registerRoutes calls weak_from_this, which is empty until a shared
  // pointer owns the object. With a null `app` no routes are registered, but the bus still runs.
  if (app) t->registerRoutes(*app);
  Go("transport.connBus",
     [table = t->connBusMap, regist = t->connBusRegist, notify = t->connBusNotify, die = t->dieCh,
      opts] { connBus(table, regist, notify, die, opts.connBusTick, opts.connBusExpiry); });
  return t;
}

void Transport::registerRoutes(TransportApp& a) {
  // The routers store the handlers, so a strong pointer in them would keep the transport alive as
  // long as the routers.
  std::weak_ptr<Transport> weak = weak_from_this();
  // Each handler takes over the connection it is given, also when the transport is gone.
  auto mux = [weak](Status (Transport::*fn)(const ContextPtr&, const message::Message&,
                                            const net::ConnPtr&, const msgrouter::Params&)) {
    return [weak, fn](const ContextPtr& ctx, const message::Message& msg, const net::ConnPtr& c,
                      const msgrouter::Params& ps) -> Status {
      // Held through the call, so the transport cannot be destroyed under a running handler.
      auto self = weak.lock();
      if (!self) {
        (void)c->Close();
        return api::ErrDie;
      }
      return ((*self).*fn)(ctx, msg, c, ps);
    };
  };
  auto local = [weak](Status (Transport::*fn)(const ContextPtr&, const message::Message&,
                                              conn::MessageHeaderReader&,
                                              const msgrouter::Params&)) {
    return [weak, fn](const ContextPtr& ctx, const message::Message& msg,
                      conn::MessageHeaderReader& r, const msgrouter::Params& ps) -> Status {
      auto self = weak.lock();
      if (!self) {
        (void)r.OrigConn()->Close();
        return api::ErrDie;
      }
      return ((*self).*fn)(ctx, msg, r, ps);
    };
  };
  auto p2p = a.GetP2PRouter();
  auto msg = a.GetMsgRouter();
  auto sys = a.GetSystemRouter();
  p2p->Handle("POST", "/transport/echo", mux(&Transport::echoStream));
  p2p->Handle("POST", kSwapClientPath, mux(&Transport::swapClient));
  p2p->Handle("POST", "/transport/nat_reverse", mux(&Transport::natReverseP2P));
  // The same path can stand on several routers with different handlers:
  // "/transport/plexon_reverse" leads to plexonReverseLocal here and to plexonReverseSystem on the
  // system router. The router that gets the message decides.
  msg->Handle("POST", "/transport/echo", local(&Transport::echoLocal));
  msg->Handle("POST", "/transport/plexon_directly", local(&Transport::plexonDirectly));
  msg->Handle("POST", "/transport/plexon_reverse", local(&Transport::plexonReverseLocal));
  msg->Handle("POST", "/transport/nat_directly", local(&Transport::natDirectly));
  msg->Handle("POST", "/transport/nat_reverse", local(&Transport::natReverseLocal));
  sys->Handle("POST", "/transport/netinfo", mux(&Transport::processNetInfo));
  sys->Handle("POST", "/transport/pingTo", mux(&Transport::pingTo));
  sys->Handle("POST", "/transport/plexon_reverse", mux(&Transport::plexonReverseSystem));
  sys->Handle("POST", kUdpConnectPath,
              [weak](const ContextPtr& ctx, const message::Message& m, const net::ConnPtr& c,
                     const msgrouter::Params& ps) -> Status {
                auto self = weak.lock();
                if (!self) {
                  (void)c->Close();
                  return api::ErrDie;
                }
                // Taken before the transport is let go. This local also keeps the application
                // object alive while HandleUdpConnect works with a plain reference to it.
                auto app = self->App();
                self.reset();  // the handler lives as long as the path
                if (!app.ok()) {
                  (void)c->Close();
                  return app.error();
                }
                return HandleUdpConnect(**app, ctx, m, c, ps);
              });
  sys->Handle("POST", "/transport/quick_connect", mux(&Transport::quickConnect));
  sys->Handle("POST", kForwardToPath, mux(&Transport::forwardTo));
}

}  // namespace larimo::transport
