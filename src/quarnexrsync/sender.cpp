#include "quarnexrsync/sender.h"

#include <algorithm>
#include <chrono>

#include "quarnexrsync/compress.h"
#include "quarnexrsync/delta.h"
#include "quarnexrsync/messages.h"
#include "quarnexrsync/rsync.h"
#include "quarnexrsync/signature.h"
#include "quarnexrsync/table.h"
#include "utils/fingerprint.h"
#include "utils/md5.h"

namespace larimo::quarnexrsync {
namespace {

// Bytes per write of a direct copy: the engine's buffer.
constexpr int64_t kDirectChunk = kBufferSize;
// Chunks of a file read whole that leave in one write at most, each with its own share of
// the time limit: a small file goes in one piece, a slow link still gets the time per chunk,
// and a stalled one is found within a few limits.
constexpr int64_t kChunksPerWrite = 5;
// Files up to this size are read into memory once. It stays within the sizes whose fast
// hash is the MD5 of the whole file and that always travel as a direct copy.
constexpr int64_t kReadWholeLimit = 1024 * 1024;
static_assert(kReadWholeLimit <= utils::kWholeHashLimit && kReadWholeLimit <= kAcceptMinSize);

struct SourceFile {
  fs::FilePtr file;
  uint32_t mode = 0;
  int64_t size = 0;
  int64_t mtimeMs = 0;
};

Result<SourceFile> OpenSourceFile(fs::Filesystem& f, const std::string& path) {
  LARIMO_ASSIGN_OR_RETURN(fs::FileInfoPtr info, f.Lstat(path));
  SourceFile s;
  s.mode = info->Mode().bits();
  s.mtimeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(info->ModTime().time_since_epoch())
          .count();
  LARIMO_ASSIGN_OR_RETURN(s.file, f.Open(path));
  LARIMO_ASSIGN_OR_RETURN(int64_t end, s.file->Seek(0, kSeekEnd));
  if (auto at = s.file->Seek(0, kSeekStart); !at) return at.error();
  s.size = end;
  if (s.size / kBlockSize >= kMaxBlocks) return NewError("not support so large file");
  return s;
}

// The destination's fast hash and size, asked on a stream of its own.
Result<std::pair<std::string, int64_t>> RequestDestFastHash(const ContextPtr& ctx,
                                                            StreamFactory& factory, RsyncReq req,
                                                            MutableBytes buf) {
  auto conn = factory.OpenStream(ctx);
  if (!conn) {
    Log().Warnln("request dest hash failed, err=", conn.error());
    return ErrNetwork;
  }
  struct Closer {
    net::Conn& c;
    ~Closer() { (void)c.Close(); }
  } closer{**conn};
  req.Command = std::string(kCommandFastHash);
  LARIMO_RETURN_IF_ERROR(WriteMsg(**conn, req.Encode(), buf));
  LARIMO_ASSIGN_OR_RETURN(std::string_view text, ReadMsgTimeout(**conn, buf, kIoTimeout));
  LARIMO_ASSIGN_OR_RETURN(RsyncResp resp, RsyncResp::Decode(text));
  return std::make_pair(resp.FastDestHash, resp.DestFileSize);
}

// `whole`, when not empty, is the file's content read already: the chunks come from it.
Status WriteDirectly(const ContextPtr& ctx, fs::File& file, Bytes whole, int64_t start,
                     int64_t size, net::Conn& c, FileJobState* job, uint64_t* sent) {
  std::vector<uint8_t> buf(whole.empty() ? static_cast<size_t>(kDirectChunk) : 0);
  int64_t off = start;
  while (!ctx->Done().IsSet()) {
    // The receiver takes exactly `size` bytes: reading stops there rather than at the end
    // of the file, which costs a read that finds nothing.
    const size_t want =
        off < size ? static_cast<size_t>(std::min<int64_t>(size - off, kDirectChunk)) : 0;
    Bytes chunk;
    if (want > 0 && !whole.empty()) {
      // Read already: several chunks leave at once, cut as they would be sent one by one.
      chunk =
          whole.subspan(static_cast<size_t>(off),
                        static_cast<size_t>(std::min(size - off, kDirectChunk * kChunksPerWrite)));
    } else if (want > 0) {
      auto n = file.ReadAt(MutableBytes(buf.data(), want), off);
      if (!n && !Is(n.error(), ErrEOF)) return n.error();
      if (n) chunk = Bytes(buf.data(), *n);
    }
    if (chunk.empty()) {
      LARIMO_ASSIGN_OR_RETURN(bool ok, ReadFinishMark(c, kIoTimeout));
      if (!ok) return NewError("writeDirectly failed");
      if (job != nullptr) job->progress.store(100);
      return Ok();
    }
    const size_t got = chunk.size();
    const int64_t pieces = (static_cast<int64_t>(got) + kDirectChunk - 1) / kDirectChunk;
    LARIMO_RETURN_IF_ERROR(c.SetWriteDeadline(net::DeadlineIn(kIoTimeout * pieces)));
    LARIMO_RETURN_IF_ERROR(whole.empty() ? WriteFull(c, chunk)
                                         : WritePieces(c, chunk, kDirectChunk));
    *sent += got;
    if (job != nullptr && size > 0) {
      job->progress.store(static_cast<int>((off + static_cast<int64_t>(got)) * 99 / size));
    }
    off += static_cast<int64_t>(got);
  }
  return ContextError(ctx->Err());
}

}  // namespace

Status RsyncClientConn(const ContextPtr& ctx, StreamFactory& factory, utils::Md5& hasher,
                       fs::Filesystem& fs, const std::string& source, const std::string& dest,
                       std::string_view copySubAction, FileJobState* job, SendStats* stats) {
  SendStats local;
  SendStats& st = stats != nullptr ? *stats : local;
  PooledBuffer buf;
  LARIMO_ASSIGN_OR_RETURN(SourceFile src, OpenSourceFile(fs, source));

  RsyncReq req;
  req.Version = std::string(kVersion);
  req.Dest = dest;
  req.IsFile = true;
  req.FileMode = src.mode;
  req.AcceptSize = kAcceptSize;
  req.AcceptMinSize = kAcceptMinSize;
  req.SourceFileSize = src.size;
  req.Mtime = src.mtimeMs;
  if (job != nullptr) {
    job->totalBlock.store((src.size + kBlockSize - 1) / kBlockSize);
    job->totalSize.store(src.size);
    req.JobInfo = job->jobInfo;
  }
  // A small file is read once: its hash, its leading bytes and the bytes sent all come
  // from that read. A file that has shrunk since its size was taken is read as usual.
  std::vector<uint8_t> whole;
  if (src.size > 0 && src.size <= kReadWholeLimit) {
    whole.resize(static_cast<size_t>(src.size));
    auto n = src.file->ReadAt(MutableBytes(whole.data(), whole.size()), 0);
    if (!n || *n != whole.size()) whole.clear();
  }
  if (!whole.empty()) {
    req.FastSourceHash = utils::Hex(utils::Md5().Sum(whole.data(), whole.size()));
  } else {
    LARIMO_ASSIGN_OR_RETURN(req.FastSourceHash, utils::FastHashFile(*src.file, src.size));
  }

  if (src.size > kFullHashLimit) {
    LARIMO_ASSIGN_OR_RETURN(auto destHash, RequestDestFastHash(ctx, factory, req, buf.bytes()));
    if (destHash.second > 0 && destHash.first == req.FastSourceHash) {
      if (auto h = utils::HashFile(*src.file); h) req.SourceHash = *h;
    }
  } else {
    req.SourceHash = req.FastSourceHash;
  }

  req.Command = std::string(kCommandRsync);
  hasher.Reset();
  if (!whole.empty()) {
    req.Compress =
        !IsCompressFile(source, Bytes(whole.data(), std::min(whole.size(), kSniffBytes)));
  } else {
    uint8_t head[kSniffBytes];
    auto n = src.file->ReadAt(MutableBytes(head, sizeof head), 0);
    const size_t got = n ? *n : 0;
    req.Compress = !IsCompressFile(source, Bytes(head, got));
  }

  auto opened = factory.OpenStream(ctx);
  if (!opened) {
    Log().Warnln("rsync connect failed err=", opened.error());
    return ErrNetwork;
  }
  net::ConnPtr conn = *opened;
  if (job != nullptr) {
    conn = NewCountingConn(conn, *job);
    job->connected.store(true);
  }
  struct Closer {
    net::Conn& c;
    ~Closer() { (void)c.Close(); }
  } closer{*conn};

  if (auto w = WriteMsg(*conn, req.Encode(), buf.bytes()); !w) {
    Log().Warnln("rsyncClient writeMsg failed");
    return w;
  }
  auto text = ReadMsgTimeout(*conn, buf.bytes(), kIoTimeout);
  if (!text) {
    Log().Warnln("rsyncClient readMsg Resp failed err=", text.error());
    return text.error();
  }
  LARIMO_ASSIGN_OR_RETURN(RsyncResp resp, RsyncResp::Decode(*text));

  Status result;
  if (resp.Err == kFinishMark) {
    st.upToDate = true;
    if (job != nullptr) job->progress.store(100);
  } else if (!resp.Err.empty()) {
    return NewError(resp.Err);
  } else if (resp.Version.empty()) {
    return ErrVersionNotMatch;
  } else {
    // A peer's offset outside the file would make us read or send nonsense.
    if (resp.OpOffset < 0 || resp.OpOffset > src.size) {
      return Errorf("resume offset {} outside the source", resp.OpOffset);
    }
    st.startOffset = resp.OpOffset;
    if (req.Compress) conn = NewCompStream(conn);
    const bool direct = src.size <= kAcceptMinSize || resp.DestFileSize <= kAcceptMinSize ||
                        (kAcceptSize != 0 && resp.DestFileSize > kAcceptSize);
    if (direct) {
      result = WriteDirectly(ctx, *src.file, Bytes(whole.data(), whole.size()), resp.OpOffset,
                             src.size, *conn, job, &st.directBytes);
    } else {
      st.delta = true;
      auto [dctx, cancel] = WithCancel(ctx);
      SigRequest sigs(dctx, factory, dest, resp.DestFileSize, TableStartBlock(resp.OpOffset));
      auto table = BlockTable::New(dctx, resp.OpOffset, sigs);
      if (!table) {
        cancel();
        return table.error();
      }
      OpWriter ops(*conn, resp.OpOffset, job);
      result = DeltaSearch(dctx, *src.file, hasher, resp.OpOffset, **table, ops);
      cancel();
      if (result) result = ops.Finish();
      st.literalBytes = ops.literalBytes();
      st.copies = ops.copies();
    }
  }
  if (result && copySubAction == "move") {
    (void)src.file->Close();
    (void)fs.Remove(source);
  }
  return result;
}

}  // namespace larimo::quarnexrsync
