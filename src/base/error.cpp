/*
 * Keeps an error as a chain of immutable shared nodes, each holding one layer's text and the next
 * cause. Copying an Error copies only the pointer, so copies share one identity, and Is walks the
 * causes comparing pointers. Wrapping puts a new node in front and leaves the cause untouched, so
 * one sentinel can sit under many chains.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace larimo {

struct Error::Rep {
  std::string text;
  Error cause;
};

Error NewError(std::string text) {
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(text), Error()}));
}

Error Error::Wrap(const Error& cause, std::string context) {
  if (!cause) return Error();
  return Error(std::make_shared<const Rep>(Rep{std::move(context), cause}));
}

std::string Error::message() const {
  if (!rep_) return {};
  std::string out = rep_->text;
  // Raw pointers suffice for the walk: rep_ keeps the first node alive and each node owns the
  // next.
  for (const Rep* r = rep_->cause.rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    out += ": ";
    out += r->text;
  }
  return out;
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err; the loop below stops before the empty end of a
  // chain.
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e.same(target)) return true;
  }
  return false;
}

const Error& ErrEOF = *new Error(NewError("EOF"));
const Error& ErrUnexpectedEOF = *new Error(NewError("unexpected EOF"));
const Error& ErrTimeout = *new Error(NewError("i/o timeout"));
const Error& ErrClosed = *new Error(NewError("use of closed network connection"));
const Error& ErrClosedPipe = *new Error(NewError("io: read/write on closed pipe"));
const Error& ErrShortWrite = *new Error(NewError("short write"));
const Error& ErrShortBuffer = *new Error(NewError("short buffer"));
const Error& ErrCanceled = *new Error(NewError("context canceled"));
const Error& ErrDeadlineExceeded = *new Error(NewError("context deadline exceeded"));

Error ErrnoError(int errnum, std::string_view context) {
  char buf[256];
  // This strerror_r returns the text's address, which may lie outside buf, so only the returned
  // pointer is used.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Error e = NewError(text);
  if (context.empty()) return e;
  return Error::Wrap(e, std::string(context));
}

void Fatal(std::string_view text) {
  std::fprintf(stderr, "FATAL: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace larimo
