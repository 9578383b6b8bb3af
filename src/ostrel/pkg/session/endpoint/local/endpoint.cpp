/*
 * Runs one side of a session on a local folder: scans it, stages incoming content, applies changes
 * and reports that something changed. NewEndpoint turns the configuration into a State object,
 * starts background tasks on it and returns an endpoint that shares it. Watcher tasks wake Poll
 * through a one-slot channel and decide, under scanLock, whether the next Scan may build on the
 * stored snapshot. A cycle goes Scan, Stage, Transition; a successful scan permits one Stage and
 * one Transition. Shutdown, or destruction of the endpoint, cancels the context the tasks wait on.
 */
#include "ostrel/pkg/session/endpoint/local/endpoint.h"

#include <mutex>
#include <unordered_set>

#include "base/chan.h"
#include "base/context.h"
#include "base/io.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "ostrel/pkg/encoding/file.h"
#include "ostrel/pkg/filesystem/open.h"
#include "ostrel/pkg/filesystem/ownership.h"
#include "ostrel/pkg/filesystem/paths.h"
#include "ostrel/pkg/filesystem/watching/watch.h"
#include "ostrel/pkg/rsync/engine.h"
#include "ostrel/pkg/rsync/transmit.h"
#include "ostrel/pkg/session/endpoint/local/stager.h"
#include "ostrel/pkg/session/protocol.h"
#include "ostrel/pkg/sync/cache.h"
#include "ostrel/pkg/sync/codec.h"
#include "ostrel/pkg/sync/scan.h"
#include "ostrel/pkg/sync/transition.h"

namespace larimo::ostrel::session::local {

Timing& EndpointTiming() {
  static Timing timing;
  return timing;
}

namespace {

using std::chrono::milliseconds;
using Paths = std::unordered_set<std::string>;

constexpr std::string_view kStagingDirectory = "staging";
constexpr std::string_view kCachesDirectory = "caches";
constexpr std::string_view kNeighboringStagingPrefix = ".ostrel-temporary-staging-";
// A duration that never elapses in a test run; a timer armed with it is as good as stopped.
constexpr milliseconds kNever{24LL * 3600 * 1000};

std::string Side(bool alpha) { return alpha ? "alpha" : "beta"; }

std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A timer that fired before Stop may still have its tick queued; left there, it would be received
// right after the next Reset as if the new delay had passed.
void StopAndDrain(Timer& t) {
  if (!t.Stop()) t.Drain();
}

// Everything the background tasks share with the endpoint.
struct State {
  // The fields down to cachePath are set before the background tasks start and not assigned again,
  // so they are read without scanLock.
  std::string root;
  bool readOnly = false;
  uint64_t maximumEntryCount = 0;
  filesystem::behavior::ProbeMode probeMode{};
  bool accelerationAllowed = false;
  sync::SymlinkMode symlinkMode{};
  std::vector<std::string> ignores;
  uint32_t defaultFileMode = 0;
  uint32_t defaultDirectoryMode = 0;
  filesystem::OwnershipSpecification defaultOwnership;
  bool watchIsRecursive = false;
  milliseconds pollingInterval{0};
  std::string cachePath;

  ContextPtr workerContext;
  CancelFunc workerCancel;
  // One slot, filled without blocking: signals raised while one is waiting merge into it, so Poll
  // learns that something changed, not how often.
  Chan<bool> pollEvents{1};
  // Having no buffer, this takes a signal only while the watcher sits in its retry wait; otherwise
  // TrySend drops it. The channel after it has a slot, so a request for a new baseline scan waits
  // until the watcher is back in its select.
  Chan<bool> recursiveWatchRetryEstablish{0};
  Chan<bool> recursiveWatchReenableAcceleration{1};

