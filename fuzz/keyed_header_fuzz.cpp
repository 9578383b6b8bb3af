// Feeds arbitrary plain bytes as the stream of a keyed header connection: the target
// enciphers them with a fixed key block, as a writer would, and reads a header and its data
// as the local port does with every non-HTTP connection. So the fuzzer's bytes are the
// header's fields (random bytes, version, lengths, the Message and the data) and reach every
// check of the reader, not just the version test that enciphered noise never passes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/net/pipe.h"
#include "conn/header.h"
#include "lib/salsa20stream/salsa20stream.h"

namespace {

std::string KeyBlock() {
  std::string b(56, '\0');
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>(i * 7 + 3);
  return b;
}

constexpr std::string_view kSalt = "larimo.cfb.salt!";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kBlock = KeyBlock();
  const auto* k = reinterpret_cast<const uint8_t*>(kBlock.data());
  auto enc =
      larimo::salsa20stream::NewSalsa20Stream({k, 32}, {k + 32, 8}, {k + 40, 16}, kSalt, true);
  std::vector<uint8_t> wire(size);
  if (size > 0) enc->XORKeyStream(wire.data(), data, size);

  auto [x, y] = larimo::net::Pipe(size + 1);
  if (size > 0 && !x->Write(wire).ok()) return 0;
  (void)x->CloseWrite();
  auto reader = larimo::conn::NewMessageReader(kBlock, kSalt, y);
  if (!reader) return 0;
  auto h = (*reader)->ReadMessage(std::chrono::milliseconds(100));
  if (!h) return 0;
  uint8_t buf[256];
  while ((*reader)->Read(buf).ok()) {
  }
  return 0;
}
