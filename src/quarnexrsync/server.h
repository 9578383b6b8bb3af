// The receiver's entry point: one exchange on a stream that another device opened.
//
// Every request is held to the link's user: its destination must lie, by path components,
// inside one of that user's root folders, and every file call for it (the destination, its
// side files, folders made for it) runs on a file system rooted at that folder, which
// refuses any path or symbolic link that would lead out of it. A request outside the roots,
// with a ".." element, or whose job record names another user is answered "forbidden"
// before anything is opened or created.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/result.h"
#include "lib/fs/filesystem.h"
#include "utils/md5.h"

namespace larimo::quarnexrsync {

// The user that the link admitted, and that user's root folders on this device.
struct LinkUser {
  std::string userToken;               // a credential: never logged
  std::vector<std::string> rootPaths;  // absolute paths of the user's root folders
};

// Where a request's destination lies: the root folder's file system and the path in it.
struct DestPlace {
  fs::FilesystemPtr fs;
  std::string root;  // the root folder, normalised
  std::string rel;   // the destination relative to the root ("." for the root itself)
  std::string abs;   // root and rel joined: the key under which exchanges meet
};

// What the receiver's file calls run on. By default the machine's file system rooted at
// the root folder; tests put a wrapper in between to make calls fail.
struct ServerOptions {
  std::function<fs::FilesystemPtr(const std::string& root)> openRoot;
};

class RsyncTaskManager;  // the transfer task manager, which lists incoming transfers

// Places `dest` inside the user's roots, or "forbidden".
Result<DestPlace> ResolveDest(const LinkUser& user, std::string_view dest,
                              const ServerOptions& opts = {});

// Serves one exchange on `conn`: reads the request, checks it against `user`, answers and
// carries it out. Closes `conn` at the end and returns the exchange's error. `taskManager`
// may be null (no incoming transfer is listed then).
Status RsyncServerConn(const ContextPtr& ctx, net::ConnPtr conn, utils::Md5& hasher,
                       RsyncTaskManager* taskManager, const LinkUser& user,
                       const ServerOptions& opts = {});

}  // namespace larimo::quarnexrsync