  std::mutex scanLock;  // guards the fields below, up to `scannedSinceLastTransitionCall`
  // True while the stored snapshot may serve the next Scan: brought up to date through
  // recheckPaths under recursive watching, or returned as it is under polling.
  bool accelerateScan = false;
  sync::EntryPtr snapshot;
  Paths recheckPaths;
  std::unique_ptr<sync::Hasher> hasher;
  std::shared_ptr<const sync::Cache> cache;
  std::shared_ptr<const sync::IgnoreCache> ignoreCache;
  // Set by the cache saver and not reset: from then on nothing is saved and Scan fails with this
  // error.
  Error cacheWriteError;
  bool preservesExecutability = false;
  bool decomposesUnicode = false;
  uint64_t lastScanEntryCount = 0;
  // Both flags are set by a successful scan, a background one included, and each is cleared by the
  // call it is named for, so two such calls with no scan between them are refused.
  bool scannedSinceLastStageCall = false;
  bool scannedSinceLastTransitionCall = false;

  std::unique_ptr<stager> staging;

  void SignalPoll() { pollEvents.TrySend(true); }

  // Requires scanLock. Changes nothing on failure.
  larimo::Status scan(const sync::EntryPtr& baseline, const Paths* recheck) {
    // The arguments may refer to this object's own snapshot and recheckPaths, so members are
    // replaced only after sync::Scan has returned.
    auto result = sync::Scan(root, baseline, recheck, *hasher, cache, ignores, ignoreCache,
                             probeMode, symlinkMode);
    if (!result) return result.error();
    snapshot = result->root;
    cache = result->cache ? result->cache : std::make_shared<const sync::Cache>();
    ignoreCache = result->ignoreCache;
    preservesExecutability = result->preservesExecutability;
    decomposesUnicode = result->decomposesUnicode;
    lastScanEntryCount = sync::Count(snapshot);
    scannedSinceLastStageCall = true;
    scannedSinceLastTransitionCall = true;
    return Ok();
  }

