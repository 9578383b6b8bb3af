/*
 * Keeps two endpoints in step through one background loop per session, which connects both sides
 * and repeats poll, scan, reconcile, stage, transition and save until an error or a cancellation
 * ends the cycle. After an error the loop drops both endpoints, waits and connects again. The
 * archive on disk holds the ancestor that both sides are compared with, so it carries progress
 * across reconnects and restarts. Flush, halt and resume are serialized by lifecycleLock_, while
 * state_ is shared with the loop under stateLock_. The loop has to be stopped before its files are
 * removed or a new loop is started.
 */
#include "ostrel/pkg/session/controller.h"

#include <chrono>

#include "base/random.h"
#include "base/select.h"
#include "base/task.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/filesystem.h"
#include "ostrel/pkg/ostrel/version.h"
#include "ostrel/pkg/prompt/prompt.h"
#include "ostrel/pkg/rsync/receiver.h"
#include "ostrel/pkg/session/protocol.h"
#include "ostrel/pkg/session/store.h"
#include "ostrel/pkg/sync/archive.h"
#include "ostrel/pkg/sync/executability.h"
#include "ostrel/pkg/sync/reconcile.h"
#include "ostrel/pkg/sync/scan.h"

namespace larimo::ostrel::session {

// Handed out by mutable reference; the loop reads the waits afresh each time it sleeps, so a
// change takes effect at the next wait.
ControllerTiming& ControllerTimes() {
  static ControllerTiming timing;
  return timing;
}

// Empty until someone sets it, in which case Reach does nothing. A hook must tolerate concurrent
// calls: the alpha transition reports from its own task while the loop's task reports for beta.
std::function<void(CyclePoint)>& CycleHook() {
  static std::function<void(CyclePoint)> hook;
  return hook;
}

namespace {

void Reach(CyclePoint point) {
  if (CycleHook()) CycleHook()(point);
}

// The result is dropped on purpose of the cast: a message that cannot be shown does not stop the
// operation it describes.
void Prompt(std::string_view prompter, std::string_view text) {
  (void)prompt::Message(prompter, text);
}

// Runs `fn` in a task and answers a signal set when it has ended.
std::shared_ptr<Signal> Spawn(std::string name, std::function<void()> fn) {
  // Shared between the task and the caller, so a caller that stops waiting, as reconnect does on
  // cancellation, leaves the task a valid signal to set.
  auto done = std::make_shared<Signal>();
  Go(std::move(name), [fn = std::move(fn), done] {
    fn();
    done->Set();
  });
  return done;
}

// The returned paths must be an ordered subset of the requested ones.
bool OrderedSubset(const std::vector<std::string>& all, const std::vector<std::string>& sub) {
  // One forward walk checks membership and order together. With all = {a, b, c}, sub = {a, c}
  // passes; {c, a} fails, because finding c moves i to 3 and nothing is left to match a. An empty
  // sub passes.
  size_t i = 0;
  for (const std::string& p : sub) {
    while (i < all.size() && all[i] != p) ++i;
    if (i == all.size()) return false;
    // Stepping past the match makes a repeated path fail unless `all` repeats it as well.
    ++i;
  }
  return true;
}

// Dials in a separate task so that cancelling ctx frees the loop at once, even while connect is
// still blocked. The slot's mutex settles whether the caller or the task deals with the outcome.
Result<std::shared_ptr<Endpoint>> reconnect(const ContextPtr& ctx, const url::URL& u,
                                            std::string identifier, Version version,
                                            const Configuration& configuration, bool alpha) {
  struct Slot {
    std::mutex mu;
    bool abandoned = false;
    Result<std::shared_ptr<Endpoint>> result = NewError("no result");
  };
  auto slot = std::make_shared<Slot>();
  // Everything is captured by value because the task can outlive this call and the references
  // passed to it.
  auto done = Spawn("ostrel-session-connect", [slot, u, identifier, version, configuration, alpha] {
    auto r = connect(u, "", identifier, version, configuration, alpha);
    std::lock_guard<std::mutex> lock(slot->mu);
    // The caller has already left, so nobody would collect this endpoint; the task shuts it down
    // itself.
    if (slot->abandoned) {
      if (r) (void)(*r)->Shutdown();
      return;
    }
    slot->result = std::move(r);
  });
  bool cancelled = false;
  Select().On(*done, nullptr).On(ctx->Done(), [&] { cancelled = true; }).Run();
  std::lock_guard<std::mutex> lock(slot->mu);
  // A dial that has finished wins over a cancellation seen at the same moment: its result is
  // handed over, and run then shuts the endpoint down on its way out.
  if (cancelled && !done->IsSet()) {
    slot->abandoned = true;
    return NewError("reconnect cancelled");
  }
  return std::move(slot->result);
}

}  // namespace

Result<std::shared_ptr<Endpoint>> connect(const url::URL& u, std::string_view prompter,
                                          std::string_view identifier, Version version,
                                          const Configuration& configuration, bool alpha) {
  bool found = false;
  auto handler = LookupProtocolHandler(u.protocol(), &found);
  if (!found) return Errorf("unknown protocol: {}", url::String(u.protocol()));
  auto e = handler->Dial(u, prompter, identifier, version, configuration, alpha);
  if (!e) return Wrap(e.error(), "unable to connect to endpoint");
  return e;
}

controller::controller(std::shared_ptr<state::Tracker> tracker, std::shared_ptr<Session> session,
                       std::string sessionPath, std::string archivePath)
    : sessionPath_(std::move(sessionPath)),
      archivePath_(std::move(archivePath)),
      stateLock_(std::move(tracker)),
      session_(std::move(session)) {
  // Endpoint settings override the session-wide ones. The merge is done once here, and both the
  // loop and resume connect with these merged copies.
  mergedAlphaConfiguration_ =
      MergeConfigurations(session_->configuration(), session_->configurationalpha());
  mergedBetaConfiguration_ =
      MergeConfigurations(session_->configuration(), session_->configurationbeta());
  // The state points at the same record as session_, so a change to the record, such as the paused
  // flag, has to be made under stateLock_.
  state_.session = session_;
}

// Runs `change` with stateLock_ held, so it should stay short and must not call update again.
// Passing false for notify suits a change that may turn out to alter nothing.
template <typename F>
void controller::update(F change, bool notify) {
  stateLock_.Lock();
  change(state_);
  if (notify) {
    stateLock_.Unlock();
  } else {
    stateLock_.UnlockWithoutNotify();
  }
}

Result<std::shared_ptr<controller>> controller::newSession(
    std::shared_ptr<state::Tracker> tracker, const url::URL& alpha, const url::URL& beta,
    const Configuration& configuration, const Configuration& configurationAlpha,
    const Configuration& configurationBeta, const std::map<std::string, std::string>& labels,
    std::string_view prompter) {
  // Both endpoints are connected before anything is written, so an unreachable side leaves no
  // session files behind.
  Prompt(prompter, "Creating session...");
  const std::string identifier = NewUUID();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  // Only the part below one second remains: 12.345 s since the epoch is stored as 12 seconds and
  // 345000000 nanoseconds.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds);
  Configuration mergedAlpha = MergeConfigurations(configuration, configurationAlpha);
  Configuration mergedBeta = MergeConfigurations(configuration, configurationBeta);

  auto alphaEndpoint = connect(alpha, prompter, identifier, ::session::Version1, mergedAlpha, true);
  if (!alphaEndpoint) return Wrap(alphaEndpoint.error(), "unable to connect to alpha");
  auto betaEndpoint = connect(beta, prompter, identifier, ::session::Version1, mergedBeta, false);
  if (!betaEndpoint) {
    (void)(*alphaEndpoint)->Shutdown();
    return Wrap(betaEndpoint.error(), "unable to connect to beta");
  }
  // Until start takes the endpoints over, every failure below has to shut both of them down.
  auto shutdownBoth = [&] {
    (void)(*alphaEndpoint)->Shutdown();
    (void)(*betaEndpoint)->Shutdown();
  };

  // The record keeps the three configurations unmerged, so the controller's constructor can derive
  // the merged ones again after a reload.
  auto session = std::make_shared<Session>();
  session->set_identifier(identifier);
  session->set_version(::session::Version1);
  session->mutable_creationtime()->set_seconds(seconds.count());
  session->mutable_creationtime()->set_nanos(static_cast<int32_t>(nanos.count()));
  session->set_creatingversionmajor(kVersionMajor);
  session->set_creatingversionminor(kVersionMinor);
  session->set_creatingversionpatch(kVersionPatch);
  *session->mutable_alpha() = alpha;
  *session->mutable_beta() = beta;
  *session->mutable_configuration() = configuration;
  *session->mutable_configurationalpha() = configurationAlpha;
  *session->mutable_configurationbeta() = configurationBeta;
  for (const auto& [k, v] : labels) (*session->mutable_labels())[k] = v;

  auto sessionPath = pathForSession(identifier);
  if (!sessionPath) {
    shutdownBoth();
    return Wrap(sessionPath.error(), "unable to compute session path");
  }
  auto archivePath = pathForArchive(identifier);
  if (!archivePath) {
    shutdownBoth();
    return Wrap(archivePath.error(), "unable to compute archive path");
  }
  if (auto st = SaveSession(*sessionPath, *session); !st) {
    shutdownBoth();
    return Wrap(st.error(), "unable to save session");
  }
  // The empty archive gives the first cycle something to load. If it cannot be saved, the record
  // just written is unlinked, so that a later load does not pick up a session whose creation
  // failed.
  if (auto st = SaveArchive(*archivePath, sync::Archive{}); !st) {
    ::unlink(sessionPath->c_str());
    shutdownBoth();
    return Wrap(st.error(), "unable to save archive");
  }
  auto c = std::make_shared<controller>(std::move(tracker), std::move(session), *sessionPath,
                                        *archivePath);
  c->start(*alphaEndpoint, *betaEndpoint);
  return c;
}

Result<std::shared_ptr<controller>> controller::loadSession(std::shared_ptr<state::Tracker> tracker,
                                                            std::string_view identifier) {
  auto sessionPath = pathForSession(identifier);
  if (!sessionPath) return Wrap(sessionPath.error(), "unable to compute session path");
  auto archivePath = pathForArchive(identifier);
  if (!archivePath) return Wrap(archivePath.error(), "unable to compute archive path");
  auto session = std::make_shared<Session>();
  if (auto st = LoadSession(*sessionPath, session.get()); !st) {
    return Wrap(st.error(), "unable to load session configuration");
  }
  // The mutable accessors create these messages when the stored record lacks them, so validation
  // sees them as present but unset.
  session->mutable_configurationalpha();
  session->mutable_configurationbeta();
  if (auto st = EnsureValid(session.get()); !st) {
    return Wrap(st.error(), "invalid session found on disk");
  }
  // Read now because the next statement moves `session` away.
  const bool paused = session->paused();
  auto c = std::make_shared<controller>(std::move(tracker), std::move(session), *sessionPath,
                                        *archivePath);
  // With null endpoints the loop does the connecting, so loading does not wait for the network. A
  // paused session gets no loop; its empty cancel_ is what flush reports as paused.
  if (!paused) c->start(nullptr, nullptr);
  return c;
}

// Expects that no loop is running: it overwrites cancel_, flushRequests_ and done_. It also needs
// the controller to be owned by a shared_ptr already, so it cannot be called from the constructor.
void controller::start(std::shared_ptr<Endpoint> alpha, std::shared_ptr<Endpoint> beta) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  // A new queue for each loop keeps requests left over from a stopped loop away from the next one.
  // It holds one pending request.
  flushRequests_ = std::make_shared<FlushQueue>(1);
  done_ = std::make_shared<Signal>();
  // The loop keeps the controller alive through `self`, and keeps its own references to the queue
  // and the signal because stopLoop resets the members.
  auto self = shared_from_this();
  auto flushes = flushRequests_;
  auto done = done_;
  Go("ostrel-session-loop", [self, ctx = ctx, alpha, beta, flushes, done] {
    self->run(ctx, alpha, beta, flushes);
    done->Set();
  });
}

