/*
 * Keeps port mappings alive on the NAT devices that discovery providers find. Serve waits on one
 * timer; when it fires, process sorts the mappings into due and not due, sets the timer again,
 * runs discovery if something is due and passes both groups to updateMapping. That drops, renews
 * or acquires external addresses and then tells the subscribers. The service lock guards the
 * mapping list, and each mapping's own lock guards its addresses, expiry and subscribers. process
 * and updateMapping hold neither lock while they wait for discovery or a device.
 */
#include "lib/nat/nat.h"

#include <fmt/core.h>

#include <mutex>
#include <random>

#include "base/select.h"
#include "base/task.h"
#include "lib/logger/logger.h"

namespace larimo::nat {

namespace {

const logger::Logger& Log() {
  static const logger::Logger l = logger::Facility("nat", "NAT discovery and port mapping");
  return l;
}

struct Registry {
  std::mutex mu;
  std::vector<DiscoverFunc> providers;
};
// Built at first use, so RegisterProvider works even when it is called while other static objects
// are being set up.
Registry& Providers() {
  static Registry r;
  return r;
}

// A fixed hash, unlike std::hash, whose results may differ between libraries. PortSeed needs the
// same value on every run.
uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

bool Unspecified(const std::string& ip) { return ip.empty() || ip == "0.0.0.0" || ip == "::"; }

std::string Describe(const std::vector<Address>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a.String();
  return "[" + s + "]";
}

}  // namespace

void RegisterProvider(DiscoverFunc f) {
  std::lock_guard lock(Providers().mu);
  Providers().providers.push_back(std::move(f));
}

std::string Address::String() const {
  // An empty IP prints as 0.0.0.0. A colon marks IPv6, which needs brackets to keep the port
  // apart: "::" with port 80 gives [::]:80.
  const std::string ip = IP.empty() ? "0.0.0.0" : IP;
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, Port);
  return fmt::format("{}:{}", ip, Port);
}

Mapping::Mapping(protocol::Protocol protocol, nat::Address address)
    : protocol_(std::move(protocol)), address_(std::move(address)) {}

std::vector<nat::Address> Mapping::ExternalAddresses() const {
  sync::ReadLock lock(*mut_);
  std::vector<nat::Address> out;
  for (const auto& [id, a] : extAddresses_) out.push_back(a);
  return out;
}

void Mapping::OnChanged(MappingChangeSubscriber s) {
  // A new subscriber hears of later changes only; addresses already present are not reported to
  // it.
  sync::WriteLock lock(*mut_);
  subscribers_.push_back(std::move(s));
}

std::string Mapping::String() const { return protocol_ + " " + address_.String(); }

MonoTime Mapping::Expires() const {
  sync::ReadLock lock(*mut_);
  return expires_;
}

// Logs only a new or different address and does not notify. updateMapping collects the changes and
// reports them together.
void Mapping::setAddress(const std::string& id, const nat::Address& a) {
  sync::WriteLock lock(*mut_);
  auto it = extAddresses_.find(id);
  if (it == extAddresses_.end() || !it->second.Equal(a)) {
    logger::Default().Infoln("New NAT port mapping: external", protocol_, "address", a.String(),
                             "to local address", address_.String());
  }
  extAddresses_[id] = a;
}

void Mapping::removeAddress(const std::string& id) {
  sync::WriteLock lock(*mut_);
  auto it = extAddresses_.find(id);
  if (it == extAddresses_.end()) return;
  Log().Infof("Removing NAT port mapping: external {} address {}, NAT {} is no longer available.",
              protocol_, it->second.String(), id);
  extAddresses_.erase(it);
}

void Mapping::clearAddresses() {
  std::vector<nat::Address> removed;
  {
    sync::WriteLock lock(*mut_);
    for (const auto& [id, a] : extAddresses_) {
      Log().Debugf("Clearing mapping {}: ID: {} Address: {}", String(), id, a.String());
      removed.push_back(a);
    }
    extAddresses_.clear();
    // The zero time lies before any current time, so the mapping counts as due in the next pass
    // that includes it.
    expires_ = MonoTime{};
  }
  // Called after the write lock is released, because notify takes the same lock for reading.
  if (!removed.empty()) notify({}, removed);
}

void Mapping::notify(const std::vector<nat::Address>& added,
                     const std::vector<nat::Address>& removed) {
  // Subscribers run with this lock held, so they must not call anything that needs the write lock,
  // such as OnChanged.
  sync::ReadLock lock(*mut_);
  // Works only while a shared_ptr owns the mapping, which is why NewMapping uses make_shared.
  auto self = shared_from_this();
  for (const auto& s : subscribers_) s(self, added, removed);
}

// Rules a device out only when both addresses are known and differ. An unspecified or absent
// address on either side counts as a match.
bool Mapping::validGateway(const std::optional<std::string>& ip) const {
  if (Unspecified(address_.IP) || !ip || Unspecified(*ip)) return true;
  return *ip == address_.IP;
}

