// KCP datagrams arrive from the far device of a UDP path: the segment reader and the
// control block fed with them must never crash, read outside the datagram or grow without
// bound.
#include <cstdint>
#include <cstdlib>

#include "lib/kcp/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larimo;
  using namespace larimo::kcp;
  if (size < 4) return 0;
  // The first four bytes are the conversation id, so the rest reaches the protocol.
  const uint32_t conv = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t(data[3]) << 24);
  Settings s{.stream = (data[0] & 1) != 0,
             .intervalMs = 40,
             .fastResend = 3,
             .noCongestion = true,
             .mtu = 1300,
             .sndWnd = 16,
             .rcvWnd = 16};
  size_t out = 0;
  Control c(conv, s, [&](Bytes d) {
    if (d.size() > s.mtu) std::abort();
    out += d.size();
  });
  c.Update(1000);
  (void)c.Send(AsBytes("some bytes to keep in flight"));
  // The rest split in datagrams at every 0xff byte, so one input carries several.
  const uint8_t* p = data + 4;
  const uint8_t* end = data + size;
  uint32_t now = 1000;
  while (p < end) {
    const uint8_t* q = p;
    while (q < end && *q != 0xff) q++;
    (void)c.Input(Bytes(p, q - p));
    now += 40;
    c.Update(now);
    uint8_t buf[4096];
    while (c.Readable() > 0) {
      auto r = c.Recv(buf);
      if (!r.ok() || *r == 0) break;
    }
    p = q + 1;
  }
  if (c.WaitSnd() > 16 + 1) std::abort();
  return 0;
}
