// The controller of one session: creates or loads its files, connects both endpoints
// through the protocol-handler table, and runs the session's loop in a task of its own
// (wait for changes, scan both sides, reconcile against the archive, stage, transition,
// save the new archive). It keeps the session's State for listings and carries out flush,
// pause, resume, shut-down and termination.
//
// Locks: `lifecycleLock_` (held for the whole of flush, halt and resume, including their
// waits) is taken before `stateLock_`, which guards `state_` and the record's `paused` and
// is held only for short updates and copies. Every state change unlocks `stateLock_` with
// notification, which wakes the manager's listings. The loop task is the only writer of
// the state while it runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "ostrel/pkg/session/configuration.h"
#include "ostrel/pkg/session/endpoint.h"
#include "ostrel/pkg/session/session.h"
#include "ostrel/pkg/state/tracker.h"

namespace larimo::ostrel::session {

// Waits of the loop; tests shorten them.
struct ControllerTiming {
  std::chrono::milliseconds reconnectWait{30'000};
  std::chrono::milliseconds rescanWait{5'000};
};
ControllerTiming& ControllerTimes();

// Points of a cycle at which a test may edit the folders or stop the process.
enum CyclePoint {
  CyclePointStaged = 0,             // both sides scanned and staged; nothing applied yet
  CyclePointAlphaTransitioned = 1,  // alpha's changes applied; beta's may still be running
  CyclePointBetaTransitioning = 2,  // beta's changes about to be applied
  CyclePointTransitioned = 3,       // both sides applied; the new archive not yet saved
};
// Called by every session's loop, from its own tasks, at each point; empty outside tests.
// Set it before any session starts.
std::function<void(CyclePoint)>& CycleHook();

enum HaltMode { HaltModePause = 0, HaltModeShutdown = 1, HaltModeTerminate = 2 };

class controller : public std::enable_shared_from_this<controller> {
 public:
  static Result<std::shared_ptr<controller>> newSession(
      std::shared_ptr<state::Tracker> tracker, const url::URL& alpha, const url::URL& beta,
      const Configuration& configuration, const Configuration& configurationAlpha,
      const Configuration& configurationBeta, const std::map<std::string, std::string>& labels,
      std::string_view prompter);
  // Running unless the saved record is paused.
  static Result<std::shared_ptr<controller>> loadSession(std::shared_ptr<state::Tracker> tracker,
                                                         std::string_view identifier);

  State currentState();
  // Asks for a cycle now; without `skipWait` waits until it has ended and answers its fate.
  larimo::Status flush(std::string_view prompter, bool skipWait, const ContextPtr& ctx);
  larimo::Status halt(HaltMode mode, std::string_view prompter);
  larimo::Status resume(std::string_view prompter);

  // The session record, shared with the state; read-only for callers.
  std::shared_ptr<const Session> session() const { return session_; }

  controller(std::shared_ptr<state::Tracker> tracker, std::shared_ptr<Session> session,
             std::string sessionPath, std::string archivePath);

 private:
  using FlushRequest = std::shared_ptr<Chan<Error>>;
  using FlushQueue = Chan<FlushRequest>;

  void start(std::shared_ptr<Endpoint> alpha, std::shared_ptr<Endpoint> beta);
  void run(const ContextPtr& ctx, std::shared_ptr<Endpoint> alpha, std::shared_ptr<Endpoint> beta,
           std::shared_ptr<FlushQueue> flushes);
  Error synchronize(const ContextPtr& ctx, Endpoint& alpha, Endpoint& beta, FlushQueue& flushes);
  // Stops the loop and waits for it. Requires lifecycleLock_.
  void stopLoop();
  template <typename F>
  void update(F change, bool notify = true);

  std::string sessionPath_;
  std::string archivePath_;
  state::TrackingLock stateLock_;
  std::shared_ptr<Session> session_;
  Configuration mergedAlphaConfiguration_;
  Configuration mergedBetaConfiguration_;
  State state_;
  std::mutex lifecycleLock_;
  bool disabled_ = false;
  CancelFunc cancel_;
  std::shared_ptr<FlushQueue> flushRequests_;
  std::shared_ptr<Signal> done_;
};

// Connecting an endpoint through the handler table ("unknown protocol: %s", "unable to
// connect to endpoint").
Result<std::shared_ptr<Endpoint>> connect(const url::URL& url, std::string_view prompter,
                                          std::string_view session, Version version,
                                          const Configuration& configuration, bool alpha);

}  // namespace larimo::ostrel::session
