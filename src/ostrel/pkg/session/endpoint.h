// One side of a sync session, as the session controller drives it: wait for changes, scan,
// stage what a transition needs, send contents to the other side, apply changes, stop.
// The controller's task calls the operations one at a time; Shutdown may be called once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "ostrel/pkg/rsync/receiver.h"
#include "ostrel/pkg/rsync/records.h"
#include "ostrel/pkg/sync/change.h"
#include "ostrel/pkg/sync/entry.h"
#include "ostrel/pkg/sync/problem.h"

namespace larimo::ostrel::session {

struct ScanOutcome {
  sync::EntryPtr snapshot;  // absent: nothing at the root
  bool preservesExecutability = false;
  larimo::Status error;
  bool tryAgain = false;  // the failure is temporary: scan again
};

struct StageOutcome {
  std::vector<std::string> paths;  // still to be received, in the order asked
  std::vector<rsync::Signature> signatures;
  std::unique_ptr<rsync::Receiver> receiver;  // absent when nothing is needed
};

struct TransitionOutcome {
  std::vector<sync::EntryPtr> results;  // one per change
  std::vector<sync::Problem> problems;
  bool stagerMissingFiles = false;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Returns when something may have changed, or when `ctx` ends.
  virtual larimo::Status Poll(const ContextPtr& ctx) = 0;
  // The current tree; `full` asks for a scan that trusts nothing kept from before.
  virtual ScanOutcome Scan(const sync::EntryPtr& ancestor, bool full) = 0;
  virtual larimo::Status Shutdown() = 0;
  virtual Result<StageOutcome> Stage(const std::vector<std::string>& paths,
                                     const std::vector<std::string>& digests) = 0;
  virtual larimo::Status Supply(const std::vector<std::string>& paths,
                                const std::vector<rsync::Signature>& signatures,
                                rsync::Receiver& receiver) = 0;
  virtual Result<TransitionOutcome> Transition(const std::vector<sync::Change>& changes) = 0;
};

}  // namespace larimo::ostrel::session
