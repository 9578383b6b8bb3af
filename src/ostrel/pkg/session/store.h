// The files of sessions under the sync data directory: "sessions/<id>" holds the Session
// record, "archives/<id>" the Archive (the ancestor of the next cycle). Records are written
// atomically with mode 0600.
//
// The request record inside a Netpipe URL carries the user's token, so the session file
// keeps that URL's host name protected with the platform's per-user secret protection
// (keyed in the home-directory setting, which is the application's data folder). In memory
// the URL keeps the plain text. Files written with the plain text still load.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "ostrel/pkg/session/session.h"
#include "ostrel/pkg/sync/archive.h"

namespace larimo::ostrel::session {

// The path of the session file (the directory itself for an empty identifier), creating
// the directory when missing ("unable to compute/create sessions directory").
Result<std::string> pathForSession(std::string_view identifier);
// Likewise for the archive file ("unable to compute/create archives directory").
Result<std::string> pathForArchive(std::string_view identifier);

// Saves `session` with the Netpipe request records protected ("unable to protect endpoint
// credentials", or the encoding module's errors).
Status SaveSession(std::string_view path, const Session& session);
// Loads a session file; a does-not-exist error is answered unchanged.
Status LoadSession(std::string_view path, Session* session);

Status SaveArchive(std::string_view path, const sync::Archive& archive);
Status LoadArchive(std::string_view path, sync::Archive* archive);

}  // namespace larimo::ostrel::session
