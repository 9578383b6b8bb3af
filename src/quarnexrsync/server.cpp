/*
 * Serves one request per connection: reads and decodes it, places its destination under one of the
 * user's roots, then branches on the command. ResolveDest does the placing, and its DestPlace goes
 * to whichever handler runs, so the check comes before any of them. Refusals and unknown commands
 * are answered here through Answer, while the file and signature branches hand the prepared
 * response to their handler.
 */
#include "quarnexrsync/server.h"

#include "lib/fs/basicfs.h"
#include "quarnexrsync/dir_transfer.h"
#include "quarnexrsync/messages.h"
#include "quarnexrsync/receiver.h"
#include "quarnexrsync/rsync.h"
#include "utils/real_path.h"

namespace larimo::quarnexrsync {
namespace {

// An unset `err` leaves resp.Err as it was, so one path sends both success and failure.
Status Answer(net::Conn& c, MutableBytes buf, RsyncResp& resp, const Error& err) {
  if (err) resp.Err = err.message();
  LARIMO_RETURN_IF_ERROR(c.SetWriteDeadline(net::DeadlineIn(kIoTimeout)));
  return WriteMsg(c, resp.Encode(), buf);
}

// `path` is `root` or lies below it, compared by whole path elements.
bool Within(const std::string& path, const std::string& root) {
  // "/" needs its own case because the separator test below would look at the character after the
  // slash.
  if (root == "/") return true;
  if (path.size() == root.size()) return path == root;
  // With root "/data", "/data/a" passes but "/database" fails, as its character at index 5 is 'b'.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

Result<DestPlace> ResolveDest(const LinkUser& user, std::string_view dest,
                              const ServerOptions& opts) {
  if (user.userToken.empty() || HasDotDot(dest)) return ErrForbidden;
  const std::string path = ToOsPath(dest);
  if (path.empty() || path[0] != '/') return ErrForbidden;
  std::string best;
  for (const std::string& r : user.rootPaths) {
    const std::string root = utils::RealPathNormalize("", r);
    // An unusable root is skipped, not fatal: another root may still match.
    if (root.empty() || root[0] != '/' || HasDotDot(r)) continue;
    // The longest match wins: with roots "/data" and "/data/home", "/data/home/a" gets
    // "/data/home" and rel "a".
    if (Within(path, root) && root.size() >= best.size()) best = root;
  }
  if (best.empty()) return ErrForbidden;
  DestPlace p;
  p.root = best;
  p.abs = path;
  if (best == "/") {
    p.rel = path;
  } else {
    p.rel = path.size() == best.size() ? "." : path.substr(best.size() + 1);
  }
  p.fs = opts.openRoot ? opts.openRoot(best) : fs::NewBasicFilesystem(best);
  return p;
}

Status RsyncServerConn(const ContextPtr& ctx, net::ConnPtr conn, utils::Md5& hasher,
                       RsyncTaskManager* taskManager, const LinkUser& user,
                       const ServerOptions& opts) {
  struct Closer {
    net::Conn& c;
    // Closes the stream on every return below, including failed reads and decodes.
    ~Closer() { (void)c.Close(); }
  } closer{*conn};
  PooledBuffer buf;
  LARIMO_ASSIGN_OR_RETURN(std::string_view text, ReadMsgTimeout(*conn, buf.bytes(), kIoTimeout));
  LARIMO_ASSIGN_OR_RETURN(RsyncReq req, RsyncReq::Decode(text));
  RsyncResp resp;

  auto place = ResolveDest(user, req.Dest, opts);
  // A missing or empty token in the job record is accepted; only a differing one is refused.
  const bool otherUser = req.JobInfo && req.JobInfo->BasicInfo &&
                         !req.JobInfo->BasicInfo->UserToken.empty() &&
                         req.JobInfo->BasicInfo->UserToken != user.userToken;
  if (!place || otherUser) {
    (void)Answer(*conn, buf.bytes(), resp, ErrForbidden);
    return ErrForbidden;
  }
  req.Dest = place->abs;
  resp.Version = std::string(kVersion);

  if (req.Command.empty() || req.Command == kCommandRsync) {
    if (req.IsFile) return ReceiveFile(ctx, conn, buf.bytes(), req, resp, *place, taskManager);
    // The answer follows the directory transfer, since it carries the outcome.
    Status st = rsyncServerDir(ctx, *conn, req, buf.bytes(), *place);
    (void)Answer(*conn, buf.bytes(), resp, st ? Error() : st.error());
    return st;
  }
  if (req.Command == kCommandSigs) {
    return ServeSigs(ctx, *conn, buf.bytes(), req, resp, *place, hasher);
  }
  if (req.Command == kCommandFastHash) {
    if (auto st = ServeFastHash(*conn, buf.bytes(), req, resp, *place); !st) {
      (void)Answer(*conn, buf.bytes(), resp, st.error());
      return st;
    }
    return Ok();
  }
  const Error err = NewError("unknown command");
  (void)Answer(*conn, buf.bytes(), resp, err);
  return err;
}

}  // namespace larimo::quarnexrsync
