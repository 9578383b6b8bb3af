// The sending side of a file transfer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "lib/fs/filesystem.h"
#include "quarnexrsync/job.h"
#include "quarnexrsync/transport.h"
#include "utils/md5.h"

namespace larimo::quarnexrsync {

// The full-hash threshold: up to this size the fast file hash is the MD5 of the whole file.
inline constexpr int64_t kFullHashLimit = 20 * 1024 * 1024;  // bytes

// How one transfer went, for callers that report it.
struct SendStats {
  bool upToDate = false;    // the receiver already had the file
  bool delta = false;       // the block delta ran (else a direct copy or nothing)
  int64_t startOffset = 0;  // where the receiver's content file continued
  uint64_t literalBytes = 0;
  uint64_t copies = 0;
  uint64_t directBytes = 0;
};

// Sends the file at `source` (a path of `fs`) to `dest` on the receiver: asks for the
// destination's fast hash when the source is above 20 MiB, lets the receiver skip a file
// it already has, else sends it whole from the receiver's resume point or as a block delta
// against the receiver's file, and waits for the finish mark. With `copySubAction` "move"
// the source is removed after success, never after a failure. `job` may be null; `stats`
// may be null.
Status RsyncClientConn(const ContextPtr& ctx, StreamFactory& factory, utils::Md5& hasher,
                       fs::Filesystem& fs, const std::string& source, const std::string& dest,
                       std::string_view copySubAction, FileJobState* job,
                       SendStats* stats = nullptr);

}  // namespace larimo::quarnexrsync
