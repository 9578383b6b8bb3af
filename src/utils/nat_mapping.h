// The application's way to port mappings: asks the port-mapping service to keep a local
// address mapped, once per protocol, IP and port, and runs the caller's subscriber on a task
// of its own at every change (never on the renewal loop, never under a lock of this file).
//
// NewNatMapping registers the UPnP and NAT-PMP providers (once per process) and starts the
// renewal loop as the task "nat-serve". Every operation is safe from any task.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/signal.h"
#include "lib/nat/nat.h"
#include "lib/sync/sync.h"

namespace larimo::utils {

class NatMapping : public std::enable_shared_from_this<NatMapping> {
 public:
  NatMapping(std::shared_ptr<sync::RWMutex> mu, std::shared_ptr<nat::Service> service);

  // The first call for a key subscribes quietly; a later one replaces the subscriber and
  // calls it at once with no added and no removed addresses.
  void OnMapping(const std::string& protocol, const std::string& ip, int port,
                 nat::MappingChangeSubscriber subscriber);
  // Ends the renewal loop; no subscriber hears of anything after it.
  void Stop();
  const std::shared_ptr<nat::Service>& Service() const { return natService_; }

 private:
  struct Record {
    nat::MappingPtr mp;
    nat::MappingChangeSubscriber cb;
  };
  void changed(const std::string& key, const std::vector<nat::Address>& added,
               const std::vector<nat::Address>& removed);

  std::shared_ptr<sync::RWMutex> mu_;  // the application's lock; guards mappings_
  std::shared_ptr<nat::Service> natService_;
  std::map<std::string, Record> mappings_;
  Signal stopped_;
};

// `providers` replaces the registered UPnP and NAT-PMP providers (tests).
std::shared_ptr<NatMapping> NewNatMapping(
    std::shared_ptr<sync::RWMutex> mu, const std::string& deviceID, nat::Timing timing = {},
    std::optional<std::vector<nat::DiscoverFunc>> providers = std::nullopt);

}  // namespace larimo::utils