Service::Service(protocol::DeviceID id, Timing timing,
                 std::optional<std::vector<DiscoverFunc>> providers)
    : id_(std::move(id)), timing_(timing), providers_(std::move(providers)) {}

MappingPtr Service::NewMapping(const protocol::Protocol& protocol, const std::string& ip,
                               int port) {
  auto m = std::make_shared<Mapping>(protocol, nat::Address{ip, port});
  sync::WriteLock lock(*mut_);
  mappings_.push_back(m);
  // Each new mapping sets the delay anew, so several added in quick succession can share one pass.
  timer_.Reset(timing_.firstPassDelay);
  return m;
}

void Service::RemoveMapping(const MappingPtr& m) {
  sync::WriteLock lock(*mut_);
  for (size_t i = 0; i < mappings_.size(); i++) {
    if (mappings_[i] != m) continue;
    m->clearAddresses();
    // Fills the gap with the last entry, so the list does not keep its order. The return must
    // follow, since the size has changed under the loop.
    mappings_[i] = mappings_.back();
    mappings_.pop_back();
    return;
  }
}

void Service::Serve() {
  {
    sync::WriteLock lock(*mut_);
    timer_.Drain();
    // A zero delay starts the first pass at once instead of after firstPassDelay.
    timer_.Reset(Duration{});
  }
  bool announced = false;
  while (!stop_.IsSet()) {
    bool fired = false;
    Select()
        .Recv<MonoTime>(timer_.C(), [&](std::optional<MonoTime>) { fired = true; })
        .On(stop_, [] {})
        .Run();
    // The stop signal won the wait, so no further pass is made.
    if (!fired) break;
    size_t found = 0;
    // Passes with nothing due return false and are not announced. The first real pass is, even
    // with no device: 0 gives "Detected 0 NAT devices", 1 gives "Detected 1 NAT device".
    if (process(&found) && !announced) {
      announced = true;
      logger::Default().Infoln("Detected", found, found == 1 ? "NAT device" : "NAT devices");
    }
  }
  timer_.Stop();
  sync::ReadLock lock(*mut_);
  // Tells subscribers that the addresses are gone. Only the local record is cleared; no request
  // goes to a device.
  for (const auto& m : mappings_) m->clearAddresses();
}

void Service::Stop() {
  sync::ReadLock lock(*mut_);
  stop_.Set();
}

bool Service::process(size_t* found) {
  std::vector<MappingPtr> due, notDue;
  {
    sync::ReadLock lock(*mut_);
    const MonoTime now = std::chrono::steady_clock::now();
    // Starts at the full renewal time and shrinks to the nearest expiry among mappings not yet
    // due. With a renewal of 30 minutes and a mapping that has 10 left, the next pass comes in 10.
    Duration wait = timing_.renewal;
    for (const auto& m : mappings_) {
      const MonoTime e = m->Expires();
      if (e < now) {
        due.push_back(m);
      } else {
        notDue.push_back(m);
        wait = std::min<Duration>(wait, e - now);
      }
    }
    // Set before discovery, so a NewMapping call during a slow discovery can still bring the next
    // pass forward. Set afterwards, it would overwrite that shorter delay.
    timer_.Reset(wait);
  }
  if (due.empty()) return false;
  const auto nats = discoverAll(timing_.renewal, timing_.discoveryTimeout);
  for (const auto& m : due) updateMapping(m, nats, true);
  for (const auto& m : notDue) updateMapping(m, nats, false);
  *found = nats.size();
  return true;
}

std::map<std::string, DevicePtr> Service::discoverAll(Duration renewal, Duration timeout) {
  std::vector<DiscoverFunc> providers;
  // A list given to the constructor replaces the registered providers, even when it is empty.
  if (providers_) {
    providers = *providers_;
  } else {
    std::lock_guard lock(Providers().mu);
    providers = Providers().providers;
  }
  // Each provider hands its routers to one collector, in the order they arrive.
  auto found = std::make_shared<Chan<DevicePtr>>(0);
  auto wg = std::make_shared<WaitGroup>();
  for (const auto& f : providers) {
    // Counted before the task starts; otherwise the waiting task could see zero and close the
    // channel too early.
    wg->Add();
    Go("nat-discover", [f, renewal, timeout, found, wg] {
      for (auto& d : f(renewal, timeout)) {
        if (d) (void)found->Send(std::move(d));
      }
      wg->Done();
    });
  }
  // Waiting needs its own task: the channel has no buffer, so providers can finish sending only
  // while this function receives below.
  Go("nat-discover-wait", [found, wg] {
    wg->Wait();
    found->Close();
  });
  // Keyed by device ID, so when two providers report the same device the later arrival stays.
  std::map<std::string, DevicePtr> out;
  while (auto d = found->Recv()) out[(*d)->ID()] = *d;
  return out;
}

