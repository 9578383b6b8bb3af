// Device tokens arrive in a request header from anywhere: decoding and checking must never
// crash, and whatever decodes must encode back to the canonical form of the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace larimo::utils;
  if (auto raw = DecodeWebSafe64(text); raw.ok()) {
    auto again = DecodeWebSafe64(EncodeWebSafe64(*raw));
    if (!again.ok() || *again != *raw) std::abort();
  }
  std::string value = DeviceVerify(text, [](int64_t id) {
    return id == 42 ? DeviceTokenKey{"key", "value"} : DeviceTokenKey{};
  });
  if (!value.empty() && value != "value") std::abort();
  return 0;
}