// The copy is made under the lock, so the caller gets a consistent state. A read changes nothing,
// so watchers are not woken.
State controller::currentState() {
  stateLock_.Lock();
  State copy = Copy(state_);
  stateLock_.UnlockWithoutNotify();
  return copy;
}

// Only a missing side is dialled on each pass. If alpha connects and beta fails, alpha is kept,
// the loop waits reconnectWait, and the next pass tries beta alone. Connection errors here are not
// recorded in the state; they show only as a side that is not connected.
void controller::run(const ContextPtr& ctx, std::shared_ptr<Endpoint> alpha,
                     std::shared_ptr<Endpoint> beta, std::shared_ptr<FlushQueue> flushes) {
  const std::string id = session_->identifier();
  const Version version = session_->version();
  while (!ctx->Done().IsSet()) {
    if (!alpha) {
      update([](State& s) { s.status = ConnectingAlpha; });
      if (auto e = reconnect(ctx, session_->alpha(), id, version, mergedAlphaConfiguration_, true);
          e) {
        alpha = *e;
      }
    }
    update([&](State& s) { s.alphaConnected = alpha != nullptr; });
    // Without this check a cancellation during alpha's dial would still begin one for beta.
    if (ctx->Done().IsSet()) break;
    if (!beta) {
      update([](State& s) { s.status = ConnectingBeta; });
      if (auto e = reconnect(ctx, session_->beta(), id, version, mergedBetaConfiguration_, false);
          e) {
        beta = *e;
      }
    }
    update([&](State& s) { s.betaConnected = beta != nullptr; });
    if (alpha && beta) {
      // synchronize returns only with an error, whether from a failure or a cancellation, so both
      // endpoints are discarded and the next pass starts from fresh connections.
      Error err = synchronize(ctx, *alpha, *beta, *flushes);
      (void)alpha->Shutdown();
      (void)beta->Shutdown();
      alpha.reset();
      beta.reset();
      // Conflicts, problems, connection flags and the cycle count belong to the lost connection
      // and are wiped; only the session and the reason for the failure stay visible during the
      // wait.
      update([&](State& s) {
        s = State{};
        s.session = session_;
        s.lastError = err.message();
      });
    }
    Select().On(ctx->Done(), nullptr).After(ControllerTimes().reconnectWait, nullptr).Run();
  }
  // An endpoint can still be held here when the cancellation came while the other side was
  // connecting or during the wait.
  if (alpha) (void)alpha->Shutdown();
  if (beta) (void)beta->Shutdown();
  update([&](State& s) {
    s = State{};
    s.session = session_;
  });
}

