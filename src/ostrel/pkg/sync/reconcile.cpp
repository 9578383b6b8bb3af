#include "ostrel/pkg/sync/reconcile.h"

#include <string>

#include "ostrel/pkg/sync/diff.h"
#include "ostrel/pkg/sync/tree_merge.h"

namespace larimo::ostrel::sync {

namespace {

bool IsDirectory(const EntryPtr& e) { return e && e->kind == EntryKind::Directory; }

class Reconciler {
 public:
  explicit Reconciler(SynchronizationMode mode) : mode_(mode) {}

  // `path` is a buffer shared by the whole walk: each level appends its name and trims it.
  void Reconcile(std::string& path, const EntryPtr& ancestor, const EntryPtr& alpha,
                 const EntryPtr& beta) {
    // One shared tree on all three sides agrees everywhere below.
    if (ancestor == alpha && alpha == beta) return;

    if (!ShallowEqual(alpha, beta)) {
      if (mode_ == SynchronizationModeTwoWaySafe || mode_ == SynchronizationModeTwoWayResolved) {
        HandleDisagreementBidirectional(path, ancestor, alpha, beta);
      } else {
        HandleDisagreementUnidirectional(path, ancestor, alpha, beta);
      }
      return;
    }

    const Contents* ancestorContents = ContentsOf(ancestor);
    if (!ShallowEqual(ancestor, alpha)) {
      result_.ancestorChanges.push_back({path, nullptr, ShallowCopy(alpha)});
      // The ancestor's children no longer apply; each one below is rebuilt as its own
      // ancestor change, so that Apply creates this node before anything in it.
      ancestorContents = nullptr;
    }

    ForEachChildName(
        ancestorContents, ContentsOf(alpha), ContentsOf(beta),
        [&](const std::string& name, const EntryPtr& an, const EntryPtr& al, const EntryPtr& be) {
          size_t size = path.size();
          if (!path.empty()) path.push_back('/');
          path.append(name);
          Reconcile(path, an, al, be);
          path.resize(size);
        });
  }

  ReconcileResult Take() { return std::move(result_); }

 private:
  void HandleDisagreementBidirectional(const std::string& path, const EntryPtr& ancestor,
                                       const EntryPtr& alpha, const EntryPtr& beta) {
    // A side that did not change takes the other side's content.
    if (Equal(ancestor, alpha)) {
      result_.alphaChanges.push_back({path, ancestor, beta});
      return;
    }
    if (Equal(ancestor, beta)) {
      result_.betaChanges.push_back({path, ancestor, alpha});
      return;
    }
    if (mode_ == SynchronizationModeTwoWayResolved) {
      result_.betaChanges.push_back({path, beta, alpha});
      return;
    }
    // Both changed. A side that only deleted loses nothing by taking the other's content;
    // otherwise both made content that one of them would lose.
    std::vector<Change> alphaCreated = nonDeletionChangesOnly(diff(ancestor, alpha, path));
    if (alphaCreated.empty()) {
      result_.alphaChanges.push_back({path, alpha, beta});
      return;
    }
    std::vector<Change> betaCreated = nonDeletionChangesOnly(diff(ancestor, beta, path));
    if (betaCreated.empty()) {
      result_.betaChanges.push_back({path, beta, alpha});
      return;
    }
    result_.conflicts.push_back({std::move(alphaCreated), std::move(betaCreated)});
  }

  void HandleDisagreementUnidirectional(const std::string& path, const EntryPtr& ancestor,
                                        const EntryPtr& alpha, const EntryPtr& beta) {
    if (mode_ == SynchronizationModeOneWayReplica) {
      result_.betaChanges.push_back({path, beta, alpha});
      return;
    }
    std::vector<Change> betaCreated = nonDeletionChangesOnly(diff(ancestor, beta, path));
    if (betaCreated.empty()) {
      result_.betaChanges.push_back({path, beta, alpha});
      return;
    }
    if (alpha || (IsDirectory(ancestor) && IsDirectory(beta))) {
      std::vector<Change> alphaDelta = diff(ancestor, alpha, path);
      if (alphaDelta.empty()) alphaDelta.push_back({path, alpha, alpha});
      result_.conflicts.push_back({std::move(alphaDelta), std::move(betaCreated)});
      return;
    }
    // Alpha deleted what beta changed: beta keeps its content and the ancestor forgets the
    // path, so that the next cycle sees it as beta's own.
    if (ancestor) result_.ancestorChanges.push_back({path, nullptr, nullptr});
  }

  SynchronizationMode mode_;
  ReconcileResult result_;
};

}  // namespace

ReconcileResult Reconcile(const EntryPtr& ancestor, const EntryPtr& alpha, const EntryPtr& beta,
                          SynchronizationMode mode) {
  switch (mode) {
    case SynchronizationModeTwoWaySafe:
    case SynchronizationModeTwoWayResolved:
    case SynchronizationModeOneWaySafe:
    case SynchronizationModeOneWayReplica:
      break;
    default:
      Fatal("unhandled synchronization mode");
  }
  Reconciler reconciler(mode);
  std::string path;
  reconciler.Reconcile(path, ancestor, alpha, beta);
  return reconciler.Take();
}

}  // namespace larimo::ostrel::sync
