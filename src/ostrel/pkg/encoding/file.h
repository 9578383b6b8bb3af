// Records kept in files: read whole and decoded, or encoded and written atomically with
// mode 0600, so a reader never sees half a record and other users of the machine never
// see one at all.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ostrel/pkg/encoding/message.h"

namespace larimo::ostrel::encoding {

// Largest record file read back, in bytes; a longer file is refused before it is read.
inline constexpr size_t kMaxRecordFileBytes = size_t{1} << 30;

// Reads the file at `path` and hands its bytes to `unmarshal`. A missing file answers the
// does-not-exist error itself (fs::IsNotExist tells it from a broken record); other read
// failures are "unable to load file", decoding failures "unable to unmarshal data".
Status LoadAndUnmarshal(std::string_view path, const UnmarshalFunc& unmarshal);

// Stores what `marshal` gives at `path` (mode 0600) with WriteFileAtomic. Errors: "unable
// to marshal message", "unable to write message data".
Status MarshalAndSave(std::string_view path, const std::function<Result<std::string>()>& marshal);

template <Unmarshaler M>
Status LoadAndUnmarshalProtobuf(std::string_view path, M* message) {
  return LoadAndUnmarshal(path, UnmarshalerOf(message));
}

template <Marshaler M>
Status MarshalAndSaveProtobuf(std::string_view path, const M& message) {
  MarshalFunc marshal = MarshalerOf(message);
  return MarshalAndSave(path, [&]() -> Result<std::string> {
    std::string bytes;
    if (auto st = marshal(&bytes); !st) return st.error();
    return bytes;
  });
}

}  // namespace larimo::ostrel::encoding
