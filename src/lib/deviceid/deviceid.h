// The id under which this PC is known to the service and to the user's other devices:
// eight upper-case hexadecimal digits of a 32-bit FNV-1a hash over the machine id (or,
// without one, the hardware address of the first network interface other than "lo"), the
// application label and "386". The same machine and label give the same id on every start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larimo::deviceid {

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  std::string hardwareAddr;  // raw bytes; empty for interfaces without one (tunnels)
};

// The system's interfaces in index order.
Result<std::vector<NetInterface>> SystemInterfaces();

// Where the id comes from.
struct Sources {
  // The machine id (platform::MachineId); empty when the machine has none or it cannot be
  // read, and the interfaces are the second choice.
  std::string machineId;
  std::function<Result<std::vector<NetInterface>>()> interfaces = SystemInterfaces;
};

// The hardware address of the first usable interface: "lo" is skipped, and a usable
// address is 6, 8 or 20 bytes long. Fails with the last interface's error.
Result<std::string> HardwareSource(const std::vector<NetInterface>& interfaces);

// Standard 32-bit FNV-1a over the concatenated parts.
uint32_t Fnv1a32(std::initializer_list<std::string_view> parts);

// The id, or an error when neither the machine id (consulted only with `useMachineId`) nor
// an interface gives a source.
Result<std::string> DeriveDeviceId(std::string_view label, bool useMachineId = true,
                                   const Sources& sources = {});

// DeriveDeviceId for start-up: a PC without any source cannot run the client, so the
// process ends with "cannot generate routerId:" and the last error.
std::string GetDeviceId(std::string_view label, bool useMachineId = true,
                        const Sources& sources = {});

}  // namespace larimo::deviceid
