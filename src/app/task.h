// The transfer-task routes of the HTTP API: cancel a job, the progress of a batch of jobs
// for one progress bar, and the jobs listed by direction. Every route acts only on the
// session user's jobs, and no answer carries a user token.
#pragma once

#include <string>
#include <vector>

#include "app/appbase.h"
#include "app/gateway.h"
#include "lib/http/router.h"
#include "message/job_records.h"
#include "models/task_records.h"
#include "quarnexrsync/transport.h"

namespace larimo::app {

// Limit of the write that puts the transfer request on a new stream.
inline constexpr Duration kRsyncRequestWriteTimeout = std::chrono::seconds(10);

// Opens the transfer engine's streams to other devices for `app`: a transport stream with
// every path kind allowed that already carries the "/rsync/request" message.
std::shared_ptr<quarnexrsync::RsyncTransport> NewRsyncTransport(std::weak_ptr<AppBase> app);

// The far side of a transfer that another device pushes here ("/rsync/request" on the
// device-to-device router): only the link's own user, and only inside that user's roots.
// Closes `conn`.
Status rsyncRequestHandler(AppBase& app, const ContextPtr& ctx, const message::Message& msg,
                           const net::ConnPtr& conn);

models::TaskInfo jobToTask(const message::RsyncJobInfo& job);
// No list at all for an empty list.
models::RefList<models::TaskInfo> jobToTasks(const std::vector<message::RsyncJobInfo>& jobs);

Outcome taskCancel(const Identity& who, Gateway& g, http::ResponseWriter& w, http::Request& r,
                   const http::Params& ps);
Outcome taskStatus(const Identity& who, Gateway& g, http::ResponseWriter& w, http::Request& r,
                   const http::Params& ps);
Outcome taskListByType(const Identity& who, Gateway& g, http::ResponseWriter& w, http::Request& r,
                       const http::Params& ps);

}  // namespace larimo::app