  void NewRecheckPaths() {
    recheckPaths = Paths();
    recheckPaths.reserve(kMaxRecheckPaths);
  }
};

void RunCacheSaver(std::shared_ptr<State> s) {
  Ticker ticker(EndpointTiming().cacheSaveInterval);
  // Null at first, so the first tick writes even a cache just loaded from disk. Holding a
  // reference keeps the saved object alive, so a new cache can't take its address and pass for it.
  std::shared_ptr<const sync::Cache> lastSaved;
  for (;;) {
    bool cancelled = false;
    Select()
        .On(s->workerContext->Done(), [&] { cancelled = true; })
        .Recv<MonoTime>(ticker.C(), nullptr)
        .Run();
    if (cancelled) return;
    std::lock_guard<std::mutex> lock(s->scanLock);
    if (s->cacheWriteError || !s->cache || s->cache == lastSaved) continue;
    if (auto st = encoding::MarshalAndSaveProtobuf(s->cachePath, *s->cache); !st) {
      s->cacheWriteError = st.error();
    } else {
      lastSaved = s->cache;
    }
  }
}

// Full baseline scan of the recursive watcher; true when acceleration may now be used.
bool BaselineScan(State& s) {
  // The flag is raised under the same lock as the scan, so no Transition can come between them and
  // make the snapshot stale. A failed scan leaves the flag as it was.
  std::lock_guard<std::mutex> lock(s.scanLock);
  if (!s.scan(nullptr, nullptr)) return false;
  s.accelerateScan = true;
  return true;
}

// Each round of the outer loop starts one watch, waits for it to stand or fail, serves its events
// until it ends with an error, then waits one polling interval before trying again. The timers
// drive the retry, the full scan that permits acceleration, and the quiet period before a poll
// event.
void RunRecursiveWatcher(std::shared_ptr<State> s) {
  const ContextPtr& ctx = s->workerContext;
  const milliseconds interval = s->pollingInterval;
  Timer retry(kNever), baseline(kNever), coalescing(kNever);
  StopAndDrain(retry);
  StopAndDrain(baseline);
  StopAndDrain(coalescing);
  for (;;) {
    // One watch per round; it ends with the error on `watchErrors`.
    auto events = std::make_shared<Chan<std::string>>(kMaxRecheckPaths);
    auto watchErrors = std::make_shared<Chan<Error>>(1);
    auto [watchCtx, watchCancel] = WithCancel(ctx);
    Go("ostrel-endpoint-watch", [watchCtx = watchCtx, root = s->root, events, watchErrors] {
      watchErrors->TrySend(filesystem::watching::WatchRecursive(watchCtx, root, *events));
    });
    // Ends the watch and waits for its task to let go of the channels.
    auto endWatch = [&, watchCancel = watchCancel] {
      watchCancel();
      (void)watchErrors->Recv();
    };

    bool cancelled = false, failed = false, established = false;
    Select()
        .On(ctx->Done(), [&] { cancelled = true; })
        .Recv<Error>(*watchErrors, [&](std::optional<Error>) { failed = true; })
        .Recv<std::string>(*events,
                           [&](std::optional<std::string> p) {
                             // The first message of a watch is an empty path saying that the watch
                             // stands; paths of changes follow it.
                             if (p && !p->empty()) Fatal("watch initialization path non-empty");
                             established = true;
                           })
        .Run();
    if (cancelled) {
      endWatch();
      return;
    }
    if (failed) {
      // The watch's one error has been received already, so endWatch, which waits for it, would
      // block here.
      watchCancel();
      s->SignalPoll();
      retry.Reset(interval);
      bool end = false;
      Select()
          .On(ctx->Done(), [&] { end = true; })
          .Recv<MonoTime>(retry.C(), nullptr)
          .Recv<bool>(s->recursiveWatchRetryEstablish,
                      [&](std::optional<bool>) { StopAndDrain(retry); })
          .Run();
      if (end) return;
      continue;
    }

    s->SignalPoll();
    // A zero delay brings the first full scan in through the select below, where its failures are
    // also retried.
    baseline.Reset(milliseconds(0));
    bool watchFailed = false;
    while (!watchFailed) {
      bool end = false;
      Select()
          .On(ctx->Done(), [&] { end = true; })
          .Recv<MonoTime>(baseline.C(),
                          [&](std::optional<MonoTime>) {
                            if (s->accelerationAllowed && !BaselineScan(*s)) {
                              baseline.Reset(interval);
                            }
                          })
          .Recv<bool>(s->recursiveWatchReenableAcceleration,
                      [&](std::optional<bool>) {
                        if (!s->accelerationAllowed) return;
                        StopAndDrain(baseline);
                        if (!BaselineScan(*s)) baseline.Reset(interval);
                      })
          .Recv<Error>(*watchErrors, [&](std::optional<Error>) { watchFailed = true; })
          .Recv<std::string>(*events,
                             [&](std::optional<std::string> p) {
                               if (!p) return;
                               // Work files are dropped before the recheck set or the quiet period
                               // is touched, so the engine's own writes don't start another cycle.
                               if (LastElement(*p).starts_with(sync::kTemporaryNamePrefix)) return;
                               if (s->accelerationAllowed) {
                                 std::lock_guard<std::mutex> lock(s->scanLock);
                                 // The size is tested before the insert, so with 50 paths held the
                                 // next event, even for a path already in the set, empties it and
                                 // leaves 1. Scans are then full ones until a baseline scan
                                 // succeeds.
                                 if (s->recheckPaths.size() >= kMaxRecheckPaths) {
                                   s->accelerateScan = false;
                                   s->NewRecheckPaths();
                                   StopAndDrain(baseline);
                                   baseline.Reset(interval);
                                 }
                                 s->recheckPaths.insert(*p);
                               }
                               // Each event restarts the quiet period: with 10 ms, changes at 0, 4
                               // and 9 ms give one signal at about 19 ms.
                               StopAndDrain(coalescing);
                               coalescing.Reset(EndpointTiming().coalescing);
                             })
          .Recv<MonoTime>(coalescing.C(), [&](std::optional<MonoTime>) { s->SignalPoll(); })
          .Run();
      if (end) {
        endWatch();
        return;
      }
    }
    watchCancel();
    if (s->accelerationAllowed) {
      // Changes made while no watch stands would be missing from recheckPaths, so the snapshot
      // can't be built on until the next watch has had its baseline scan.
      std::lock_guard<std::mutex> lock(s->scanLock);
      s->accelerateScan = false;
      s->NewRecheckPaths();
    }
    StopAndDrain(baseline);
    StopAndDrain(coalescing);
    s->SignalPoll();
    // Unlike the wait after a failed start, this one doesn't listen for
    // recursiveWatchRetryEstablish, so a Transition doesn't shorten it.
    retry.Reset(interval);
    bool end = false;
    Select().On(ctx->Done(), [&] { end = true; }).Recv<MonoTime>(retry.C(), nullptr).Run();
    if (end) return;
  }
}

// Scans the whole root once per interval and signals when the result differs from the previous
// one. With acceleration allowed, endpoint::Scan can then return this snapshot without scanning
// again.
void RunPollingWatcher(std::shared_ptr<State> s) {
  Ticker ticker(s->pollingInterval);
  bool first = true;
  bool haveLast = false;
  // Kept apart from the snapshot in State, which endpoint::Scan may replace between two rounds;
  // comparing with that one would hide a change from this loop.
  sync::EntryPtr lastSnapshot;
  bool lastExec = false, lastDecomposes = false;
  for (;;) {
    bool changed = false;
    {
      std::unique_lock<std::mutex> lock(s->scanLock);
      // Lowered first so that a failed scan leaves it off and the next endpoint::Scan does a full
      // scan itself.
      s->accelerateScan = false;
      if (!s->scan(nullptr, nullptr)) {
        lock.unlock();
        s->SignalPoll();
      } else {
        s->accelerateScan = s->accelerationAllowed;
        changed = !haveLast || !sync::Equal(lastSnapshot, s->snapshot) ||
                  lastExec != s->preservesExecutability || lastDecomposes != s->decomposesUnicode;
        haveLast = true;
        lastSnapshot = s->snapshot;
        lastExec = s->preservesExecutability;
        lastDecomposes = s->decomposesUnicode;
      }
    }
    // The first successful scan counts as changed because there is nothing to compare it with, and
    // is not signalled if it happens in round one. If round one fails, the failure is signalled
    // there, and the next success is signalled too.
    if (changed && !first) s->SignalPoll();
    first = false;
    bool end = false;
    Select()
        .On(s->workerContext->Done(), [&] { end = true; })
        .Recv<MonoTime>(ticker.C(), nullptr)
        .Run();
    if (end) return;
  }
}

class endpoint final : public Endpoint {
 public:
  explicit endpoint(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Doesn't wait for the tasks: each holds its own reference to State, which lives until the last
  // of them returns.
  ~endpoint() override { s_->workerCancel(); }

  // Returns Ok both for an event and for an ended context; the caller tells them apart by looking
  // at ctx.
  larimo::Status Poll(const ContextPtr& ctx) override {
    Select()
        .On(ctx->Done(), nullptr)
        .Recv<bool>(s_->pollEvents,
                    [](std::optional<bool> v) {
                      if (!v) Fatal("poll events channel closed");
                    })
        .Run();
    return Ok();
  }

  // The caller's baseline is ignored, since State keeps its own. The snapshot comes from a full
  // scan, from rechecking the collected paths against the stored snapshot, or, with polling and
  // acceleration on, straight from the last background scan.
  ScanOutcome Scan(const sync::EntryPtr&, bool full) override {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.scanLock);
    ScanOutcome out;
    if (s.cacheWriteError) {
      out.error = Wrap(s.cacheWriteError, "unable to save cache to disk");
      return out;
    }
    if (!s.accelerateScan || full) {
      if (auto st = s.scan(nullptr, nullptr); !st) {
        out.error = st;
        out.tryAgain = true;
        return out;
      }
    } else if (s.watchIsRecursive) {
      auto st = s.scan(s.snapshot, &s.recheckPaths);
      if (!st) {
        out.error = st;
        out.tryAgain = true;
        return out;
      }
      // Done only after success: a failed recheck keeps its paths, so they are still there for the
      // next attempt.
      s.NewRecheckPaths();
    }
    if (s.lastScanEntryCount > s.maximumEntryCount) {
      out.error = NewError("exceeded allowed entry count");
      out.tryAgain = true;
      return out;
    }
    out.snapshot = s.snapshot;
    out.preservesExecutability = s.preservesExecutability;
    return out;
  }

