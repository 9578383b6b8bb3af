// The UPnP IGD client: finds the Internet Gateway Devices of the local networks by SSDP and
// drives their WANIPConnection or WANPPPConnection service by SOAP (IGD versions 1 and 2).
// Each connection service found is one port-mapping gateway (protocol::Device).
//
// Everything a gateway sends is outside input: the description fetch and every SOAP
// exchange run under kFetchTimeout, bodies are capped at kMaxBody, only plain http
// locations are followed, and the XML reader neither reads a DTD nor expands entities
// beyond the five predefined ones.
//
// Discover runs one task per interface and device version; IGDService values are
// read-only once made and safe from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/net/packet_conn.h"
#include "base/result.h"
#include "base/time.h"
#include "lib/protocol/protocol.h"

namespace larimo::upnp {

inline constexpr Duration kFetchTimeout = std::chrono::seconds(10);
inline constexpr size_t kMaxBody = 1 << 20;    // bytes of a description or SOAP answer
inline constexpr size_t kMaxDatagram = 65536;  // bytes of one search answer
inline constexpr Duration kLocalIPDialTimeout = std::chrono::seconds(1);
inline constexpr char kSSDPAddr[] = "239.255.255.250:1900";
inline constexpr char kUserAgent[] = "larimo/1.0";

// One row per IGD version: the types searched and walked.
struct IGDTypes {
  std::string_view root;
  std::string_view wanDevice;
  std::string_view connectionDevice;
  std::string_view services[2];
};
extern const IGDTypes kIGDv1;
extern const IGDTypes kIGDv2;

// The parts of a device description that matter here.
struct UpnpService {
  std::string serviceId;
  std::string serviceType;
  std::string controlURL;
};
struct UpnpDevice {
  std::string deviceType;
  std::string friendlyName;
  std::vector<UpnpDevice> devices;
  std::vector<UpnpService> services;
};

// The root `device` of a description document.
Result<UpnpDevice> ParseDescription(std::string_view xml);

// A SOAP fault's UPnPError.
struct UPnPError {
  int errorCode = 0;
  std::string errorDescription;
};
Result<UPnPError> ParseErrorAnswer(std::string_view xml);
// NewExternalIPAddress of a GetExternalIPAddressResponse, as sent.
Result<std::string> ParseExternalIPAnswer(std::string_view xml);

// The M-SEARCH datagram for `deviceType`, MX being `timeout` in whole seconds.
std::string SearchRequest(std::string_view deviceType, Duration timeout);

// What a search answer says.
struct SearchAnswer {
  std::string location;
  std::string usn;
  std::string uuid;  // the USN before "::", without "uuid:"
};
// Reads one search answer. An answer for another type than `deviceType` fails with
// *unsupported set and the text "Unsupported UPnP device of type <type>".
Result<SearchAnswer> ParseSearchAnswer(std::string_view deviceType, Bytes datagram,
                                       bool* unsupported);

// The control URL made absolute against the description's location.
std::string ResolveControlURL(std::string_view location, std::string_view controlURL);

// The SOAP envelope around `body`, and the bodies of the three actions.
std::string SoapEnvelope(std::string_view body);
std::string AddPortMappingBody(std::string_view serviceType, int externalPort,
                               std::string_view protocol, int internalPort,
                               std::string_view internalClient, std::string_view description,
                               int64_t leaseSeconds);
std::string GetExternalIPAddressBody(std::string_view serviceType);
std::string DeletePortMappingBody(std::string_view serviceType, int externalPort,
                                  std::string_view protocol);

// One connection service of one gateway.
class IGDService final : public protocol::Device {
 public:
  std::string UUID;
  UpnpDevice Device;  // the WANDevice the service was found under
  std::string ServiceID;
  std::string URL;
  std::string URN;
  std::string LocalIP;

  // Always the requested external port. A gateway that only takes permanent mappings
  // (fault 725) is asked once more with lease 0.
  Result<int> AddPortMapping(const protocol::Protocol& protocol, int internalPort, int externalPort,
                             const std::string& description, Duration lease) override;
  // An answer that is no IP gives "" and no error.
  Result<std::string> GetExternalIPAddress() override;
  std::optional<std::string> GetLocalIPAddress() override;
  Status DeletePortMapping(const protocol::Protocol& protocol, int externalPort);
  std::string ID() override;

 private:
  // POSTs the action; a status of 400 or more fails with "<action>: <status text>" and
  // still gives the body.
  Result<std::string> Soap(std::string_view action, std::string_view body, std::string* errBody);
};
using IGDServicePtr = std::shared_ptr<IGDService>;

// The connection services of a fetched description.
Result<std::vector<IGDServicePtr>> ServicesOf(std::string_view uuid, std::string_view localIP,
                                              std::string_view location, const UpnpDevice& root);

// One search answer to the services it leads to: the description is fetched, the local
// IP towards the gateway found. *unsupported as for ParseSearchAnswer.
Result<std::vector<IGDServicePtr>> HandleAnswer(std::string_view deviceType, Bytes datagram,
                                                bool* unsupported);

// One search on the interface `ifaceName` (index `ifindex`, 0: the system's choice), sent
// to `target` (kSSDPAddr outside tests); hands each service found to `found`.
void Search(std::string_view ifaceName, int ifindex, std::string_view deviceType, Duration timeout,
            const net::UdpAddr& target, const std::function<void(IGDServicePtr)>& found);

// Searches every interface for both IGD versions at once; duplicates are dropped. Never
// fails: what cannot be searched is logged.
std::vector<std::shared_ptr<protocol::Device>> Discover(Duration renewal, Duration timeout);

}  // namespace larimo::upnp
