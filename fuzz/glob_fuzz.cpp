// Glob patterns come from settings and ignore files: compiling and matching any of them
// must end quickly and never crash. The input is a pattern and a path split at the first
// NUL byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/glob/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view pattern = in.substr(0, nul);
  std::string_view path = nul == std::string_view::npos ? "a/b/c" : in.substr(nul + 1);
  auto p = larimo::glob::Pattern::Compile(pattern);
  if (p.ok()) (void)p->Match(path);
  return 0;
}