Error controller::synchronize(const ContextPtr& ctx, Endpoint& alpha, Endpoint& beta,
                              FlushQueue& flushes) {
  // Declared before `answer`, whose destructor reads it: locals are destroyed in reverse order, so
  // the request still exists when the failure is sent.
  FlushRequest held;
  // A request held when the cycle fails hears so.
  struct Answer {
    FlushRequest* held;
    ~Answer() {
      if (*held) (*held)->TrySend(NewError("synchronization cycle failed"));
    }
  } answer{&held};

  bool hadError = false;
  update(
      [&](State& s) {
        hadError = !s.lastError.empty();
        s.lastError.clear();
      },
      false);
  // The clearing above was silent; watchers are woken by this empty update only if there was an
  // error to clear.
  if (hadError) update([](State&) {});

  sync::Archive archive;
  if (auto st = LoadArchive(archivePath_, &archive); !st) {
    return Wrap(st.error(), "unable to load archive");
  }
  if (auto st = sync::EnsureValid(archive.root); !st) {
    return Wrap(st.error(), "invalid archive found on disk");
  }
  sync::EntryPtr ancestor = archive.root;

  const Version version = session_->version();
  // Taken from the session-wide configuration because endpoint-specific ones may not set it,
  // whereas the watch mode below comes from the merged ones.
  const sync::SynchronizationMode mode =
      session_->configuration().synchronizationmode() != 0
          ? static_cast<sync::SynchronizationMode>(session_->configuration().synchronizationmode())
          : DefaultSynchronizationMode(version);
  auto watchMode = [&](const Configuration& c) {
    return c.watchmode() != 0 ? c.watchmode() : DefaultWatchMode(version);
  };
  const bool alphaPollDisabled =
      watchMode(mergedAlphaConfiguration_) == ::session::WatchModeNoWatch;
  const bool betaPollDisabled = watchMode(mergedBetaConfiguration_) == ::session::WatchModeNoWatch;
  // Normally the first cycle scans at once, since changes may have happened while disconnected. If
  // alpha is no-watch and beta is watched, this is !(true && false) = true. Only when both are
  // no-watch does the first cycle wait for a flush.
  bool skipPolling = !(alphaPollDisabled && betaPollDisabled);
  bool skippingPollingDueToMissingFiles = false;
  bool retried = false;

  for (;;) {
    if (!skipPolling) {
      update([](State& s) { s.status = Watching; });
      auto [pollCtx, pollCancel] = WithCancel(ctx);
      // Room for both results lets each poll task deliver and end even if nobody is receiving at
      // that moment.
      auto results = std::make_shared<Chan<std::pair<bool, larimo::Status>>>(2);
      for (bool isAlpha : {true, false}) {
        Endpoint* e = isAlpha ? &alpha : &beta;
        const bool disabled = isAlpha ? alphaPollDisabled : betaPollDisabled;
        Go("ostrel-session-poll", [pollCtx = pollCtx, e, disabled, isAlpha, results] {
          if (disabled) {
            // A side that is not watched just waits for the cancellation, so it cannot start a
            // cycle by itself.
            pollCtx->Done().Wait();
            results->TrySend({isAlpha, Ok()});
          } else {
            results->TrySend({isAlpha, e->Poll(pollCtx)});
          }
        });
      }
      std::optional<std::pair<bool, larimo::Status>> first;
      bool cancelled = false;
      // The first poll result, flush request or cancellation ends the wait. Requests are taken
      // from the queue only here, so one sent during a cycle is picked up at the next polling
      // step.
      Select()
          .Recv<std::pair<bool, larimo::Status>>(*results, [&](auto r) { first = std::move(r); })
          .Recv<FlushRequest>(flushes,
                              [&](std::optional<FlushRequest> r) {
                                if (r) held = *r;
                              })
          .On(ctx->Done(), [&] { cancelled = true; })
          .Run();
      pollCancel();
      larimo::Status alphaPoll, betaPoll;
      // Both tasks must be collected before going on, because they hold raw pointers to endpoints
      // that run shuts down after a return. One result is outstanding if a poll ended the wait,
      // two if a flush or cancellation did. A poll stopped by pollCancel has to report Ok, or its
      // side would fail the cycle.
      int pending = first ? 1 : 2;
      if (first) (first->first ? alphaPoll : betaPoll) = first->second;
      for (int i = 0; i < pending; ++i) {
        auto r = results->Recv();
        (r->first ? alphaPoll : betaPoll) = r->second;
      }
      if (cancelled) return NewError("cancelled during polling");
      if (!alphaPoll) return Wrap(alphaPoll.error(), "alpha polling error");
      if (!betaPoll) return Wrap(betaPoll.error(), "beta polling error");
    }
    skipPolling = false;

    update([](State& s) { s.status = Scanning; });
    // A held flush request turns the scan into a full one, and it stays held through rescans until
    // a cycle succeeds.
    const bool full = held != nullptr;
    ScanOutcome betaScan;
    // The task writes betaScan by reference, so the wait below must come before any use of it and
    // before any return.
    auto betaDone = Spawn("ostrel-session-scan", [&] { betaScan = beta.Scan(ancestor, full); });
    ScanOutcome alphaScan = alpha.Scan(ancestor, full);
    betaDone->Wait();
    if (!alphaScan.error) {
      Error e = Wrap(alphaScan.error.error(), "alpha scan error");
      // An error without tryAgain ends the cycle and forces a reconnect; with tryAgain it is only
      // published, and the scan is repeated on the same connection.
      if (!alphaScan.tryAgain) return e;
      update([&](State& s) { s.lastError = e.message(); });
    }
    if (!betaScan.error) {
      Error e = Wrap(betaScan.error.error(), "beta scan error");
      if (!betaScan.tryAgain) return e;
      update([&](State& s) { s.lastError = e.message(); });
    }
    if (alphaScan.tryAgain || betaScan.tryAgain) {
      // The first failed scan is repeated immediately, and further ones in a row wait rescanWait
      // first. `retried` is cleared only by a completed cycle, so repeated failures do not spin.
      if (retried) {
        update([](State& s) { s.status = WaitingForRescan; });
        bool cancelled = false;
        Select()
            .On(ctx->Done(), [&] { cancelled = true; })
            .After(ControllerTimes().rescanWait, nullptr)
            .Run();
        if (cancelled) return NewError("cancelled during rescan wait");
      }
      retried = true;
      skipPolling = true;
      continue;
    }

    bool wasSet = false;
    // Both scans have succeeded, so the message of an earlier retry no longer applies.
    update(
        [&](State& s) {
          wasSet = !s.lastError.empty();
          s.lastError.clear();
        },
        false);
    if (wasSet) update([](State&) {});
    sync::EntryPtr alphaSnapshot = alphaScan.snapshot;
    sync::EntryPtr betaSnapshot = betaScan.snapshot;
    // When just one side preserves executability, the other side's snapshot is adjusted from it
    // and the ancestor. Otherwise a filesystem that loses the bits would look as if its user had
    // changed them.
    if (alphaScan.preservesExecutability && !betaScan.preservesExecutability) {
      betaSnapshot = sync::PropagateExecutability(ancestor, alphaSnapshot, betaSnapshot);
    } else if (betaScan.preservesExecutability && !alphaScan.preservesExecutability) {
      alphaSnapshot = sync::PropagateExecutability(ancestor, betaSnapshot, alphaSnapshot);
    }

    update([](State& s) { s.status = Reconciling; });
    sync::ReconcileResult r = sync::Reconcile(ancestor, alphaSnapshot, betaSnapshot, mode);
    update([&](State& s) {
      s.conflicts.clear();
      for (const auto& c : r.conflicts) s.conflicts.push_back(sync::CopySlim(c));
    });

    // A change with an empty path concerns the root, and an old entry without a new one deletes
    // it. The loop stops before staging or applying anything and stays halted until it is
    // cancelled, so an emptied or vanished root does not wipe the other side.
    for (const auto* list : {&r.alphaChanges, &r.betaChanges}) {
      for (const sync::Change& c : *list) {
        if (!c.path.empty()) continue;
        if (c.old && !c.new_) {
          update([](State& s) { s.status = HaltedOnRootDeletion; });
          ctx->Done().Wait();
          return NewError("cancelled while halted on root deletion");
        }
      }
    }
    // Replacing the root by another kind of entry, such as a directory by a file, halts in the
    // same way. A root change that keeps its kind goes through.
    for (const auto* list : {&r.alphaChanges, &r.betaChanges}) {
      for (const sync::Change& c : *list) {
        if (c.path.empty() && c.old && c.new_ && c.old->kind != c.new_->kind) {
          update([](State& s) { s.status = HaltedOnRootTypeChange; });
          ctx->Done().Wait();
          return NewError("cancelled while halted on root type change");
        }
      }
    }

    // Staging: each side receives what its transitions need from the other side.
    struct StageSide {
      SessionStatus status;
      Endpoint* target;
      Endpoint* source;
      const std::vector<sync::Change>* changes;
      const char* side;
    };
    const StageSide sides[] = {{StagingAlpha, &alpha, &beta, &r.alphaChanges, "alpha"},
                               {StagingBeta, &beta, &alpha, &r.betaChanges, "beta"}};
    for (const StageSide& side : sides) {
      update([&](State& s) { s.status = side.status; });
      auto deps = sync::TransitionDependencies(*side.changes);
      if (!deps) {
        return Wrapf(deps.error(), "unable to determine paths for staging on {}", side.side);
      }
      // With no paths to stage, the target is not contacted at all.
      if (deps->first.empty()) continue;
      auto staged = side.target->Stage(deps->first, deps->second);
      if (!staged) return Wrapf(staged.error(), "unable to begin staging on {}", side.side);
      // These paths are passed on to the other endpoint's Supply, so an answer naming anything
      // unrequested is refused before files are read for it.
      if (!OrderedSubset(deps->first, staged->paths)) {
        return Errorf("{} returned incorrect subset of staging paths", side.side);
      }
      if (staged->paths.empty()) continue;
      auto monitored = rsync::NewMonitoringReceiver(
          std::move(staged->receiver), staged->paths,
          [this](const rsync::ReceiverStatus* status) -> larimo::Status {
            std::shared_ptr<const rsync::ReceiverStatus> copy;
            // The receiver keeps its own status object, so the state gets a separate copy that
            // readers can hold on to. A null status clears the progress.
            if (status) copy = std::make_shared<rsync::ReceiverStatus>(*status);
            update([&](State& s) { s.stagingStatus = copy; });
            return Ok();
          });
      // Ties the transfer to ctx, so halting the session can interrupt a long staging.
      auto receiver = rsync::NewPreemptableReceiver(ctx, std::move(monitored));
      if (auto st = side.source->Supply(staged->paths, staged->signatures, *receiver); !st) {
        return Wrapf(st.error(), "unable to stage files on {}", side.side);
      }
    }

    Reach(CyclePointStaged);
    update([](State& s) { s.status = Transitioning; });
    // Both start as successful, empty outcomes, so a side without changes is skipped and still
    // counts as a success below.
    Result<TransitionOutcome> alphaResult = TransitionOutcome{};
    Result<TransitionOutcome> betaResult = TransitionOutcome{};
    std::shared_ptr<Signal> alphaDone;
    if (!r.alphaChanges.empty()) {
      alphaDone = Spawn("ostrel-session-transition", [&] {
        alphaResult = alpha.Transition(r.alphaChanges);
        Reach(CyclePointAlphaTransitioned);
      });
    }
    if (!r.betaChanges.empty()) {
      Reach(CyclePointBetaTransitioning);
      betaResult = beta.Transition(r.betaChanges);
    }
    // The task refers to locals of this cycle, so it must finish before they are read or
    // destroyed.
    if (alphaDone) alphaDone->Wait();
    Reach(CyclePointTransitioned);
    // Turns what each transition actually left behind into changes for the ancestor, pairing by
    // index: three transitions with two results give two changes. A side that failed altogether
    // adds none, so its old ancestor entries remain and the difference is reconciled again later.
    auto resultingChanges = [](const std::vector<sync::Change>& transitions,
                               const Result<TransitionOutcome>& result) {
      std::vector<sync::Change> out;
      if (!result) return out;
      for (size_t i = 0; i < transitions.size() && i < result->results.size(); ++i) {
        out.push_back(sync::Change{transitions[i].path, nullptr, result->results[i]});
      }
      return out;
    };
    std::vector<sync::Change> alphaApplied = resultingChanges(r.alphaChanges, alphaResult);
    std::vector<sync::Change> betaApplied = resultingChanges(r.betaChanges, betaResult);

    update([&](State& s) {
      s.status = Saving;
      s.alphaProblems = alphaResult ? alphaResult->problems : std::vector<sync::Problem>{};
      s.betaProblems = betaResult ? betaResult->problems : std::vector<sync::Problem>{};
    });
    std::vector<sync::Change> all = r.ancestorChanges;
    all.insert(all.end(), alphaApplied.begin(), alphaApplied.end());
    all.insert(all.end(), betaApplied.begin(), betaApplied.end());
    auto next = sync::Apply(ancestor, all);
    if (!next) return Wrap(next.error(), "unable to propagate changes to ancestor");
    // Checked before saving, because an invalid archive on disk would be rejected at the start of
    // every later synchronize call.
    if (auto st = sync::EnsureValid(*next); !st) return Wrap(st.error(), "new ancestor is invalid");
    if (auto st = SaveArchive(archivePath_, sync::Archive{*next}); !st) {
      return Wrap(st.error(), "unable to save ancestor");
    }
    ancestor = *next;

    // Side errors are reported only after the archive is saved. If alpha fails and beta succeeds,
    // beta's new content is already in the ancestor and will not be mistaken for a fresh edit on
    // beta.
    if (!alphaResult) return Wrap(alphaResult.error(), "unable to apply changes to alpha");
    if (!betaResult) return Wrap(betaResult.error(), "unable to apply changes to beta");

    const bool missing = alphaResult->stagerMissingFiles || betaResult->stagerMissingFiles;
    // Files missing from staging earn one immediate extra cycle without polling. If that cycle
    // misses files too, the flag is reset and the next one polls first, so a file that keeps
    // changing cannot make the loop run without pause.
    if (missing && !skippingPollingDueToMissingFiles) {
      skipPolling = true;
      skippingPollingDueToMissingFiles = true;
    } else {
      skippingPollingDueToMissingFiles = false;
    }
    update([](State& s) { ++s.successfulSynchronizationCycles; });
    if (held) {
      // An empty Error means success to flush. The reset keeps the destructor from answering the
      // same request again if a later cycle fails.
      held->TrySend(Error());
      held.reset();
    }
    retried = false;
  }
}

