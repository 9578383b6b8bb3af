// The port-mapping service: keeps local addresses mapped on every gateway that answers
// (UPnP IGD or NAT-PMP), renews the mappings before their leases run out, and tells each
// mapping's subscribers which external addresses it has.
//
// Tasks: Serve is the renewal loop (one task); each pass runs one discovery task per
// provider. Subscribers are called on the renewal loop's task, under the mapping's read
// lock, so they must not block or call back into the mapping's writers; the NatMapping
// facade hands each call to a task of its own.
//
// Locks: the service's lock (mappings, timer, stop) is taken before a mapping's lock and is
// never held across a discovery or a gateway call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/time.h"
#include "base/timer.h"
#include "lib/protocol/protocol.h"
#include "lib/sync/sync.h"

namespace larimo::nat {

// The named limits; tests shorten them through Timing.
inline constexpr Duration kRenewalInterval = std::chrono::minutes(30);
inline constexpr Duration kDiscoveryTimeout = std::chrono::seconds(10);
inline constexpr Duration kLease = std::chrono::minutes(60);
inline constexpr Duration kFirstPassDelay = std::chrono::seconds(1);
inline constexpr int kRandomPortTries = 10;
inline constexpr int kMinRandomPort = 1024;
inline constexpr int kRandomPortSpan = 64511;  // ports 1024..65534

struct Timing {
  Duration renewal = kRenewalInterval;
  Duration discoveryTimeout = kDiscoveryTimeout;
  Duration lease = kLease;
  Duration firstPassDelay = kFirstPassDelay;
};

// An IP (text, canonical; empty when absent) and a port.
struct Address {
  std::string IP;
  int Port = 0;

  bool Equal(const Address& o) const { return IP == o.IP && Port == o.Port; }
  // "ip:port", "[v6]:port"; an absent IP prints as 0.0.0.0.
  std::string String() const;
  std::string GoString() const { return String(); }
};

class Mapping;
using MappingChangeSubscriber = std::function<void(
    const std::shared_ptr<Mapping>&, const std::vector<Address>&, const std::vector<Address>&)>;

using DevicePtr = std::shared_ptr<protocol::Device>;
using DiscoverFunc = std::function<std::vector<DevicePtr>(Duration renewal, Duration timeout)>;

// Adds a provider to the process-wide list that every Service without its own list asks.
void RegisterProvider(DiscoverFunc f);

// One local address to keep mapped.
class Mapping : public std::enable_shared_from_this<Mapping> {
 public:
  Mapping(protocol::Protocol protocol, Address address);

  const protocol::Protocol& Protocol() const { return protocol_; }
  const nat::Address& Address() const { return address_; }
  // One per gateway, in no fixed order.
  std::vector<nat::Address> ExternalAddresses() const;
  void OnChanged(MappingChangeSubscriber s);
  // "TCP 192.168.1.5:8896"
  std::string String() const;
  std::string GoString() const { return String(); }
  // When the mapping is next due (zero: at once).
  MonoTime Expires() const;

 private:
  friend class Service;
  void setAddress(const std::string& id, const nat::Address& a);
  void removeAddress(const std::string& id);
  void clearAddresses();
  void notify(const std::vector<nat::Address>& added, const std::vector<nat::Address>& removed);
  bool validGateway(const std::optional<std::string>& ip) const;

  const protocol::Protocol protocol_;
  const nat::Address address_;
  std::shared_ptr<sync::RWMutex> mut_ = sync::NewRWMutex();  // guards the fields below
  std::map<std::string, nat::Address> extAddresses_;
  MonoTime expires_{};
  std::vector<MappingChangeSubscriber> subscribers_;
};
using MappingPtr = std::shared_ptr<Mapping>;

class Service {
 public:
  // `providers` replaces the process-wide list when given.
  Service(protocol::DeviceID id, Timing timing = {},
          std::optional<std::vector<DiscoverFunc>> providers = std::nullopt);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  MappingPtr NewMapping(const protocol::Protocol& protocol, const std::string& ip, int port);
  void RemoveMapping(const MappingPtr& m);
  // The renewal loop; returns after Stop, with every mapping's addresses cleared.
  void Serve();
  void Stop();

  // The external address a gateway gives `internalPort`: the known port first, then up to
  // kRandomPortTries ports from a sequence fixed by the device id, the port and the
  // gateway's id. Exposed for tests.
  Result<nat::Address> tryNATDevice(protocol::Device& dev, int internalPort, int externalPort,
                                    Duration lease);
  // The seed of a gateway's port sequence.
  uint64_t PortSeed(int internalPort, const std::string& deviceID) const;

 private:
  // One pass; false when nothing was due (no discovery ran). `found` gets the router count.
  bool process(size_t* found);
  std::map<std::string, DevicePtr> discoverAll(Duration renewal, Duration timeout);
  void updateMapping(const MappingPtr& m, const std::map<std::string, DevicePtr>& nats, bool renew);

  const protocol::DeviceID id_;
  const Timing timing_;
  const std::optional<std::vector<DiscoverFunc>> providers_;
  Signal stop_;
  std::shared_ptr<sync::RWMutex> mut_ = sync::NewRWMutex();  // guards mappings_, timer_ resets
  std::vector<MappingPtr> mappings_;
  Timer timer_{Duration{}};
};

}  // namespace larimo::nat
