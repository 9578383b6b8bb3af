// NAT-PMP answers arrive by UDP from the gateway's address: any bytes must be refused or
// read within their length.
#include <cstdint>
#include <cstdlib>

#include "lib/pmp/pmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larimo;
  using namespace larimo::pmp;
  const Bytes d(data, size);
  if (ParseExternalAddressAnswer(d).ok() && size < 12) std::abort();
  for (uint8_t op : {kOpMapUDP, kOpMapTCP}) {
    auto m = ParseMapAnswer(d, op);
    if (m.ok() && (size < 16 || m->op != 128 + op)) std::abort();
  }
  return 0;
}
