// Accept loops that live through temporary failures. When the process runs out of
// descriptors or memory, accept fails until something is released; a loop that ended on
// such an error would close its listener for good, and one that retried at once would spin.
// AcceptRetry waits a short, growing while instead; only other errors end the loop.
#pragma once

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace larimo::net {

// The first wait after a temporary accept failure, and the most it grows to.
inline constexpr Duration kAcceptRetryFirst = std::chrono::milliseconds(5);
inline constexpr Duration kAcceptRetryMax = std::chrono::seconds(1);

// The error (with the system's text for `e`) that a listener wraps when accept fails with
// errno `e` for a reason that passes on its own: EMFILE, ENFILE, ENOBUFS, ENOMEM or
// ECONNABORTED. Empty for any other errno.
Error TemporaryAcceptError(int e);
// True when `err` wraps one of the temporary accept errors.
bool IsTemporary(const Error& err);

// Paces one accept loop:
//   for (AcceptRetry retry;;) {
//     auto c = l->Accept();
//     if (!c) { if (retry.Wait(c.error(), &stop)) continue; break; }
//     retry.Reset(); ...
//   }
class AcceptRetry {
 public:
  // For a temporary error: waits (kAcceptRetryFirst, doubling up to kAcceptRetryMax, cut
  // short when `stop` is set) and returns true, so the loop accepts again. False for any
  // other error: the loop ends.
  bool Wait(const Error& err, const Signal* stop = nullptr);
  // After a successful accept the next wait starts short again.
  void Reset() { delay_ = Duration::zero(); }

 private:
  Duration delay_ = Duration::zero();
};

}  // namespace larimo::net
