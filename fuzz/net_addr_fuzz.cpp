// Address texts come from peers and servers (relay, STUN and tunnel addresses): parsing must
// never crash, and whatever parses must print back to a text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/net/addr.h"
#include "base/net/packet_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace larimo::net;
  if (auto hp = SplitHostPort(text); hp.ok()) {
    auto again = SplitHostPort(JoinHostPort(hp->host, hp->port));
    if (!again.ok() || again->host != hp->host || again->port != hp->port) std::abort();
  }
  if (auto a = UdpAddr::Parse(text); a.ok()) {
    auto again = UdpAddr::Parse(a->String());
    if (!again.ok() || *again != *a) std::abort();
  }
  return 0;
}
