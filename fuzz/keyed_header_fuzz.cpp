// Feeds arbitrary bytes as the deciphered stream of a keyed header connection and reads a
// header and its data, as the local port does with every non-HTTP connection.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/net/pipe.h"
#include "conn/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [x, y] = larimo::net::Pipe(size + 1);
  if (size > 0 && !x->Write({data, size}).ok()) return 0;
  x->CloseWrite();
  auto reader = larimo::conn::NewMessageReader(std::string(56, 'f'), y);
  if (!reader) return 0;
  auto h = (*reader)->ReadMessage(std::chrono::milliseconds(100));
  if (!h) return 0;
  uint8_t buf[256];
  while ((*reader)->Read(buf).ok()) {
  }
  return 0;
}