void Service::updateMapping(const MappingPtr& m, const std::map<std::string, DevicePtr>& nats,
                            bool renew) {
  {
    sync::WriteLock lock(*m->mut_);
    m->expires_ = std::chrono::steady_clock::now() + timing_.renewal;
  }
  std::vector<nat::Address> added, removed;
  std::map<std::string, nat::Address> existing;
  {
    sync::ReadLock lock(*m->mut_);
    // A copy, because the loop below calls removeAddress and setAddress, which take the lock and
    // change the map.
    existing = m->extAddresses_;
  }
  for (const auto& [id, addr] : existing) {
    auto it = nats.find(id);
    if (it == nats.end()) {
      m->removeAddress(id);
      removed.push_back(addr);
      continue;
    }
    // For a mapping not yet due it is enough that the device is still there.
    if (!renew) continue;
    auto& dev = *it->second;
    const auto local = dev.GetLocalIPAddress();
    if (!m->validGateway(local)) {
      Log().Debugf("Skipping {} for {} because of IP mismatch. {} != {}", id, m->String(),
                   m->address_.IP, local.value_or(""));
      continue;
    }
    Log().Debugf("Renewing {} -> {} mapping on {}", m->String(), addr.String(), id);
    // Asks for the present external port first, so the outside address changes only if the device
    // refuses it.
    auto got = tryNATDevice(dev, m->address_.Port, addr.Port, timing_.lease);
    if (!got.ok()) {
      Log().Debugf("Failed to renew {} -> {} mapping on {}", m->String(), addr.String(), id);
      m->removeAddress(id);
      removed.push_back(addr);
      continue;
    }
    Log().Debugf("Renewed {} -> {} mapping on {}", m->String(), addr.String(), id);
    // A changed address is reported as one removal and one addition; an unchanged one causes no
    // notice.
    if (!got->Equal(addr)) {
      m->setAddress(id, *got);
      removed.push_back(addr);
      added.push_back(*got);
    }
  }
  for (const auto& [id, dev] : nats) {
    // Uses the copy taken before the renewals, so a device whose renewal has just failed is not
    // tried again in this pass.
    if (existing.count(id) > 0) continue;
    const auto local = dev->GetLocalIPAddress();
    if (!m->validGateway(local)) {
      Log().Debugf("Skipping {} for {} because of IP mismatch. {} != {}", id, m->String(),
                   m->address_.IP, local.value_or(""));
      continue;
    }
    Log().Debugf("Acquiring {} mapping on {}", m->String(), id);
    // Port 0 means there is no earlier port to keep, so the attempts begin with the seeded random
    // ones.
    auto got = tryNATDevice(*dev, m->address_.Port, 0, timing_.lease);
    if (!got.ok()) {
      Log().Debugf("Failed to acquire {} mapping on {}", m->String(), id);
      continue;
    }
    Log().Debugf("Acquired {} -> {} mapping on {}", m->String(), got->String(), id);
    m->setAddress(id, *got);
    added.push_back(*got);
  }
  if (!added.empty() || !removed.empty()) {
    Log().Debugf("Mapping {} changed: added {} removed {}", m->String(), Describe(added),
                 Describe(removed));
    m->notify(added, removed);
  }
}

// The same device, internal port and router give the same seed, so after a restart the same
// external ports are tried in the same order. The unsigned sum may wrap without harm.
uint64_t Service::PortSeed(int internalPort, const std::string& deviceID) const {
  return id_.Short() + static_cast<uint64_t>(internalPort) + Fnv1a64(deviceID);
}

Result<nat::Address> Service::tryNATDevice(protocol::Device& dev, int internalPort,
                                           int externalPort, Duration lease) {
  const std::string devID = dev.ID();
  std::mt19937_64 rnd(PortSeed(internalPort, devID));
  Result<int> port = NewError("no port tried");
  bool mapped = false;
  if (externalPort != 0) {
    port = dev.AddPortMapping(protocol::kTCP, internalPort, externalPort,
                              fmt::format("quarnex-{}", externalPort), lease);
    if (port.ok()) {
      mapped = true;
    } else {
      Log().Debugln("Error extending lease on", devID, port.error().message());
    }
  }
  for (int i = 0; !mapped && i < kRandomPortTries; i++) {
    // Gives kMinRandomPort up to kMinRandomPort + kRandomPortSpan - 1. The same port can be drawn
    // twice.
    const int p = kMinRandomPort + static_cast<int>(rnd() % kRandomPortSpan);
    port = dev.AddPortMapping(protocol::kTCP, internalPort, p, fmt::format("quarnex-{}", p), lease);
    if (port.ok()) {
      mapped = true;
    } else {
      Log().Debugln("Error getting new lease on", devID, port.error().message());
    }
  }
  // Returns the error of the last attempt; earlier ones appear only in the debug log.
  if (!mapped) return port.error();
  auto ip = dev.GetExternalIPAddress();
  if (!ip.ok()) {
    Log().Debugln("Error getting external ip on", devID, ip.error().message());
    // The port is mapped even though the outer address is unknown, so the result is kept with an
    // empty IP, which String prints as 0.0.0.0.
    return nat::Address{"", *port};
  }
  return nat::Address{*ip, *port};
}

}  // namespace larimo::nat