  larimo::Status Shutdown() override {
    s_->workerCancel();
    // The staging folder of the last cycle is gone by the time the endpoint is.
    s_->staging->awaitRemoval();
    return Ok();
  }

  // Returns the paths whose content must still be transferred, with one signature per path and a
  // receiver that writes into staging. Paths and digests are matched by index, so digests needs at
  // least as many elements as paths.
  Result<StageOutcome> Stage(const std::vector<std::string>& paths,
                             const std::vector<std::string>& digests) override {
    State& s = *s_;
    if (s.readOnly) return NewError("endpoint is in read-only mode");
    std::optional<sync::ReverseLookupMap> reverse;
    {
      std::lock_guard<std::mutex> lock(s.scanLock);
      if (!s.scannedSinceLastStageCall) {
        return NewError("multiple staging operations performed without scan");
      }
      // Cleared before the limit check, so a call refused for its size still uses up the scan; a
      // read-only refusal does not.
      s.scannedSinceLastStageCall = false;
      // Testing for a smaller limit first keeps the unsigned subtraction from wrapping. With a
      // limit of 10 and 9 entries, 1 is left, so two paths are refused. Each path counts as a new
      // entry, even if it would replace an existing file.
      if (s.maximumEntryCount != 0 && (s.maximumEntryCount < s.lastScanEntryCount ||
                                       s.maximumEntryCount - s.lastScanEntryCount < paths.size())) {
        return NewError("staging would exceeded allowed entry count");
      }
      auto map = sync::GenerateReverseLookupMap(s.cache ? *s.cache : sync::Cache{});
      if (!map) return Wrap(map.error(), "unable to generate reverse lookup map");
      reverse = std::move(*map);
    }

    filesystem::Opener opener(s.root);
    StageOutcome out;
    std::vector<std::string> neededDigests;
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[i];
      const std::string& digest = digests[i];
      // Content already in staging is used first, then a copy from within the root; what neither
      // can supply is left for the transfer.
      if (s.staging->Provide(path, digest)) continue;
      if (StageFromRoot(opener, *reverse, path, digest)) continue;
      out.paths.push_back(path);
    }
    // The receiver stays null here, which tells the caller that there is nothing to transfer.
    if (out.paths.empty()) {
      (void)opener.Close();
      return out;
    }
    auto engine = rsync::NewEngine();
    for (const std::string& path : out.paths) {
      rsync::Signature signature;
      // The file now at the path is the base for the transfer. If it can't be opened or read, a
      // default signature is added instead, so signatures stay in step with paths.
      if (auto file = opener.Open(path); file) {
        if (auto sig = engine->Signature(**file, 0); sig) signature = std::move(*sig);
        (void)(*file)->Close();
      }
      out.signatures.push_back(std::move(signature));
    }
    (void)opener.Close();
    auto receiver = rsync::NewReceiver(s.root, out.paths, out.signatures, s.staging.get());
    if (!receiver) return Wrap(receiver.error(), "unable to create rsync receiver");
    out.receiver = std::move(*receiver);
    return out;
  }

