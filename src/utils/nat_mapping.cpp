/*
 * Keeps one record per protocol, IP and port, pairing a mapping of the port-mapping service with
 * the caller's current subscriber. Changes come from the service through a weak callback into
 * changed, which looks the record up under the shared lock and starts a task for the subscriber.
 * Records are added but not removed, so a key once found stays found.
 */
#include "utils/nat_mapping.h"

#include <fmt/core.h>

#include <mutex>

#include "base/task.h"
#include "lib/logger/logger.h"
#include "lib/pmp/pmp.h"
#include "lib/upnp/upnp.h"

namespace larimo::utils {

NatMapping::NatMapping(std::shared_ptr<sync::RWMutex> mu, std::shared_ptr<nat::Service> service)
    : mu_(std::move(mu)), natService_(std::move(service)) {}

void NatMapping::OnMapping(const std::string& protocol, const std::string& ip, int port,
                           nat::MappingChangeSubscriber subscriber) {
  const std::string key = fmt::format("{}/{}/{}", protocol, ip, port);
  bool existed = false;
  mu_->Lock();
  auto it = mappings_.find(key);
  if (it != mappings_.end()) {
    existed = true;
  } else {
    // The service is called without the lock, so another task may add the same key meanwhile;
    // hence the second lookup below.
    mu_->Unlock();
    auto mp = natService_->NewMapping(protocol, ip, port);
    // The renewal loop may outlive the facade (its last pass clears the addresses).
    mp->OnChanged([weak = weak_from_this(), key](const nat::MappingPtr&,
                                                 const std::vector<nat::Address>& added,
                                                 const std::vector<nat::Address>& removed) {
      if (auto self = weak.lock()) self->changed(key, added, removed);
    });
    mu_->Lock();
    it = mappings_.find(key);
    if (it != mappings_.end()) {
      mu_->Unlock();
      logger::Default().Infoln("already exits this mapping");
      // The other task won: its mapping stays, ours is withdrawn, again without holding the lock.
      // The key is then looked up afresh and only the subscriber is replaced.
      natService_->RemoveMapping(mp);
      mu_->Lock();
      it = mappings_.find(key);
      existed = true;
    } else {
      it = mappings_.emplace(key, Record{mp, nullptr}).first;
    }
  }
  it->second.cb = std::move(subscriber);
  mu_->Unlock();
  // Must follow the Unlock, because changed takes the read lock on the same mutex.
  if (existed) changed(key, {}, {});
}

void NatMapping::Stop() {
  // Set before the service stops, so that changes reported while it shuts down are already
  // ignored.
  stopped_.Set();
  natService_->Stop();
}

void NatMapping::changed(const std::string& key, const std::vector<nat::Address>& added,
                         const std::vector<nat::Address>& removed) {
  // After Stop the application is going away: the loop's last clearing is not passed on.
  if (stopped_.IsSet()) return;
  sync::ReadLock lock(*mu_);
  auto it = mappings_.find(key);
  if (it == mappings_.end() || !it->second.cb) return;
  // The task gets its own copies, so it needs neither the lock nor the record. An empty subscriber
  // was skipped above.
  Go("nat-subscriber",
     [cb = it->second.cb, mp = it->second.mp, added, removed] { cb(mp, added, removed); });
}

std::shared_ptr<NatMapping> NewNatMapping(std::shared_ptr<sync::RWMutex> mu,
                                          const std::string& deviceID, nat::Timing timing,
                                          std::optional<std::vector<nat::DiscoverFunc>> providers) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    nat::RegisterProvider(upnp::Discover);
    nat::RegisterProvider(pmp::Discover);
  });
  auto service =
      std::make_shared<nat::Service>(protocol::DeviceID{deviceID}, timing, std::move(providers));
  auto facade = std::make_shared<NatMapping>(std::move(mu), service);
  // The task shares ownership of the service, so the loop can run on after the facade is gone.
  Go("nat-serve", [service] { service->Serve(); });
  return facade;
}

}  // namespace larimo::utils
