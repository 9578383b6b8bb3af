#include "quarnexrsync/sender.h"

#include <chrono>

#include "quarnexrsync/compress.h"
#include "quarnexrsync/delta.h"
#include "quarnexrsync/messages.h"
#include "quarnexrsync/rsync.h"
#include "quarnexrsync/signature.h"
#include "quarnexrsync/table.h"
#include "utils/fingerprint.h"

namespace larimo::quarnexrsync {
namespace {

// Bytes per write of a direct copy: the engine's buffer.
constexpr size_t kDirectChunk = kBufferSize;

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

Status WriteDirectly(const ContextPtr& ctx, fs::File& file, int64_t start, int64_t size,
                     net::Conn& c, FileJobState* job, uint64_t* sent) {
  std::vector<uint8_t> buf(kDirectChunk);
  int64_t off = start;
  while (!ctx->Done().IsSet()) {
    auto n = file.ReadAt(MutableBytes(buf.data(), buf.size()), off);
    if (!n && !Is(n.error(), ErrEOF)) return n.error();
    if (!n || *n == 0) {
      LARIMO_ASSIGN_OR_RETURN(bool ok, ReadFinishMark(c, kIoTimeout));
      if (!ok) return NewError("writeDirectly failed");
      if (job != nullptr) job->progress.store(100);
      return Ok();
    }
    LARIMO_RETURN_IF_ERROR(c.SetWriteDeadline(net::DeadlineIn(kIoTimeout)));
    LARIMO_RETURN_IF_ERROR(WriteFull(c, Bytes(buf.data(), *n)));
    *sent += *n;
    if (job != nullptr && size > 0) {
      job->progress.store(static_cast<int>((off + static_cast<int64_t>(*n)) * 99 / size));
    }
    off += static_cast<int64_t>(*n);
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
  LARIMO_ASSIGN_OR_RETURN(req.FastSourceHash, utils::FastHashFile(*src.file, src.size));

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
  {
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
      result = WriteDirectly(ctx, *src.file, resp.OpOffset, src.size, *conn, job, &st.directBytes);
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
