// Feeds arbitrary bytes to the decoders of the delta records that peers send, and runs what
// decodes through the engine as a peer's record would be: a signature drives a delta search
// over a fixed target, an operation or a transmission is patched against a fixed base. The
// first byte picks the record. Nothing may crash; what decodes must encode and decode again
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ostrel/pkg/rsync/engine.h"
#include "ostrel/pkg/rsync/records.h"

namespace {

using namespace larimo;
using namespace larimo::ostrel::rsync;

void Check(bool ok) {
  if (!ok) std::abort();
}

template <typename R>
void RoundTrip(const R& r) {
  std::string once, twice;
  if (!MarshalAppend(r, &once).ok()) return;  // only invalid UTF-8 refuses, never decoded
  R again{};
  Check(Unmarshal(once, &again).ok());
  Check(MarshalAppend(again, &twice).ok() && once == twice);
}

const std::string& Base() {
  static const std::string* base = [] {
    auto* s = new std::string();
    for (int i = 0; i < 5000; ++i) s->push_back(static_cast<char>(i * 31 + i / 7));
    return s;
  }();
  return *base;
}

void Apply(const Operation& op) {
  static const Signature* sig = new Signature(*BytesSignature(Base(), 512));
  Result<std::string> out = PatchBytes(Base(), *sig, {op});
  // Whatever a patch accepts stays within the base and the operation's own data.
  if (out.ok()) Check(out->size() <= Base().size() + op.data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      Signature sig;
      if (!Unmarshal(input, &sig).ok()) return 0;
      RoundTrip(sig);
      (void)EnsureValid(&sig);
      Result<std::vector<Operation>> ops = DeltafyBytes(Base(), sig, 0);
      if (ops.ok()) {
        for (const Operation& op : *ops) Check(EnsureValid(&op).ok());
      }
      break;
    }
    case 1: {
      Operation op;
      if (!Unmarshal(input, &op).ok()) return 0;
      RoundTrip(op);
      (void)EnsureValid(&op);
      Apply(op);
      break;
    }
    case 2: {
      Transmission t;
      if (!Unmarshal(input, &t).ok()) return 0;
      RoundTrip(t);
      if (EnsureValid(&t).ok() && t.operation) Apply(*t.operation);
      break;
    }
    case 3: {
      ReceiverStatus s;
      if (!Unmarshal(input, &s).ok()) return 0;
      RoundTrip(s);
      (void)EnsureValid(&s);
      break;
    }
  }
  return 0;
}
