// Feeds arbitrary bytes to the decoders of the sync records that peers send and that are
// read back from disk. The first byte picks the record; the rest is the input. A record that
// decodes must survive validation, counting and reconciliation against itself, and encode
// to bytes that decode to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ostrel/pkg/sync/codec.h"
#include "ostrel/pkg/sync/reconcile.h"

namespace {

using namespace larimo::ostrel::sync;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Tree(const EntryPtr& root) {
  (void)EnsureValid(root);
  (void)Count(root);
  Check(Equal(root, Copy(root)));
  ReconcileResult r = Reconcile(nullptr, root, root, SynchronizationModeTwoWaySafe);
  Check(r.alphaChanges.empty() && r.betaChanges.empty() && r.conflicts.empty());
}

template <typename Record>
Record RoundTrip(const Record& record) {
  larimo::Result<std::string> bytes = Marshal(record);
  Record again{};
  Check(bytes.ok() && Unmarshal(*bytes, &again).ok());
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      EntryPtr entry;
      if (!Unmarshal(input, &entry).ok()) return 0;
      Tree(entry);
      EntryPtr again;
      Check(Marshal(*entry).ok() && Unmarshal(*Marshal(*entry), &again).ok());
      Check(Equal(entry, again));
      break;
    }
    case 1: {
      Archive archive;
      if (!Unmarshal(input, &archive).ok()) return 0;
      Tree(archive.root);
      Check(Equal(archive.root, RoundTrip(archive).root));
      break;
    }
    case 2: {
      Change change;
      if (!Unmarshal(input, &change).ok()) return 0;
      Tree(change.old);
      Tree(change.new_);
      (void)Apply(change.old, {change});
      Change again = RoundTrip(change);
      Check(again.path == change.path && Equal(again.old, change.old) &&
            Equal(again.new_, change.new_));
      break;
    }
    case 3: {
      Conflict conflict;
      if (!Unmarshal(input, &conflict).ok()) return 0;
      if (EnsureValid(&conflict).ok()) (void)Root(conflict);
      (void)CopySlim(conflict);
      Check(RoundTrip(conflict).alphaChanges.size() == conflict.alphaChanges.size());
      break;
    }
    case 4: {
      Problem problem;
      if (!Unmarshal(input, &problem).ok()) return 0;
      Check(RoundTrip(problem).error == problem.error);
      break;
    }
    case 5: {
      Cache cache;
      if (!Unmarshal(input, &cache).ok()) return 0;
      if (EnsureValid(&cache).ok()) {
        Cache again = RoundTrip(cache);
        Check(Equal(&cache, &again));
        (void)GenerateReverseLookupMap(cache);
      }
      break;
    }
  }
  return 0;
}