  larimo::Status Supply(const std::vector<std::string>& paths,
                        const std::vector<rsync::Signature>& signatures,
                        rsync::Receiver& receiver) override {
    return rsync::Transmit(s_->root, paths, signatures, receiver);
  }

  // Applies the changes to the root with new content taken from staging. The lock is held to the
  // end, so no background scan sees the root half changed.
  Result<TransitionOutcome> Transition(const std::vector<sync::Change>& changes) override {
    State& s = *s_;
    if (s.readOnly) return NewError("endpoint is in read-only mode");
    std::lock_guard<std::mutex> lock(s.scanLock);
    if (!s.scannedSinceLastTransitionCall) {
      return NewError("multiple transition operations performed without scan");
    }
    s.scannedSinceLastTransitionCall = false;
    if (s.maximumEntryCount != 0) {
      uint64_t count = s.lastScanEntryCount;
      // Projects the entry count after the changes: 9 entries and two changes that each add one
      // file give 11, over a limit of 10. The test on removed keeps the unsigned subtraction from
      // wrapping.
      for (const sync::Change& c : changes) {
        uint64_t removed = sync::Count(c.old);
        if (removed > count) {
          return NewError("transition requires removing more entries than exist");
        }
        count = count - removed + sync::Count(c.new_);
      }
      if (count > s.maximumEntryCount) {
        // The limit is reported as a problem, not as an error; each result is the old entry
        // because nothing was touched.
        TransitionOutcome out;
        for (const sync::Change& c : changes) out.results.push_back(c.old);
        out.problems.push_back(
            sync::Problem{"", "transitioning would exceeded allowed entry count"});
        return out;
      }
    }
    const sync::Cache empty;
    sync::TransitionResult r = sync::Transition(
        s.root, changes, s.cache ? *s.cache : empty, s.symlinkMode, s.defaultFileMode,
        s.defaultDirectoryMode, &s.defaultOwnership, s.decomposesUnicode, *s.staging);
    if (!r.placed.entries.empty()) {
      // The next scan finds the contents just written without reading them.
      auto merged = std::make_shared<sync::Cache>(s.cache ? *s.cache : empty);
      for (auto& [path, entry] : r.placed.entries) {
        merged->entries.insert_or_assign(path, std::move(entry));
      }
      // The current cache is const and shared, so a copy is altered and swapped in; its new
      // address also makes the cache saver write it.
      s.cache = std::move(merged);
    }
    if (s.watchIsRecursive) s.recursiveWatchRetryEstablish.TrySend(true);
    // The stored snapshot predates these changes, so the next Scan is a full one unless the
    // watcher's baseline scan comes first. That scan needs scanLock and can't start before this
    // call ends.
    s.accelerateScan = false;
    if (s.watchIsRecursive) s.recursiveWatchReenableAcceleration.TrySend(true);
    s.staging->wipe();
    TransitionOutcome out;
    out.results = std::move(r.results);
    out.problems = std::move(r.problems);
    out.stagerMissingFiles = r.providerMissingFiles;
    return out;
  }

