// Feeds arbitrary bytes to the remote endpoint's message layer as a connection delivers
// them (straight, and through the DEFLATE reader): each frame is decoded as every request
// and response record, and what decodes is converted to the engine's records and validated
// as the two sides do. A record that decodes must encode to bytes that decode to the same
// encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/io.h"
#include "ostrel/pkg/compression/flate.h"
#include "ostrel/pkg/encoding/protobuf.h"
#include "ostrel/pkg/rsync/records.h"
#include "ostrel/pkg/session/endpoint/remote/wire.h"
#include "ostrel/pkg/sync/proto_convert.h"

namespace {

using namespace larimo;
using namespace larimo::ostrel;
using namespace larimo::ostrel::session::remote;

template <typename M>
void Stable(std::string_view frame) {
  M message;
  if (!UnmarshalerOf(&message)(frame)) return;
  std::string once;
  if (!MarshalerOf(message)(&once)) std::abort();
  M again;
  std::string twice;
  if (!UnmarshalerOf(&again)(once) || !MarshalerOf(again)(&twice) || twice != once) std::abort();
}

void Signatures(const google::protobuf::RepeatedPtrField<::rsync::Signature>& signatures) {
  for (const auto& s : signatures) {
    ostrel::rsync::Signature converted = FromProto(s);
    (void)ostrel::rsync::EnsureValid(&converted);
  }
}

void Records(std::string_view frame) {
  Stable<::remote::EndpointRequest>(frame);
  Stable<::remote::InitializeRequest>(frame);
  Stable<::remote::ScanResponse>(frame);
  Stable<::remote::StageResponse>(frame);
  Stable<::remote::TransitionResponse>(frame);

  ::remote::EndpointRequest request;
  if (UnmarshalerOf(&request)(frame)) {
    ostrel::rsync::Signature base = FromProto(request.scan().basesnapshotsignature());
    (void)ostrel::rsync::EnsureValid(&base);
    Signatures(request.supply().signatures());
    for (const auto& c : request.transition().transitions()) {
      sync::Change change;
      if (sync::FromProto(c, &change)) (void)sync::EnsureValid(&change);
    }
  }
  ::remote::ScanResponse scan;
  if (UnmarshalerOf(&scan)(frame)) {
    for (const auto& op : scan.snapshotdelta()) {
      ostrel::rsync::Operation converted = FromProto(op);
      (void)ostrel::rsync::EnsureValid(&converted);
    }
  }
  ::remote::StageResponse stage;
  if (UnmarshalerOf(&stage)(frame)) Signatures(stage.signatures());
  ::remote::TransitionResponse transition;
  if (UnmarshalerOf(&transition)(frame)) {
    for (const auto& r : transition.results()) {
      sync::Archive archive;
      if (sync::FromProto(r, &archive)) (void)sync::EnsureValid(&archive);
    }
  }
}

void Frames(Reader& in) {
  encoding::ProtobufDecoder decoder(&in, 64);
  for (int i = 0; i < 16; ++i) {
    std::string body;
    if (!decoder.Decode([&](std::string_view data) -> Status {
          body.assign(data);
          return Ok();
        })) {
      return;
    }
    Records(body);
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
