// What both sides of the remote endpoint share: the compressed message framing over a
// stream, the bridging of the generated "remote" records to the engine's own records, and
// the encoder and decoder of transmission streams. Internal to this folder; includes the
// generated headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/net/conn.h"
#include "base/result.h"
#include "ostrel/pkg/compression/flate.h"
#include "ostrel/pkg/encoding/protobuf.h"
#include "ostrel/pkg/rsync/receiver.h"
#include "ostrel/pkg/rsync/records.h"
#include "ostrel/pkg/rsync/transmit.h"
#include "session/endpoint/remote/endpoint_protocol.pb.h"

namespace larimo::ostrel::session::remote {

// The message layer of one stream after the handshake. The stream outlives it. The encoder
// and the decoder may be used by two tasks at once (one each).
struct Framing {
  explicit Framing(net::Conn* stream)
      : flateWriter(stream), flateReader(stream), encoder(&flateWriter), decoder(&flateReader) {}
  Framing(const Framing&) = delete;
  Framing& operator=(const Framing&) = delete;

  compression::AutomaticallyFlushingFlateWriter flateWriter;
  compression::FlateReader flateReader;
  encoding::ProtobufEncoder encoder;
  encoding::ProtobufDecoder decoder;
};

// A generated record as the framing's marshal and unmarshal functions: deterministic
// encoding; decoding with room for the deepest entry tree the sync records accept.
encoding::MarshalFunc MarshalerOf(const google::protobuf::MessageLite& message);
encoding::UnmarshalFunc UnmarshalerOf(google::protobuf::MessageLite* message);

// Encodes one generated record and writes it at once.
Status Send(encoding::ProtobufEncoder& encoder, const google::protobuf::MessageLite& message);
// Reads one generated record, replacing `*message`.
Status Receive(encoding::ProtobufDecoder& decoder, google::protobuf::MessageLite* message);

void ToProto(const rsync::Signature& in, ::rsync::Signature* out);
rsync::Signature FromProto(const ::rsync::Signature& in);
void ToProto(const rsync::Operation& in, ::rsync::Operation* out);
rsync::Operation FromProto(const ::rsync::Operation& in);

// Buffers transmissions and writes every tenth together; the first failure sticks.
class protobufRsyncEncoder final : public rsync::Encoder {
 public:
  explicit protobufRsyncEncoder(encoding::ProtobufEncoder* encoder) : encoder_(encoder) {}
  Status Encode(const rsync::Transmission& transmission) override;
  Status Finalize() override;

 private:
  static constexpr int kBatch = 10;
  encoding::ProtobufEncoder* encoder_;
  int buffered_ = 0;
  Error error_;
};

class protobufRsyncDecoder final : public rsync::Decoder {
 public:
  explicit protobufRsyncDecoder(encoding::ProtobufDecoder* decoder) : decoder_(decoder) {}
  Status Decode(rsync::Transmission* transmission) override {
    return decoder_->Decode(transmission);
  }
  Status Finalize() override { return Ok(); }

 private:
  encoding::ProtobufDecoder* decoder_;
};

}  // namespace larimo::ostrel::session::remote