 private:
  // Stages `path` by copying a file of the root that had `digest` in the last scan.
  bool StageFromRoot(filesystem::Opener& opener, const sync::ReverseLookupMap& reverse,
                     const std::string& path, const std::string& digest) {
    // A SHA-1 digest has 20 bytes; other lengths are not looked up.
    if (digest.size() != 20) return false;
    auto source = reverse.Lookup(digest);
    if (!source) return false;
    auto file = opener.Open(*source);
    if (!file) return false;
    auto sink = s_->staging->Sink(path);
    if (!sink) {
      (void)(*file)->Close();
      return false;
    }
    auto copied = Copy(**sink, **file);
    (void)(*file)->Close();
    auto closed = (*sink)->Close();
    if (!copied || !closed) return false;
    // The source may have changed since the scan, so a finished copy is not enough: staging must
    // hold the wanted digest, or the path goes to the transfer list. The sink has to be closed
    // before this question.
    return static_cast<bool>(s_->staging->Provide(path, digest));
  }

  std::shared_ptr<State> s_;
};

class localHandler final : public ProtocolHandler {
 public:
  Result<std::shared_ptr<Endpoint>> Dial(const url::URL& u, std::string_view prompter,
                                         std::string_view session, Version version,
                                         const Configuration& configuration, bool alpha) override {
    // The qualifier is needed: a plain Dial would find this member function and recurse.
    return local::Dial(u, prompter, session, version, configuration, alpha);
  }
};

}  // namespace

