/*
 * Derives the device id by choosing one source of identity and hashing it with the label and a
 * fixed suffix. DeriveDeviceId prefers the machine id and lists the network interfaces only when
 * that is off or empty; HardwareSource then picks the first usable address. GetDeviceId wraps this
 * for start-up and ends the process on failure. Changing the choice of source, the order of the
 * hashed parts or the suffix changes the ids of existing installations.
 */
#include "lib/deviceid/deviceid.h"

#include <fmt/core.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/error.h"

namespace larimo::deviceid {
namespace {

constexpr std::string_view kSuffix = "386";

std::string MacText(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i > 0) out += ':';
    // The cast keeps bytes from 0x80 up from being formatted as negative numbers: 0xfc must print
    // as "fc".
    out += fmt::format("{:02x}", static_cast<uint8_t>(raw[i]));
  }
  return out;
}

}  // namespace

Result<std::vector<NetInterface>> SystemInterfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrnoError(errno, "getifaddrs");
  // Link-level entries carry the hardware address; order them by index as the kernel
  // numbers the interfaces.
  std::map<int, NetInterface> byIndex;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
    // sll_addr has room for 8 bytes, so a longer claimed length, such as 20, is cut to 8 instead
    // of reading past the array.
    size_t len = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    NetInterface ni{it->ifa_name ? it->ifa_name : "",
                    std::string(reinterpret_cast<const char*>(ll->sll_addr), len)};
    byIndex.emplace(ll->sll_ifindex, std::move(ni));
  }
  // Names and addresses were copied into strings above, so nothing points into the list any more.
  freeifaddrs(list);
  std::vector<NetInterface> out;
  out.reserve(byIndex.size());
  for (auto& [index, ni] : byIndex) out.push_back(std::move(ni));
  return out;
}

Result<std::string> HardwareSource(const std::vector<NetInterface>& interfaces) {
  // Stays the answer for an empty list or one with only "lo", since skipping "lo" does not touch
  // it; every other rejection overwrites it.
  Error last = NewError("no network interface");
  for (const auto& ni : interfaces) {
    if (ni.name == "lo") continue;
    if (ni.name.empty()) {
      last = NewError("error input");
      continue;
    }
    const size_t n = ni.hardwareAddr.size();
    if (n == 6 || n == 8 || n == 20) return ni.hardwareAddr;
    last = Errorf("address {}: invalid MAC address", MacText(ni.hardwareAddr));
  }
  return last;
}

uint32_t Fnv1a32(std::initializer_list<std::string_view> parts) {
  uint32_t h = 2166136261u;
  for (std::string_view part : parts) {
    for (char c : part) {
      // Without the cast a byte such as 0xfc could be sign-extended and flip the upper 24 bits as
      // well. The multiplication wraps modulo 2^32 as the hash requires. Parts are joined without
      // a separator, so {"foo", "bar"} hashes like {"foobar"}.
      h ^= static_cast<uint8_t>(c);
      h *= 16777619u;
    }
  }
  return h;
}

Result<std::string> DeriveDeviceId(std::string_view label, bool useMachineId,
                                   const Sources& sources) {
  std::string source;
  if (useMachineId) source = sources.machineId;
  if (source.empty()) {
    auto interfaces = sources.interfaces();
    if (!interfaces.ok()) return interfaces.error();
    LARIMO_ASSIGN_OR_RETURN(source, HardwareSource(*interfaces));
  }
  // A hardware address goes in as raw bytes, not as the text MacText makes. The padding to 8
  // digits keeps leading zeros.
  return fmt::format("{:08X}", Fnv1a32({source, label, kSuffix}));
}

std::string GetDeviceId(std::string_view label, bool useMachineId, const Sources& sources) {
  auto id = DeriveDeviceId(label, useMachineId, sources);
  if (!id.ok()) {
    std::fprintf(stderr, "cannot generate routerId:%s\n", id.error().message().c_str());
    std::exit(1);
  }
  return *id;
}

}  // namespace larimo::deviceid
