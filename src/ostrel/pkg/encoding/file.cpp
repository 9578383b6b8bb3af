/*
 * Moves whole records between disk and memory, leaving their format to the callbacks. Loading
 * opens the file, checks its size, reads it, closes it and only then decodes. Saving encodes
 * first, so a failing encoder leaves the file at the path untouched.
 */
#include "ostrel/pkg/encoding/file.h"

#include "lib/fs/basicfs.h"
#include "ostrel/pkg/filesystem/atomic.h"

namespace larimo::ostrel::encoding {

namespace {

constexpr filesystem::Mode kRecordFileMode = 0600;

}  // namespace

Status LoadAndUnmarshal(std::string_view path, const UnmarshalFunc& unmarshal) {
  auto machine = fs::NewBasicFilesystem("/");
  auto file = machine->Open(path);
  if (!file) {
    if (fs::IsNotExist(file.error())) return file.error();
    return Wrap(file.error(), "unable to load file");
  }
  // An early refusal only: when Stat fails the load goes on, and ReadAll below is handed the same
  // limit.
  if (auto info = (*file)->Stat(); info && (*info)->Size() > int64_t(kMaxRecordFileBytes)) {
    (void)(*file)->Close();
    return Wrap(NewError("too large"), "unable to load file");
  }
  Result<std::string> data = ReadAll(**file, kMaxRecordFileBytes);
  (void)(*file)->Close();
  if (!data) return Wrap(data.error(), "unable to load file");
  // The file is already closed here, so a failing decoder has nothing to release.
  if (auto st = unmarshal(*data); !st) return Wrap(st.error(), "unable to unmarshal data");
  return Ok();
}

Status MarshalAndSave(std::string_view path, const std::function<Result<std::string>()>& marshal) {
  Result<std::string> data = marshal();
  if (!data) return Wrap(data.error(), "unable to marshal message");
  if (auto st = filesystem::WriteFileAtomic(path, *data, kRecordFileMode); !st) {
    return Wrap(st.error(), "unable to write message data");
  }
  return Ok();
}

}  // namespace larimo::ostrel::encoding
