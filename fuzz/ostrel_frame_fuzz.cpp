// Feeds arbitrary bytes to the remote-endpoint framing: first straight into the frame
// decoder, then through the DEFLATE reader into it, as a connection delivers them. Every
// frame that decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/io.h"
#include "ostrel/pkg/compression/flate.h"
#include "ostrel/pkg/encoding/protobuf.h"

namespace {

using namespace larimo;
using namespace larimo::ostrel;

void Frames(Reader& in) {
  encoding::ProtobufDecoder decoder(&in, 64);
  for (int i = 0; i < 64; ++i) {
    std::string body;
    Status st = decoder.Decode([&](std::string_view data) -> Status {
      body.assign(data);
      return Ok();
    });
    if (!st) return;
    StringWriter out;
    encoding::ProtobufEncoder encoder(&out);
    if (!encoder.Encode([&](std::string* o) -> Status {
          o->append(body);
          return Ok();
        })) {
      std::abort();
    }
    BytesReader again(out.out);
    encoding::ProtobufDecoder check(&again);
    std::string back;
    if (!check.Decode([&](std::string_view data) -> Status {
          back.assign(data);
          return Ok();
        }) ||
        back != body) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes input(data, size);
  BytesReader plain(input);
  Frames(plain);
  BytesReader compressed(input);
  compression::FlateReader inflated(&compressed);
  Frames(inflated);
  return 0;
}