// Call with lifecycleLock_ held but not stateLock_: the ending loop still updates the state, and
// waiting for it with that lock held would deadlock. The members are reset only after the loop has
// ended, and an empty cancel_ then marks the session as stopped.
void controller::stopLoop() {
  if (!cancel_) return;
  cancel_();
  done_->Wait();
  cancel_ = nullptr;
  flushRequests_.reset();
  done_.reset();
}

larimo::Status controller::flush(std::string_view prompter, bool skipWait, const ContextPtr& ctx) {
  Prompt(prompter,
         fmt::format("Forcing synchronization cycle for session {}...", session_->identifier()));
  // Held for the whole wait, so the queue cannot be reset meanwhile; halt and resume wait until
  // the flush is answered or its ctx is cancelled.
  std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
  if (disabled_) return NewError("controller disabled");
  if (!cancel_) return NewError("session is paused");
  // Room for one answer lets the loop reply without blocking, even when the caller has already
  // given up.
  auto reply = std::make_shared<Chan<Error>>(1);
  if (skipWait) {
    // If the queue is full the request is dropped, which is harmless: the one already waiting will
    // force a cycle.
    flushRequests_->TrySend(reply);
    return Ok();
  }
  bool sent = false;
  Select()
      .Send<FlushRequest>(*flushRequests_, reply, [&](bool ok) { sent = ok; })
      .On(ctx->Done(), nullptr)
      .Run();
  if (!sent) return NewError("flush cancelled before request could be sent");
  std::optional<Error> answer;
  Select()
      .Recv<Error>(*reply, [&](std::optional<Error> e) { answer = std::move(e); })
      .On(ctx->Done(), nullptr)
      .Run();
  if (!answer) return NewError("flush cancelled while waiting for synchronization cycle");
  if (*answer) return *answer;
  return Ok();
}

