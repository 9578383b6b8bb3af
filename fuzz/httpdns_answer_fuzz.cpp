// The body an HTTP DNS endpoint answers is outside input: picking the address must never
// crash, and what it gives must be one address with no ";" or blank in it. The peer-address
// check sees the same kind of text from other devices.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/httpdns/httpdns.h"
#include "transport/peer_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ip = larimo::httpdns::ParseAnswer(text); ip.ok()) {
    if (ip->empty() || ip->find_first_of("; \r\n\t") != std::string::npos) std::abort();
    if (text.find(*ip) == std::string_view::npos) std::abort();
  }
  (void)larimo::transport::CheckPeerAddr(text, false);
  return 0;
}
