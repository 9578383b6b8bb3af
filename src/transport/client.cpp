/*
 * Opens streams to one other device by reusing a stored live path, going through the relay, or
 * racing several kinds of path against each other. connectAllPeers gets a handshake from the
 * creator, starts connectAll if no race runs for that handshake, and waits for the first peer or
 * the race's end. connectAll starts the paths, selectAll collects their dialers, and storePeer
 * puts them into slots where tryAllPeers finds them. Slots, race signal and handshake times share
 * one lock, which these methods take themselves, so callers must not hold it. Dialers are closed,
 * and asked for streams, after it is released.
 */
#include "transport/client.h"

#include "api/errors.h"
#include "base/select.h"
#include "base/task.h"
#include "conn/listeners.h"
#include "lib/json/writer.h"
#include "transport/transport.h"

namespace larimo::transport {

const Error& ErrPeerNotFound = *new Error(NewError("peer not found"));
const Error& ErrAsyncMode = *new Error(NewError("async mode"));

namespace {

std::string NetInfoJSON(const message::NetInfo& n) {
  std::string out;
  json::Writer w(&out);
  n.WriteJSON(w);
  return out;
}

// The same network: equal, non-empty external addresses (IPv4 first, then IPv6).
bool SameNetwork(const message::NetInfo& local, const message::NetInfo& remote) {
  // Two empty addresses are equal but prove nothing, hence the test for empty. One matching family
  // is enough: different IPv4 addresses with the same IPv6 address still count as one network.
  if (!local.ExternalIpv4.empty() && local.ExternalIpv4 == remote.ExternalIpv4) return true;
  return !local.ExternalIpv6.empty() && local.ExternalIpv6 == remote.ExternalIpv6;
}

}  // namespace

// Setting dieCh wakes the callers waiting in connectAllPeers, which then ask for a new handshake.
// Only the first call succeeds, as Set reports whether it changed the signal.
Status handshaker::Close() {
  sync::WriteLock l(*mu);
  if (!dieCh->Set()) return conn::ErrAlreadyDie;
  return Ok();
}

transportClient::transportClient(std::weak_ptr<Transport> transport, std::string userToken,
                                 std::string toDeviceId, message::DeviceType toDeviceType,
                                 message::Message quickMsg)
    : transport_(std::move(transport)),
      userToken_(std::move(userToken)),
      toDeviceId_(std::move(toDeviceId)),
      toDeviceType_(toDeviceType),
      quickMsg_(std::move(quickMsg)) {
  // The creator runs the handshake in a task of its own; the task holds the client.
  shaker_ =
      std::make_unique<utils::Creator>(mu_, [this](std::shared_ptr<utils::CreatorOwner> owner) {
        // The client comes from the owner handed in by getShaker. Capturing a shared pointer in
        // the lambda instead would form a cycle, since the client owns the creator that stores the
        // lambda, and none can be made inside the constructor anyway.
        auto keep = std::static_pointer_cast<transportClient>(owner);
        return keep->handshake();
      });
}

// Only marks the client as closed; the stored dialers are left to closePeers.
Status transportClient::Close() {
  sync::WriteLock l(*mu_);
  if (!dieCh_->Set()) return conn::ErrAlreadyDie;
  return Ok();
}

// The slots are emptied in one step under the lock, so a concurrent tryAllPeers sees a dialer or
// an empty slot. Closing follows outside the lock, as it may take time.
void transportClient::closePeers() {
  std::array<PeerDialerPtr, kPeerSlots> peers;
  {
    sync::WriteLock l(*mu_);
    peers.swap(peers_);
  }
  for (auto& d : peers) {
    if (d) (void)d->Close();
  }
}

Result<net::ConnPtr> transportClient::OpenStream(const ContextPtr& ctx,
                                                 message::AccessType access) {
  // Without the relay flag a caller uses a stored peer or waits for a race; the relay is not
  // tried.
  if ((access & message::AccessTypeServerRelayFirst) == 0) {
    if (auto s = tryAllPeers(ctx, access); s.ok()) return s;
    return connectAllPeers(ctx, access, false);
  }
  if (auto s = tryAllPeers(ctx, access); s.ok()) return s;
  auto t = transport();
  if (!t) return api::ErrDie;
  LARIMO_ASSIGN_OR_RETURN(auto a, t->App());
  auto relay = a->P2POverTcpServer(userToken_, toDeviceId_, toDeviceType_, quickMsg_);
  // The low eight bits are the eight race channels. With all of them allowed, a failed relay falls
  // back to waiting for a race; with a narrower mask such as 0x0f the relay's error goes to the
  // caller.
  bool allKinds = (access & 0xff) == 0xff;
  if (!relay.ok()) {
    if (allKinds) return connectAllPeers(ctx, access, false);
    return relay.error();
  }
  if (allKinds) {
    // A race in the background fills the slots for later requests.
    Go("transport.connectAllPeers", [self = shared_from_this(), ctx, access] {
      (void)self->connectAllPeers(ctx, access, true);
    });
  }
  return relay;
}

Result<net::ConnPtr> transportClient::tryAllPeers(const ContextPtr&, message::AccessType access) {
  // Two channels can share a slot, so each slot is looked at once. With mask 0x0c, channels 2 and
  // 3 both map to slot 1, and the second is skipped. Lower channels come first, so inner TCP is
  // preferred to IPv4, then IPv6, UDP and the forwarder.
  std::array<bool, kPeerSlots> seen{};
  for (size_t i = 0; i < kRaceChannels; i++) {
    if ((access & (1 << i)) == 0) continue;
    int slot = kChannelSlot[i];
    if (seen[slot]) continue;
    seen[slot] = true;
    PeerDialerPtr d;
    {
      // The copy keeps the dialer alive after the lock is released, even if storePeer replaces it
      // in the meantime.
      sync::ReadLock l(*mu_);
      d = peers_[slot];
    }
    if (d && !d->IsClosed()) return d->OpenStream();
  }
  return ErrPeerNotFound;
}

Result<HandshakerPtr> transportClient::getShaker(int seconds) {
  // Passing this client as owner keeps it alive during the handshake. The cast is valid because
  // handshake is the creator's only source of objects and makes only handshakers.
  LARIMO_ASSIGN_OR_RETURN(auto obj, shaker_->Get(shared_from_this(), seconds));
  return std::static_pointer_cast<handshaker>(obj);
}

Result<net::ConnPtr> transportClient::connectAllPeers(const ContextPtr& ctx,
                                                      message::AccessType access, bool background) {
  auto t = transport();
  if (!t) return api::ErrDie;
  const TransportOptions& opts = t->Options();
  // Taken before the handshake, so time spent on it counts against the connect limit, and a
  // restart after a closed handshake gets no fresh one.
  MonoTime limit = std::chrono::steady_clock::now() + opts.connectAllTimeout;
  auto h = getShaker(opts.shakeWaitSeconds);
  if (!h.ok()) {
    TransportLog().Debugln("shaker failed, toDeviceId", toDeviceId_,
                           "toDeviceType=", message::String(toDeviceType_), "err=", h.error());
    return h.error();
  }
  HandshakerPtr shake = *h;
  for (;;) {
    std::shared_ptr<Signal> race;
    bool made = false;
    {
      // Test and creation share one write lock, so of several callers arriving together one starts
      // the race and the others join it. The signal is copied because connectAll clears the field
      // when the race ends, while waiters still need it.
      sync::WriteLock l(*mu_);
      if (!shake->connectAllCh) {
        shake->connectAllCh = std::make_shared<Signal>();
        made = true;
      }
      race = shake->connectAllCh;
    }
    if (made) {
      Go("transport.connectAll",
         [self = shared_from_this(), ctx, shake, access] { self->connectAll(ctx, shake, access); });
    }
    enum { kAgain, kDialer, kRaceEnded, kTimeout } what = kTimeout;
    PeerDialerPtr got;
    Select sel;
    // A closed handshake does not end the request: the loop fetches another one and joins or
    // starts its race.
    sel.On(*shake->dieCh, [&] { what = kAgain; });
    sel.Recv<PeerDialerPtr>(*shake->finishAny, [&](std::optional<PeerDialerPtr> d) {
      what = kDialer;
      if (d) got = *d;
    });
    sel.On(*race, [&] { what = kRaceEnded; });
    // The context may be null. Its end is reported as a timeout, just like the time limit.
    if (ctx) sel.On(ctx->Done(), [&] { what = kTimeout; });
    sel.Until(limit, [&] { what = kTimeout; });
    sel.Run();
    switch (what) {
      case kAgain: {
        auto again = getShaker(opts.shakeWaitSeconds);
        if (!again.ok()) return again.error();
        shake = *again;
        continue;
      }
      case kDialer: {
        if (background) return ErrAsyncMode;
        if (!got) return ErrPeerNotFound;
        auto s = got->OpenStream();
        // The next waiter may use the same peer.
        if (s.ok()) (void)shake->finishAny->TrySend(got);
        return s;
      }
      case kRaceEnded:
        if (background) return ErrAsyncMode;
        // finishAny holds one dialer, so another waiter may have taken it. The slots were filled
        // before the race signalled its end, so a peer stored by this race can still be found
        // there.
        return tryAllPeers(ctx, access);
      case kTimeout:
        return utils::ErrTimeout;
    }
  }
}

Result<std::shared_ptr<utils::CreatorObject>> transportClient::handshake() {
  auto t = transport();
  if (!t) return api::ErrDie;
  LARIMO_ASSIGN_OR_RETURN(auto a, t->App());
  // The record gets the client's own lock, so its flags and the peer slots are guarded together.
  auto h = std::make_shared<handshaker>(mu_);
  {
    // The times are set before the network calls, so the age tested in shakerReset counts from the
    // start of the handshake. The monotonic one serves that test, unaffected by clock changes; the
    // wall time is for LinkStatus.
    sync::WriteLock l(*mu_);
    lastShake_ = std::chrono::system_clock::now();
    lastShakeMono_ = std::chrono::steady_clock::now();
  }
  (void)a->GetLocalNetInfo(&h->localNetInfo);
  // Only this call decides whether the handshake succeeds. A failed lookup of the local
  // information is tolerated, since connectAll leaves out the paths whose local address is empty.
  Status st = t->getRemoteNetInfo(userToken_, toDeviceId_, toDeviceType_, &h->remoteNetInfo);
  TransportLog().Debugln("get net info local=", NetInfoJSON(h->localNetInfo),
                         "remote=", NetInfoJSON(h->remoteNetInfo));
  if (!st.ok()) return st.error();
  return std::shared_ptr<utils::CreatorObject>(h);
}

void transportClient::connectAll(const ContextPtr& ctx, const HandshakerPtr& h,
                                 message::AccessType access) {
  auto t = transport();
  std::array<std::shared_ptr<DialerChan>, kRaceChannels> chans;
  // Room for one dialer lets a path deliver while nobody is reading, for instance between the two
  // calls of selectAll.
  for (auto& c : chans) c = std::make_shared<DialerChan>(1);
  {
    sync::WriteLock l(*mu_);
    allFinished_ = false;
  }
  // Wakes all waiters, then clears the field so that the next request can start a new race on the
  // same handshake. Each way out of connectAll must call it, or waiters would sit until their
  // limit and later requests would join a dead race.
  auto finish = [&] {
    sync::WriteLock l(*mu_);
    if (h->connectAllCh) {
      h->connectAllCh->Set();
      h->connectAllCh = nullptr;
    }
  };
  if (!t) {
    finish();
    return;
  }
  MonoTime tcpEnd = std::chrono::steady_clock::now() + t->Options().raceForwarderWait;

  const message::NetInfo& local = h->localNetInfo;
  const message::NetInfo& remote = h->remoteNetInfo;
  bool same = SameNetwork(local, remote);
  std::array<bool, kRaceChannels> want{};
  // Inner TCP makes sense only within one network. For the other TCP paths the side being dialed
  // must have an external address and a port: the remote one for channels 2 and 4, the local one
  // for 3 and 5. IPv6 also needs an address on both sides.
  want[0] = same && (access & message::AccessTypeLocalToRemoteByInnerTcp);
  want[1] = same && (access & message::AccessTypeRemoteToLocalByInnerTcp);
  want[2] = !remote.ExternalIpv4.empty() && remote.ExternalIpv4Port > 0 &&
            (access & message::AccessTypeLocalToRemoteByIpv4);
  want[3] = !local.ExternalIpv4.empty() && local.ExternalIpv4Port > 0 &&
            (access & message::AccessTypeRemoteToLocalByIpv4);
  bool v6 = !local.ExternalIpv6.empty() && !remote.ExternalIpv6.empty();
  want[4] = v6 && remote.ExternalIpv6Port > 0 && (access & message::AccessTypeLocalToRemoteByIpv6);
  want[5] = v6 && local.ExternalIpv6Port > 0 && (access & message::AccessTypeRemoteToLocalByIpv6);
  want[6] = (access & message::AccessTypeP2PByUDP) != 0;

  auto self = shared_from_this();
  std::vector<int> open;
  bool anyTcp = false;
  auto start = [&](int i) {
    open.push_back(i);
    // The task holds the client, the handshake and its channel, so it may outlast the race.
    // Closing the channel after the path function returns is what lets selectAll finish, as its
    // last pass has no time limit.
    Go("transport.path", [fn = t->pathFor(i), ctx, self, h, ch = chans[i]] {
      fn(ctx, self, h, ch);
      ch->Close();
    });
  };
  // Channels 0 to 5 are TCP and 6 is UDP; channel 7, the forwarder, is left out here and started
  // below.
  for (int i = 0; i < 7; i++) {
    if (!want[i]) continue;
    if (i < 6) anyTcp = true;
    start(i);
  }

  SelectResult r;
  // The forwarder waits while the TCP paths have their time.
  if (anyTcp) r = selectAll(ctx, h, chans, open, tcpEnd);
  // With no TCP path, allDone is still false and the forwarder starts at once. Otherwise the first
  // wait covers the UDP path too, if started, so one that is still running also lets the forwarder
  // in.
  if (!r.allDone) {
    if (access & message::AccessTypeP2PByForwarder) start(7);
    r = selectAll(ctx, h, chans, open, MonoTime::max());
  }
  if (r.stored) {
    sync::WriteLock l(*mu_);
    allFinished_ = true;
  } else {
    shakerReset(std::nullopt);
  }
  // Comes last, after the slots and the handshake are settled, because waiters act on both as soon
  // as they wake.
  finish();
}

transportClient::SelectResult transportClient::selectAll(
    const ContextPtr&, const HandshakerPtr& h,
    const std::array<std::shared_ptr<DialerChan>, kRaceChannels>& chans, std::vector<int>& open,
    MonoTime stopAt) {
  SelectResult r;
  while (!open.empty()) {
    bool stopped = false;
    int fired = -1;
    PeerDialerPtr got;
    Select sel;
    for (int i : open) {
      // A channel fires with a dialer or, once closed and empty, with nothing. Index i is captured
      // by value, since the loop variable is gone when the handler runs.
      sel.Recv<PeerDialerPtr>(*chans[i], [&, i](std::optional<PeerDialerPtr> d) {
        fired = i;
        if (d) got = *d;
      });
    }
    sel.Until(stopAt, [&] { stopped = true; });
    sel.Run();
    if (stopped) return r;
    if (got) {
      // The path closes its channel right after: the next pass sees it end.
      r.stored = storePeer(kChannelSlot[fired], got, h) || r.stored;
      continue;
    }
    // An empty result means this path has ended, so it leaves the list. The caller's vector is
    // changed, so a second call waits only for the rest.
    std::erase(open, fired);
  }
  r.allDone = true;
  return r;
}

bool transportClient::storePeer(int slot, const PeerDialerPtr& d, const HandshakerPtr& h) {
  PeerDialerPtr prev;
  bool stored = false;
  {
    sync::WriteLock l(*mu_);
    // The first live dialer of a slot wins. If channels 2 and 3 both connect, the second finds
    // slot 1 taken and is closed below. A dead dialer is replaced and closed outside the lock.
    if (!peers_[slot] || peers_[slot]->IsClosed()) {
      prev = std::move(peers_[slot]);
      peers_[slot] = d;
      lastPeerStatus_[slot] = true;
      stored = true;
    }
  }
  if (prev) (void)prev->Close();
  if (!stored) {
    (void)d->Close();
    return false;
  }
  (void)h->finishAny->TrySend(d);
  // Slots 0 to 3 are the TCP and UDP paths; slot 4 belongs to the forwarder and is not reported as
  // a direct connection.
  if (slot <= 3) {
    if (auto t = transport()) {
      Status st = t->OnClientConnected(key());
      TransportLog().Debugln("client direct connected, err=", st.ok() ? Error() : st.error());
    }
  }
  return true;
}

std::vector<message::ForwarderInfo> transportClient::forwarders() {
  sync::ReadLock l(*mu_);
  return forwarders_;
}

void transportClient::setForwarders(std::vector<message::ForwarderInfo> list) {
  sync::WriteLock l(*mu_);
  forwarders_ = std::move(list);
  lastForwarder_ = std::chrono::system_clock::now();
}

PeerDialerPtr transportClient::peerAt(size_t slot) {
  sync::ReadLock l(*mu_);
  // A slot number of 5 or more gives null instead of reading past the array.
  return slot < kPeerSlots ? peers_[slot] : nullptr;
}

void transportClient::shakerReset(const std::optional<message::NetInfo>& local) {
  auto t = transport();
  Duration keep = t ? t->Options().shakeKeep : kShakeKeep;
  MonoTime now = std::chrono::steady_clock::now();
  sync::WriteLock l(*mu_);
  bool drop = false;
  // Without local information, or once the handshake is older than the keep time, nothing is
  // compared and it is dropped. Otherwise a changed external or local IPv4 address drops it. If
  // the creator holds no record, there is nothing to drop.
  if (!local || lastShakeMono_ < now - keep) {
    drop = true;
  } else if (auto obj = shaker_->GetWithoutLock()) {
    auto h = std::static_pointer_cast<handshaker>(obj);
    drop = h->localNetInfo.ExternalIpv4 != local->ExternalIpv4 ||
           h->localNetInfo.LocalIpv4 != local->LocalIpv4;
  }
  // The record is forgotten, not closed: whoever waits on it keeps its own limits.
  if (drop) (void)shaker_->Reset();
}

message::TransportClientInfo transportClient::LinkStatus() {
  message::TransportClientInfo info;
  info.ToDeviceId = toDeviceId_;
  // ShakeInfo stays unset without a live handshake. The network information is fixed once made and
  // is copied without the lock; the status flags change during a race and need it.
  if (auto [obj, live] = shaker_->Try(); live) {
    auto h = std::static_pointer_cast<handshaker>(obj);
    message::TransportShakeInfo s;
    s.LocalNet = h->localNetInfo;
    s.RemoteNet = h->remoteNetInfo;
    sync::ReadLock l(*mu_);
    s.LocalNetStatus = h->localNetStatus.Info();
    s.RemoteNetStatus = h->remoteNetStatus.Info();
    info.ShakeInfo = std::move(s);
  }
  std::array<PeerDialerPtr, kPeerSlots> peers;
  {
    sync::ReadLock l(*mu_);
    peers = peers_;
    info.LastPeerStatus = lastPeerStatus_;
    info.AllFinished = allFinished_;
    info.LastShakeTimeTick = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(lastShake_.time_since_epoch()).count());
    for (const auto& f : forwarders_) info.Forwarders.push_back({f.ServerAddr});
  }
  // Info asks the dialer's session, outside the lock.
  for (size_t slot = 0; slot < kPeerSlots; slot++) {
    if (!peers[slot]) continue;
    message::TransportPeerInfo p = peers[slot]->Info();
    // The slot number tells the reader which kind of path this is, since empty slots are left out
    // and the position in the list does not show it.
    p.PeerType = static_cast<int32_t>(slot);
    info.Peers.push_back(std::move(p));
  }
  return info;
}

}  // namespace larimo::transport
