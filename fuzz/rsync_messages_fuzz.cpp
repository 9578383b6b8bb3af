// Feeds arbitrary bytes to the transfer engine's frame reader and record decoders (request,
// response, journal header) and to the signature record reader. A record that decodes must
// encode to a form that decodes to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/io.h"
#include "quarnexrsync/messages.h"
#include "quarnexrsync/rsync.h"
#include "quarnexrsync/signature.h"

namespace {

using namespace larimo;
using namespace larimo::quarnexrsync;

template <typename T>
void Check(std::string_view json) {
  auto r = T::Decode(json);
  if (!r) return;
  const std::string once = r->Encode();
  auto again = T::Decode(once);
  if (!again || again->Encode() != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Bytes in(data + 1, size - 1);
  std::vector<uint8_t> buf(kBufferSize);
  switch (data[0] % 4) {
    case 0: {
      BytesReader r(in);
      for (int i = 0; i < 8; ++i) {
        auto text = ReadMsg(r, buf);
        if (!text) break;
        Check<RsyncReq>(*text);
      }
      break;
    }
    case 1:
      Check<RsyncResp>(AsText(in));
      break;
    case 2:
      Check<RsyncHeader>(AsText(in));
      break;
    case 3:
      for (size_t off = 0; off + kSigRecordSize <= in.size(); off += kSigRecordSize) {
        BlockSignature s = UnpackSignature(in.data() + off);
        uint8_t out[kSigRecordSize];
        PackSignature(s, out);
        if (memcmp(out, in.data() + off, kSigRecordSize) != 0) std::abort();
      }
      break;
  }
  return 0;
}
