// Feeds arbitrary bytes to the lenient JSON reader and reads a few typed members.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = larimo::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto r = larimo::json::ObjectReader::From(*v);
  if (!r) return 0;
  std::string s;
  int64_t i = 0;
  std::optional<std::vector<std::string>> list;
  (void)r->Text("path", &s);
  (void)r->Int64("size", &i);
  (void)r->TextList("paths", &list);
  return 0;
}
