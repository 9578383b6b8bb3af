// The staging area of one local endpoint: every file content a transition will need is
// first rebuilt here, named after its synchronization path and the digest of what was
// actually written, so a file with other content can never be provided for a digest.
//
// A staging pass begins with the first Sink and ends with wipe(), which the endpoint calls
// after every transition. Removing a folder costs milliseconds on some disks, so wipe()
// only moves the root aside (to the root's name with "-wiped" appended) and a task of the
// stager removes it from there while the session goes on; a folder at that name left by a
// crash is removed the same way when the stager is made. A root left over from an earlier run (a
// crash before the wipe) is reused when it is a real folder owned by this user, so its files are
// still provided and the first cycle after a restart stages normally; anything else at that name (a
// link, a file, another user's folder) is refused.
//
// Used by one task at a time: the endpoint's Stage, the other side's Supply and the
// endpoint's Transition run one after another.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/result.h"
#include "base/signal.h"
#include "ostrel/pkg/rsync/receiver.h"
#include "ostrel/pkg/sync/hasher.h"
#include "ostrel/pkg/sync/transition.h"

namespace larimo::ostrel::session::local {

// The path of the staged file for `path` with content `digest` under `root`: a prefix
// folder named by the digest's first byte in hexadecimal, then the SHA-1 of the path and
// the digest, both in hexadecimal, joined by "_". An empty digest fails "entry digest too
// short". Answers the file path and the prefix folder's name.
Result<std::pair<std::string, std::string>> pathForStaging(std::string_view root,
                                                           std::string_view path,
                                                           std::string_view digest);

class stager final : public rsync::Sinker, public sync::Provider {
 public:
  // `root` is made (mode 0700, hidden when `hideRoot`) on first use; its parent must exist.
  // Files larger than `maximumFileSize` bytes are refused.
  stager(std::string root, bool hideRoot, std::unique_ptr<sync::Hasher> digester,
         uint64_t maximumFileSize);
  // Waits for the removal of a wiped root that is still under way.
  ~stager() override;
  stager(const stager&) = delete;
  stager& operator=(const stager&) = delete;

  Result<std::unique_ptr<rsync::WriteCloser>> Sink(std::string_view path) override;
  // Works whether or not this pass made the root; a missing file answers the
  // does-not-exist error unchanged.
  Result<std::string> Provide(std::string_view path, std::string_view digest) override;
  // Removes the root with everything in it (a failure is ignored) and starts a new pass.
  // The root's name is free when this returns; its contents may still be being removed.
  void wipe();
  // Returns once no removal of a wiped root is under way. Safe from any thread.
  void awaitRemoval();

  const std::string& Root() const { return root_; }

 private:
  friend class stagingSink;
  // Makes `dir` (one level, 0700), or accepts one that a previous run left when it is a
  // real folder owned by this user.
  Status EnsureDirectory(const std::string& dir);
  // Removes `wiped_` in a task of its own.
  void removeWipedInBackground();

  std::string root_;
  bool hideRoot_;
  std::unique_ptr<sync::Hasher> digester_;
  uint64_t maximumFileSize_;
  bool rootCreated_ = false;
  std::unordered_set<std::string> prefixCreated_;
  std::string wiped_;
  std::mutex removalLock_;  // guards `removal_`
  std::shared_ptr<Signal> removal_;
};

}  // namespace larimo::ostrel::session::local
