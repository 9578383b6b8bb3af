// The contract every record of the message protocol meets, so that the framings and the
// routers carry any of them.
//
// Encoding order on the wire: known fields in ascending field number (zero scalars and empty
// texts left out, present embedded records always written, map entries in the map's order),
// then the unknown bytes kept from decoding, verbatim. Encoding never fails; the error of the
// encoding calls is always empty and exists so that callers treat every record alike.
#pragma once

#include <cstddef>
#include <string>

#include "base/io.h"
#include "base/result.h"

namespace larimo::json {
class Writer;
struct Value;
}  // namespace larimo::json

namespace larimo::message {

class MessageBody {
 public:
  virtual ~MessageBody() = default;

  // Exact length of the encoding.
  virtual size_t Size() const = 0;
  // Writes the encoding back to front so that it ends at the end of `buf`; returns the
  // count. Callers pass a buffer exactly Size() long. A buffer too short for the encoding is
  // a programming error and stops the process.
  virtual Result<size_t> MarshalToSizedBuffer(MutableBytes buf) const = 0;
  // Decodes into the record without clearing it first: scalars and texts are replaced, maps
  // and lists grow, embedded records merge, unknown fields are appended.
  virtual Status Unmarshal(Bytes data) = 0;
  // Clears every field and the kept unknown bytes.
  virtual void Reset() = 0;
  // The compact one-line text form, for logs. Keys, credentials and user tokens are never
  // shown: such a field prints as "[redacted]" when set.
  virtual std::string String() const = 0;

  // A new buffer of exactly Size() bytes holding the encoding.
  Result<std::string> Marshal() const;
  // Encodes into the first Size() bytes of `buf`; a shorter buffer stops the process.
  Result<size_t> MarshalTo(MutableBytes buf) const;
};

}  // namespace larimo::message

// Declares the MessageBody operations inside a record's class, plus field-wise equality
// (unknown bytes included) and the JSON form used where a record travels inside JSON (members
// keyed by schema name, zero values left out, enums as numbers, a missing map value as null;
// reading ignores unknown members, matches names without regard to letter case and fails on a
// value of the wrong JSON type). Their definitions come from the record's field table.
#define LARIMO_MESSAGE_DECLARE_OPERATIONS(R)                                                \
  size_t Size() const override;                                                             \
  ::larimo::Result<size_t> MarshalToSizedBuffer(::larimo::MutableBytes buf) const override; \
  ::larimo::Status Unmarshal(::larimo::Bytes data) override;                                \
  void Reset() override;                                                                    \
  std::string String() const override;                                                      \
  bool operator==(const R& other) const;                                                    \
  void WriteJSON(::larimo::json::Writer& w) const;                                          \
  ::larimo::Status ReadJSON(const ::larimo::json::Value& v);