larimo::Status controller::halt(HaltMode mode, std::string_view prompter) {
  const char* verb = mode == HaltModePause       ? "Pausing"
                     : mode == HaltModeShutdown  ? "Shutting down"
                     : mode == HaltModeTerminate ? "Terminating"
                                                 : nullptr;
  if (verb == nullptr) Fatal("unhandled halt mode");
  Prompt(prompter, fmt::format("{} session {}...", verb, session_->identifier()));
  std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
  if (disabled_) return NewError("controller disabled");
  // Stopped first in every mode, so no cycle can save the archive again after it has been removed.
  stopLoop();
  switch (mode) {
    case HaltModePause: {
      // The record is shared with state_, so the flag is set and saved under stateLock_, and the
      // unlock tells watchers. If saving fails, the session stays paused in memory with its loop
      // stopped.
      stateLock_.Lock();
      session_->set_paused(true);
      auto st = SaveSession(sessionPath_, *session_);
      stateLock_.Unlock();
      if (!st) return Wrap(st.error(), "unable to save session state");
      return Ok();
    }
    // The files and the paused flag are left as they are, so loadSession can pick the session up
    // again in the same condition.
    case HaltModeShutdown:
      disabled_ = true;
      return Ok();
    case HaltModeTerminate: {
      disabled_ = true;
      Error sessionErr, archiveErr;
      // A file that is already gone counts as removed. Both removals are tried before an error is
      // returned, and the session's error comes first if both fail.
      if (::unlink(sessionPath_.c_str()) != 0 && errno != ENOENT) {
        sessionErr = fs::PathError("remove", sessionPath_, errno);
      }
      if (::unlink(archivePath_.c_str()) != 0 && errno != ENOENT) {
        archiveErr = fs::PathError("remove", archivePath_, errno);
      }
      if (sessionErr) return Wrap(sessionErr, "unable to remove session from disk");
      if (archiveErr) return Wrap(archiveErr, "unable to remove archive from disk");
      return Ok();
    }
  }
  return Ok();
}

