// The registry of this device's sync sessions: loads every saved session at start
// (starting those not paused), creates sessions, lists their states, and passes lifecycle
// requests to the sessions a Selection names.
//
// `sessionsLock_` guards the map and is held only while selecting, adding or removing,
// never while a controller operation runs (except in Shutdown). Creations are serialised
// by `createLock_`, so two creations never interleave.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "ostrel/pkg/session/controller.h"
#include "ostrel/pkg/session/session.h"
#include "ostrel/pkg/state/tracker.h"

namespace larimo::ostrel::session {

// Shortest session specification accepted, in characters.
inline constexpr size_t kMinimumSpecificationLength = 5;

class Manager {
 public:
  Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Result<std::string> Create(const url::URL& alpha, const url::URL& beta,
                             const Configuration& configuration,
                             const Configuration& configurationAlpha,
                             const Configuration& configurationBeta,
                             const std::map<std::string, std::string>& labels,
                             std::string_view prompter);
  // Waits until the tracker's index differs from `previousIndex` (never for 0), then
  // answers the index and copies of the selected sessions' states, oldest first.
  Result<std::pair<uint64_t, std::vector<State>>> List(const Selection& selection,
                                                       uint64_t previousIndex);
  larimo::Status Flush(const Selection& selection, std::string_view prompter, bool skipWait,
                       const ContextPtr& ctx);
  larimo::Status Pause(const Selection& selection, std::string_view prompter);
  larimo::Status Resume(const Selection& selection, std::string_view prompter);
  larimo::Status Terminate(const Selection& selection, std::string_view prompter);
  void Shutdown();

 private:
  friend Result<std::unique_ptr<Manager>> NewManager();
  Result<std::vector<std::shared_ptr<controller>>> selectControllers(const Selection& selection);

  std::shared_ptr<state::Tracker> tracker_;
  state::TrackingLock sessionsLock_;
  std::map<std::string, std::shared_ptr<controller>> sessions_;
  std::mutex createLock_;
};

// Loads every session file ("unable to compute sessions directory", "unable to read
// contents of sessions directory"); one that cannot be loaded is logged and skipped.
Result<std::unique_ptr<Manager>> NewManager();

}  // namespace larimo::ostrel::session
