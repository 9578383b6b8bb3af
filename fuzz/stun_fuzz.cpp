// STUN datagrams arrive from the STUN server and from any address that probes a punched
// port: parsing must never crash or read outside the datagram, and whatever parses must
// survive a rebuild of what it says.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "peer/stun/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larimo;
  using namespace larimo::peer::stun;
  if (size == 0) return 0;
  // The first byte picks the key, so MESSAGE-INTEGRITY paths are reached both ways.
  const Bytes key = (data[0] & 1) ? AsBytes(std::string_view("fuzz key")) : Bytes();
  const Bytes datagram(data + 1, size - 1);
  auto p = ParsePacket(datagram, key);
  if (!p.ok()) return 0;
  if (!key.empty() && !p->hasMac) std::abort();

  const bool noFp = data[0] & 2;
  auto req = BindRequest(p->tid, key, noFp, p->useCandidate);
  if (!req.ok()) std::abort();
  auto back = ParsePacket(*req, key);
  if (!back.ok() || back->tid != p->tid || back->useCandidate != p->useCandidate ||
      back->cls != kClassRequest || back->method != kMethodBinding) {
    std::abort();
  }
  if (p->addr) {
    auto resp = BindResponse(p->tid, *p->addr, key, noFp);
    if (!resp.ok()) std::abort();
    auto r = ParsePacket(*resp, key);
    if (!r.ok() || r->addr != p->addr || r->cls != kClassSuccess) std::abort();
  }
  return 0;
}
