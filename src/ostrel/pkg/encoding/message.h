// How the encoding module reaches a record's bytes. A record type takes part by offering,
// in its own namespace, either
//   Status MarshalAppend(const M&, std::string* out)   (appends its encoding), or
//   Result<std::string> Marshal(const M&)
// and, for reading,
//   Status Unmarshal(std::string_view data, M* out).
// The sync records' codec (ostrel/pkg/sync/codec.h) and the delta records
// (ostrel/pkg/rsync/records.h) offer these.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larimo::ostrel::encoding {

// Appends one record's encoding to `out`.
using MarshalFunc = std::function<Status(std::string* out)>;
// Replaces a record with the one that `data` encodes.
using UnmarshalFunc = std::function<Status(std::string_view data)>;

template <typename M>
concept AppendMarshaler = requires(const M& m, std::string* out) {
  { MarshalAppend(m, out) } -> std::convertible_to<Status>;
};
template <typename M>
concept ValueMarshaler = requires(const M& m) {
  { Marshal(m) } -> std::same_as<Result<std::string>>;
};
template <typename M>
concept Marshaler = AppendMarshaler<M> || ValueMarshaler<M>;
template <typename M>
concept Unmarshaler = requires(std::string_view data, M* m) {
  { Unmarshal(data, m) } -> std::convertible_to<Status>;
};

template <Marshaler M>
MarshalFunc MarshalerOf(const M& m) {
  if constexpr (AppendMarshaler<M>) {
    return [&m](std::string* out) -> Status { return MarshalAppend(m, out); };
  } else {
    return [&m](std::string* out) -> Status {
      Result<std::string> bytes = Marshal(m);
      if (!bytes) return bytes.error();
      out->append(*bytes);
      return Ok();
    };
  }
}

template <Unmarshaler M>
UnmarshalFunc UnmarshalerOf(M* m) {
  return [m](std::string_view data) -> Status { return Unmarshal(data, m); };
}

}  // namespace larimo::ostrel::encoding
