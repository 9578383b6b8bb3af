// Folder trees between devices. The sender walks the tree twice in one sorted order: the
// first walk goes to the receiver as a path list, from which it creates the folders (and in
// mirror mode deletes what the sender lacks); the second feeds five workers that send the
// files one by one as child file jobs of the task manager. Failed files are retried in later
// passes; three failures in a row of one worker end the transfer.
//
// Path record (little-endian): 2 bytes L = 6 + the path's length, 1 byte type, 1 byte 0,
// 4 bytes mode word, then the path (UTF-8, relative to the walked root, beginning with "/").
// The list is the records in walk order, the end record (type 3, empty path) when the walk
// succeeded, then two zero bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/result.h"
#include "lib/fs/filesystem.h"
#include "quarnexrsync/messages.h"
#include "quarnexrsync/server.h"

namespace larimo::quarnexrsync {

class RsyncDirJob;
class RsyncTaskManager;

inline constexpr size_t kPathBufferSize = 12288;              // bytes per list write
inline constexpr size_t kMaxPathBytes = kPathBufferSize - 8;  // longest path of a record
inline constexpr size_t kWalkQueue = 1000;                    // records pending per walk
inline constexpr int kDirFileWorkers = 5;
inline constexpr int kMaxConsecutiveFailures = 3;
// A ".gitignore" larger than this is not read (nothing is ignored then).
inline constexpr int64_t kMaxIgnoreFileBytes = 1024 * 1024;

// Waits of the folder transfer; tests shorten them.
struct DirTransferLimits {
  Duration networkPause = std::chrono::seconds(8);  // after a child failed to reach the peer
  Duration ioTimeout = std::chrono::seconds(60);    // per record read, and for the answer
};
DirTransferLimits& dirTransferLimits();

enum : uint8_t { kPathFile = 0, kPathDir = 1, kPathLink = 2, kPathEnd = 3 };

struct pathInfo {
  std::string Path;
  uint8_t PathType = kPathFile;
  uint32_t Mode = 0;
  bool IsFile() const { return PathType == kPathFile; }
  bool IsDir() const { return PathType == kPathDir; }
  bool IsLink() const { return PathType == kPathLink; }
  bool IsEnd() const { return PathType == kPathEnd; }
  const std::string& String() const { return Path; }
  bool operator==(const pathInfo&) const = default;
};

using PathChan = Chan<pathInfo>;

// Writes the records of `in` until it closes, batched in `buf` (kPathBufferSize bytes),
// then the closing zero length. Returns the number of records written, the end record not
// counted. A path longer than kMaxPathBytes fails.
Result<int64_t> writePaths(net::Conn& c, PathChan& in, MutableBytes buf);

// Reads records until the closing zero length and hands each to `fn`; the first error of
// `fn` ends the reading with it. Each record is read under a fresh read deadline.
Status readPaths(net::Conn& c, MutableBytes buf, const std::function<Status(pathInfo)>& fn);

// One record's bytes after its length field.
Result<pathInfo> ParsePathRecord(Bytes body);

// The sorted walk of `root` (an absolute path of `fs`) as records on a channel of
// kWalkQueue, with the root's ".gitignore" applied and the journal side files left out.
// With `strict`, an entry whose status cannot be read ends the walk (no end record), so a
// mirror never deletes because of it; otherwise such entries are skipped.
std::shared_ptr<PathChan> getSortPaths(const ContextPtr& ctx, fs::FilesystemPtr fs,
                                       std::string root, bool strict);

// The sender: the tree at `source` to `dest` on the job's target device. "move" removes the
// transferred files and then the folders left empty, only after success.
Status rsyncClientDir(const ContextPtr& ctx, const std::string& source, const std::string& dest,
                      const std::string& copySubAction, RsyncDirJob& job, RsyncTaskManager& mgr);

// The receiver of one path list, for a request that passed the root check; the caller
// answers with the result.
Status rsyncServerDir(const ContextPtr& ctx, net::Conn& c, const RsyncReq& req, MutableBytes buf,
                      const DestPlace& place);

// The version rule of mirror requests: "Malformed version: %s", or "version not match"
// below the protocol's version.
Status CheckMirrorVersion(std::string_view version);

}  // namespace larimo::quarnexrsync