// A zero or empty setting selects the default of the session version. The steps that can return an
// error come before the tasks are started, so a failed call leaves none running.
Result<std::shared_ptr<Endpoint>> NewEndpoint(std::string_view root, std::string_view session,
                                              Version version, const Configuration& c, bool alpha,
                                              const std::vector<EndpointOption>& optionList) {
  auto normalized = filesystem::Normalize(root);
  if (!normalized) return Wrap(normalized.error(), "unable to normalize root path");
  EndpointOptions options;
  for (const auto& option : optionList) option(&options);

  auto s = std::make_shared<State>();
  s->root = *normalized;
  const auto syncMode = c.synchronizationmode() != 0
                            ? static_cast<sync::SynchronizationMode>(c.synchronizationmode())
                            : DefaultSynchronizationMode(version);
  s->maximumEntryCount =
      c.maximumentrycount() != 0 ? c.maximumentrycount() : DefaultMaximumEntryCount(version);
  const uint64_t maximumStagingFileSize = c.maximumstagingfilesize() != 0
                                              ? c.maximumstagingfilesize()
                                              : DefaultMaximumStagingFileSize(version);
  s->probeMode = c.probemode() != 0 ? static_cast<filesystem::behavior::ProbeMode>(c.probemode())
                                    : DefaultProbeMode(version);
  const ScanMode scanMode = c.scanmode() != 0 ? c.scanmode() : DefaultScanMode(version);
  const StageMode stageMode = c.stagemode() != 0 ? c.stagemode() : DefaultStageMode(version);
  s->symlinkMode = c.symlinkmode() != 0 ? static_cast<sync::SymlinkMode>(c.symlinkmode())
                                        : DefaultSymlinkMode(version);
  const WatchMode watchMode = c.watchmode() != 0 ? c.watchmode() : DefaultWatchMode(version);
  const uint32_t pollSeconds = c.watchpollinginterval() != 0 ? c.watchpollinginterval()
                                                             : DefaultWatchPollingInterval(version);
  // The seconds are widened to 64 bits before the multiplication: 4,294,968 s is 4,294,968,000 ms,
  // just past what 32 bits can hold.
  s->pollingInterval = EndpointTiming().pollingInterval.count() != 0
                           ? EndpointTiming().pollingInterval
                           : milliseconds(uint64_t{pollSeconds} * 1000);
  const auto vcsMode = c.ignorevcsmode() != 0 ? static_cast<sync::IgnoreVCSMode>(c.ignorevcsmode())
                                              : DefaultIgnoreVCSMode(version);
  if (vcsMode == sync::IgnoreVCSModeIgnore) {
    for (std::string_view p : sync::VCSDirectoryIgnores) s->ignores.emplace_back(p);
  }
  for (const auto& p : c.defaultignores()) s->ignores.push_back(p);
  for (const auto& p : c.ignores()) s->ignores.push_back(p);
  s->defaultFileMode = c.defaultfilemode() != 0 ? c.defaultfilemode() : DefaultFileMode(version);
  s->defaultDirectoryMode =
      c.defaultdirectorymode() != 0 ? c.defaultdirectorymode() : DefaultDirectoryMode(version);
  const std::string owner =
      !c.defaultowner().empty() ? c.defaultowner() : DefaultOwnerSpecification(version);
  const std::string group =
      !c.defaultgroup().empty() ? c.defaultgroup() : DefaultGroupSpecification(version);
  auto ownership = filesystem::NewOwnershipSpecification(owner, group);
  if (!ownership) return Wrap(ownership.error(), "unable to create ownership specification");
  s->defaultOwnership = *ownership;

  if (options.cachePathCallback) {
    auto p = options.cachePathCallback(session, alpha);
    if (!p) return Wrap(p.error(), "unable to compute/create cache path");
    s->cachePath = *p;
  } else {
    auto dir = filesystem::Ostrel(true, {kCachesDirectory});
    if (!dir) {
      return Wrap(Wrap(dir.error(), "unable to compute/create caches directory"),
                  "unable to compute/create cache path");
    }
    // The side is part of the name so that both sides of a session can live on one machine:
    // session s1 gets s1_alpha and s1_beta.
    s->cachePath = fmt::format("{}/{}_{}", *dir, session, Side(alpha));
  }
  auto cache = std::make_shared<sync::Cache>();
  // A cache that can't be loaded or fails validation is not an error. A fresh object replaces it
  // because a failed load may have filled the first one partly.
  if (!encoding::LoadAndUnmarshalProtobuf(s->cachePath, cache.get()) ||
      !sync::EnsureValid(cache.get())) {
    cache = std::make_shared<sync::Cache>();
  }
  s->cache = cache;

  std::string stagingRoot;
  bool hide = false;
  if (options.stagingRootCallback) {
    auto r = options.stagingRootCallback(session, alpha);
    if (!r) return Wrap(r.error(), "unable to compute staging root");
    stagingRoot = r->first;
    hide = r->second;
  } else if (stageMode == ::session::StageModeOstrel) {
    auto dir = filesystem::Ostrel(true, {kStagingDirectory});
    if (!dir) {
      return Wrap(Wrap(dir.error(), "unable to create staging data directory"),
                  "unable to compute staging root");
    }
    stagingRoot = fmt::format("{}/{}-{}", *dir, session, Side(alpha));
  } else if (stageMode == ::session::StageModeNeighboring) {
    size_t slash = s->root.rfind('/');
    std::string parent = slash == 0 ? "" : s->root.substr(0, slash);
    // For root /data/proj, session s1 and the beta side this gives
    // /data/.ostrel-temporary-staging-s1-beta, next to the root and not inside it.
    stagingRoot =
        fmt::format("{}/{}{}-{}", parent, kNeighboringStagingPrefix, session, Side(alpha));
    hide = true;
  } else {
    Fatal("unhandled staging mode");
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  s->workerContext = ctx;
  s->workerCancel = cancel;
  s->NewRecheckPaths();
  s->hasher = Hasher(version);
  s->staging =
      std::make_unique<stager>(stagingRoot, hide, sync::NewSHA1Hasher(), maximumStagingFileSize);
  // Only alpha can be read-only; in these two modes beta still accepts Stage and Transition.
  s->readOnly = alpha && (syncMode == sync::SynchronizationModeOneWaySafe ||
                          syncMode == sync::SynchronizationModeOneWayReplica);
  s->accelerationAllowed = scanMode == ::session::ScanModeAccelerated;
  s->watchIsRecursive = watchMode == ::session::WatchModePortable;

  // State must be complete at this point, because the tasks read many of its fields without a
  // lock.
  Go("ostrel-endpoint-cache-saver", [s] { RunCacheSaver(s); });
  switch (watchMode) {
    case ::session::WatchModePortable:
      Go("ostrel-endpoint-watcher", [s] { RunRecursiveWatcher(s); });
      break;
    case ::session::WatchModeForcePoll:
      Go("ostrel-endpoint-watcher", [s] { RunPollingWatcher(s); });
      break;
    // With no watcher nothing signals Poll, and accelerateScan stays false, so each Scan is a full
    // one.
    case ::session::WatchModeNoWatch:
      break;
    default:
      Fatal("unhandled watch mode");
  }
  return std::shared_ptr<Endpoint>(std::make_shared<endpoint>(s));
}

Result<std::shared_ptr<Endpoint>> Dial(const url::URL& u, std::string_view,
                                       std::string_view session, Version version,
                                       const Configuration& configuration, bool alpha) {
  if (u.protocol() != url::kProtocolLocal) {
    Fatal("non-local URL dispatched to local protocol handler");
  }
  auto e = NewEndpoint(u.path(), session, version, configuration, alpha);
  if (!e) return Wrap(e.error(), "unable to create local endpoint");
  return e;
}

void RegisterProtocolHandler() {
  session::RegisterProtocolHandler(url::kProtocolLocal, std::make_shared<localHandler>());
}

}  // namespace larimo::ostrel::session::local
