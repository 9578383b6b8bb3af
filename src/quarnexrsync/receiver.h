// The receiving side of a file transfer, of a signature chunk and of a fast-hash request,
// for a request that has passed the root check.
#pragma once

#include "base/context.h"
#include "base/net/conn.h"
#include "base/result.h"
#include "quarnexrsync/messages.h"
#include "quarnexrsync/server.h"
#include "utils/md5.h"

namespace larimo::quarnexrsync {

// Bytes of the content file written per write while operations are applied: copies and
// literals are gathered so the file and the journal see large writes.
inline constexpr size_t kApplyBuffer = 256 * 1024;

// The file transfer, start to finish: answers the request (and on failures that it answers,
// with `Err`), receives the data into the content file under the journal, checks it, moves
// it over the destination and writes the finish mark. `conn` may be switched to the
// compressed stream.
// A request with a job record is reported to `taskManager` (when not null) while it runs.
Status ReceiveFile(const ContextPtr& ctx, net::ConnPtr conn, MutableBytes buf, const RsyncReq& req,
                   RsyncResp& resp, const DestPlace& place, RsyncTaskManager* taskManager);

// "FastHash": answers the destination's size and fast hash (size 0 when it cannot be
// opened). A failing hash is returned for the caller to answer.
Status ServeFastHash(net::Conn& conn, MutableBytes buf, const RsyncReq& req, RsyncResp& resp,
                     const DestPlace& place);

// "Sigs": the signatures of one chunk of the destination.
Status ServeSigs(const ContextPtr& ctx, net::Conn& conn, MutableBytes buf, const RsyncReq& req,
                 RsyncResp& resp, const DestPlace& place, utils::Md5& md5);

}  // namespace larimo::quarnexrsync
