/*
 * Sorts accept failures by errno and paces the retries. TemporaryAcceptError hands out the table's
 * own errors, and IsTemporary finds them again by identity under any wraps, so a fresh
 * ErrnoError(EMFILE) would not count as temporary.
 */
#include "base/net/accept.h"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace larimo::net {
namespace {

struct Temporary {
  int errnum;
  Error err;
};

const Temporary kTemporary[] = {
    {EMFILE, ErrnoError(EMFILE)},
    {ENFILE, ErrnoError(ENFILE)},
    {ENOBUFS, ErrnoError(ENOBUFS)},
    {ENOMEM, ErrnoError(ENOMEM)},
    {ECONNABORTED, ErrnoError(ECONNABORTED)},
};

}  // namespace

Error TemporaryAcceptError(int e) {
  for (const Temporary& t : kTemporary) {
    if (t.errnum == e) return t.err;
  }
  return Error();
}

bool IsTemporary(const Error& err) {
  for (const Temporary& t : kTemporary) {
    if (Is(err, t.err)) return true;
  }
  return false;
}

bool AcceptRetry::Wait(const Error& err, const Signal* stop) {
  if (!IsTemporary(err)) return false;
  // The waits run 5, 10, 20 and so on to 640 ms, then stay at 1000 ms, since 1280 exceeds the
  // maximum.
  delay_ = delay_ == Duration::zero() ? kAcceptRetryFirst : std::min(delay_ * 2, kAcceptRetryMax);
  if (stop != nullptr) {
    (void)stop->WaitFor(delay_);
  } else {
    std::this_thread::sleep_for(delay_);
  }
  return true;
}

}  // namespace larimo::net
