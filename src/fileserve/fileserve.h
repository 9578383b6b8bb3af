// The file routes of one user: the JSON routes of the file, recent and star API, the
// upload route, the raw-file route "/fileserve/*filepath" and the thumbnail route
// "/imageonline/:img/*filepath". The router checks no identity: whoever reaches it acts
// as the explorer's user.
#pragma once

#include <memory>

#include "api/files.h"
#include "lib/http/router.h"
#include "lib/logger/logger.h"

namespace larimo::fileserve {

// Code and scope of the file routes' error envelope.
inline constexpr int64_t kFileErrorCode = -10001;
inline constexpr const char* kFileErrorScope = "filebasic";
// Bytes of a JSON request body that are read, at most.
inline constexpr size_t kMaxJsonBody = 8 << 20;

// Holds `explorer` for its whole life. Built once; ServeHTTP may run on many tasks.
std::shared_ptr<http::Router> NewFileRouter(std::shared_ptr<api::FileExplorer> explorer);

// A handler of the wrapped routes: an error is answered with the -10001 envelope.
using FileFn = std::function<Status(http::ResponseWriter&, http::Request&, const http::Params&,
                                    api::FileExplorer&)>;

// The logging facility "fileserve".
const logger::Logger& FileserveLog();

// The raw routes (raw.cpp).
void ServeRaw(http::ResponseWriter& w, http::Request& r, const http::Params& p,
              api::FileExplorer& explorer);
Status ImageOnline(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                   api::FileExplorer& explorer);
Status FileUpload(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                  api::FileExplorer& explorer);

}  // namespace larimo::fileserve
