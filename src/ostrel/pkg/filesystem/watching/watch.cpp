/*
 * Watches a directory tree by watching the parent of its resolved path and filtering out
 * everything else. Events pass from the notifier through the matcher into a select loop, which
 * cuts the target's name off each path and forwards the rest without waiting. The same loop
 * listens for cancellation and notifier errors and compares the parent's identity at intervals.
 * Whichever handler sets the error ends the loop, and the return then cancels the notifier's
 * context.
 */
#include "ostrel/pkg/filesystem/watching/watch.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "base/select.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/filesystem.h"

namespace larimo::ostrel::filesystem::watching {

// Five seconds is stored as 5000000000. A watch reads the value once as it starts, so a later
// change affects only new watches.
std::atomic<int64_t> internal::watchRootCheckIntervalNanos{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchRootCheckInterval).count()};

namespace {

// Keeps the target and what is below it; drops its siblings, and the parent's own events,
// so that the only event for "." that reaches the reader is the notifier's overflow mark.
class TargetMatcher final : public fs::Matcher {
 public:
  explicit TargetMatcher(std::string base) : base_(std::move(base)) {}
  bool ShouldIgnore(std::string_view p) const override {
    if (p == base_) return false;
    // The character after the prefix must be a slash: with base "root", "root/a" is kept and
    // "rootish/y" is dropped.
    return !(p.size() > base_.size() && p.compare(0, base_.size(), base_) == 0 &&
             p[base_.size()] == '/');
  }
  bool SkipIgnoredDirs() const override { return true; }

 private:
  std::string base_;
};

// Inode numbers are unique only within one device, so both parts are needed to tell two
// directories apart.
struct RootIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

Result<RootIdentity> Identify(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fs::PathError("stat", path, errno);
  return RootIdentity{st.st_dev, st.st_ino};
}

}  // namespace

Error WatchRecursive(const ContextPtr& ctx, std::string_view target, Chan<std::string>& events) {
  if (events.capacity() == 0) Fatal("events channel should be buffered");

  std::string t(target);
  char* resolved = realpath(t.c_str(), nullptr);
  if (resolved == nullptr) {
    return Wrap(fs::PathError("realpath", t, errno),
                "unable to resolve symbolic links for watch target");
  }
  std::string real(resolved);
  free(resolved);
  if (real.empty() || real[0] != '/' || real == "/") {
    return NewError("resolved target has invalid format");
  }
  size_t slash = real.find_last_of('/');
  // "/srv/data" splits into "/srv" and "data"; for "/data" the slash is at 0 and the parent is "/"
  // instead of an empty string.
  std::string parent = slash == 0 ? "/" : real.substr(0, slash);
  std::string base = real.substr(slash + 1);

  // Taken before the watch starts, so a parent swapped in between shows up as a difference at the
  // first check.
  auto initial = Identify(parent);
  if (!initial.ok()) return Wrap(initial.error(), "unable to query initial watch root metadata");

  auto [watchCtx, cancel] = WithCancel(ctx);
  struct Cancel {
    CancelFunc fn;
    ~Cancel() { fn(); }
  } cancelOnReturn{cancel};

  auto fs = fs::NewBasicFilesystem(parent);
  auto queues = fs->Watch(".", std::make_shared<TargetMatcher>(base), watchCtx, false);
  if (!queues.ok()) return Wrap(queues.error(), "unable to start watching");

  // Sent only once the watch is set up, so that changes made during the scan it prompts are
  // reported as well.
  if (events.TrySend(std::string()) != ChanStatus::kOk) {
    return NewError("strobe event overflowed events channel");
  }

  const Duration interval(internal::watchRootCheckIntervalNanos.load());
  // An absolute time kept across rounds: a steady flow of events does not move the check back, as
  // a fresh timeout in each round would.
  MonoTime nextCheck = std::chrono::steady_clock::now() + interval;
  for (;;) {
    Error end;
    Select()
        .On(ctx->Done(), [&] { end = NewError("watch cancelled"); })
        .Recv<fs::Event>(*queues->events,
                         [&](std::optional<fs::Event> ev) {
                           if (!ev) {
                             end = NewError("internal events channel closed unexpectedly");
                             return;
                           }
                           if (ev->Name == ".") {
                             end = NewError("internal event overflow");
                             return;
                           }
                           // The matcher keeps just the base and names starting with the base and
                           // a slash, so the cut stays in range: with base "root", "root/a/b"
                           // becomes "a/b".
                           std::string path =
                               ev->Name == base ? std::string() : ev->Name.substr(base.size() + 1);
                           if (events.TrySend(std::move(path)) != ChanStatus::kOk) {
                             end = NewError("event forwarding overflow");
                           }
                         })
        .Recv<Error>(*queues->errors,
                     [&](std::optional<Error> err) {
                       end = err && *err ? Wrap(*err, "watch error")
                                         : NewError("internal errors channel closed unexpectedly");
                     })
        .Until(nextCheck,
               [&] {
                 auto now = Identify(parent);
                 if (!now.ok()) {
                   end = Wrap(now.error(), "unable to query watch root metadata");
                 } else if (now->dev != initial->dev || now->ino != initial->ino) {
                   end = NewError("watch root change");
                 }
                 nextCheck = std::chrono::steady_clock::now() + interval;
               })
        .Run();
    if (end) return end;
  }
}

}  // namespace larimo::ostrel::filesystem::watching