larimo::Status controller::resume(std::string_view prompter) {
  Prompt(prompter, fmt::format("Resuming session {}...", session_->identifier()));
  std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
  if (disabled_) return NewError("controller disabled");
  if (cancel_) {
    stateLock_.Lock();
    // Relies on the order of the status values: those after ConnectingBeta mean both sides are
    // connected, so there is nothing to resume. Otherwise the loop is stopped and the connections
    // are made here, where the prompter can be used.
    const bool connected = state_.status > ConnectingBeta;
    stateLock_.UnlockWithoutNotify();
    if (connected) return Ok();
    stopLoop();
  }
  stateLock_.Lock();
  session_->set_paused(false);
  // A failed save is kept for the end, so the session still runs now even if the cleared flag did
  // not reach the disk.
  larimo::Status saved = SaveSession(sessionPath_, *session_);
  stateLock_.Unlock();

  update([](State& s) { s.status = ConnectingAlpha; });
  auto alpha = connect(session_->alpha(), prompter, session_->identifier(), session_->version(),
                       mergedAlphaConfiguration_, true);
  update([&](State& s) {
    s.alphaConnected = static_cast<bool>(alpha);
    s.status = ConnectingBeta;
  });
  auto beta = connect(session_->beta(), prompter, session_->identifier(), session_->version(),
                      mergedBetaConfiguration_, false);
  update([&](State& s) { s.betaConnected = static_cast<bool>(beta); });
  // Started even when a side failed: the null endpoint makes the loop keep retrying in the
  // background, while the caller still gets the error below. Of several errors, the save comes
  // first, then alpha, then beta.
  start(alpha ? *alpha : nullptr, beta ? *beta : nullptr);
  if (!saved) return Wrap(saved.error(), "unable to save session configuration");
  if (!alpha) return Wrap(alpha.error(), "unable to connect to alpha");
  if (!beta) return Wrap(beta.error(), "unable to connect to beta");
  return Ok();
}

}  // namespace larimo::ostrel::session
