/*
 * Turns protobuf records into the byte-level functions that the framing's encoder and decoder
 * call, and copies rsync signatures and operations between the engine's structs and the generated
 * messages. Send and Receive pair one record with MarshalerOf or UnmarshalerOf and hand it over in
 * a single call. Transmissions take another route, through an encoder that holds them back and
 * flushes in groups, so its Finalize must follow the last Encode.
 */
#include "ostrel/pkg/session/endpoint/remote/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <climits>

#include "ostrel/pkg/sync/codec.h"

namespace larimo::ostrel::session::remote {

namespace {

namespace pb = google::protobuf;

// Each tree level is two nested messages (the map entry and the entry); the records that
// carry trees add a few more.
constexpr int kRecursionLimit = 2 * sync::kMaxEntryDepth + 32;

}  // namespace

encoding::MarshalFunc MarshalerOf(const pb::MessageLite& message) {
  // The function keeps a reference, not a copy, so the message must still exist when the function
  // runs.
  return [&message](std::string* out) -> Status {
    pb::io::StringOutputStream stream(out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!message.SerializeToCodedStream(&coded)) {
      return Errorf("unable to encode {}", message.GetTypeName());
    }
    return Ok();
  };
}

encoding::UnmarshalFunc UnmarshalerOf(pb::MessageLite* message) {
  return [message](std::string_view data) -> Status {
    // The input stream takes its length as an int, so a larger size is refused before the cast
    // could turn it into a wrong or negative length.
    if (data.size() > static_cast<size_t>(INT_MAX)) {
      return Errorf("invalid {} encoding", message->GetTypeName());
    }
    pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                                static_cast<int>(data.size()));
    in.SetRecursionLimit(kRecursionLimit);
    message->Clear();
    // Parsing can succeed at an end-group tag with bytes left over; the second test rejects such
    // input.
    if (!message->ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
      return Errorf("invalid {} encoding", message->GetTypeName());
    }
    return Ok();
  };
}

Status Send(encoding::ProtobufEncoder& encoder, const pb::MessageLite& message) {
  return encoder.Encode(MarshalerOf(message));
}

Status Receive(encoding::ProtobufDecoder& decoder, pb::MessageLite* message) {
  return decoder.Decode(UnmarshalerOf(message));
}

void ToProto(const rsync::Signature& in, ::rsync::Signature* out) {
  out->set_blocksize(in.blockSize);
  out->set_lastblocksize(in.lastBlockSize);
  out->mutable_hashes()->Reserve(static_cast<int>(in.hashes.size()));
  for (const rsync::BlockHash& h : in.hashes) {
    ::rsync::BlockHash* o = out->add_hashes();
    o->set_weak(h.weak);
    o->set_strong(h.strong);
  }
}

rsync::Signature FromProto(const ::rsync::Signature& in) {
  rsync::Signature out;
  out.blockSize = in.blocksize();
  out.lastBlockSize = in.lastblocksize();
  out.hashes.reserve(in.hashes_size());
  for (const ::rsync::BlockHash& h : in.hashes()) out.hashes.push_back({h.weak(), h.strong()});
  return out;
}

void ToProto(const rsync::Operation& in, ::rsync::Operation* out) {
  out->set_data(in.data);
  out->set_start(in.start);
  out->set_count(in.count);
}

rsync::Operation FromProto(const ::rsync::Operation& in) {
  return rsync::Operation{in.data(), in.start(), in.count()};
}

Status protobufRsyncEncoder::Encode(const rsync::Transmission& transmission) {
  // After a failure the encoder is not touched again; later calls return the first error with this
  // prefix.
  if (error_) return Wrap(error_, "previous error encountered");
  if (auto st = encoder_->EncodeWithoutFlush(transmission); !st) {
    error_ = Wrap(st.error(), "unable to encode transmission");
    return error_;
  }
  // With 23 transmissions, the 10th and 20th calls flush and restart the count, and Finalize
  // writes the last three.
  if (++buffered_ == kBatch) {
    buffered_ = 0;
    if (auto st = encoder_->Flush(); !st) {
      error_ = Wrap(st.error(), "unable to write encoded messages");
      return error_;
    }
  }
  return Ok();
}

Status protobufRsyncEncoder::Finalize() {
  if (error_) return Wrap(error_, "previous error encountered");
  buffered_ = 0;
  if (auto st = encoder_->Flush(); !st) {
    error_ = Wrap(st.error(), "unable to write encoded messages");
    return error_;
  }
  return Ok();
}

}  // namespace larimo::ostrel::session::remote
