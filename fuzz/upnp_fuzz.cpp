// Search answers, descriptions and SOAP answers come from any device on the LAN: parsing
// them must never crash, and what a description yields must be usable as it stands.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/upnp/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larimo;
  using namespace larimo::upnp;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  bool unsupported = false;
  (void)ParseSearchAnswer(kIGDv1.root, Bytes(data, size), &unsupported);
  (void)ParseErrorAnswer(in);
  (void)ParseExternalIPAnswer(in);
  const std::string loc = "http://10.1.0.1:5000/rootDesc.xml";
  if (auto root = ParseDescription(in); root.ok()) {
    if (auto s = ServicesOf("u", "10.1.0.2", loc, *root); s.ok()) {
      for (const auto& svc : *s) {
        // Every control URL keeps the location's scheme and host.
        if (!svc->URL.starts_with("http://10.1.0.1:5000")) std::abort();
      }
    }
  }
  if (!ResolveControlURL(loc, in).starts_with("http://10.1.0.1:5000")) std::abort();
  return 0;
}
