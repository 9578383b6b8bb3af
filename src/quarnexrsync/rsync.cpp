/*
 * Defines the error values the transfer code returns, the logger it writes to and the fallback for
 * a cancelled context.
 */
#include "quarnexrsync/rsync.h"

namespace larimo::quarnexrsync {

// Each error is allocated once and not deleted, so the references stay valid even while other
// static objects are destroyed at exit.
const Error& ErrVersionNotMatch = *new Error(NewError("version not match"));
const Error& ErrEnd = *new Error(NewError("end"));
const Error& ErrAlreadyClosed = *new Error(NewError("already closed"));
const Error& ErrUnexpectedClosed = *new Error(NewError("unexpected closed"));
const Error& ErrNetwork = *new Error(NewError("network error"));
const Error& ErrContextDone = *new Error(NewError("context done"));
const Error& ErrSyncTimeout = *new Error(NewError("sync timeout"));
const Error& ErrTaskTimeout = *new Error(NewError("task timeout"));
const Error& ErrTaskManagerExit = *new Error(NewError("task manager already exit"));
const Error& ErrTaskExist = *new Error(NewError("task already exist"));
const Error& ErrForbidden = *new Error(NewError("forbidden"));
const Error& ErrDestinationBusy = *new Error(NewError("destination busy"));

const logger::Logger& Log() {
  // Built on the first call, which C++ makes thread-safe.
  static const logger::Logger kLog = logger::Facility("quarnexrsync", "Rsync log");
  return kLog;
}

// Transfer loops return this directly once their context is done, so it must give a set error even
// when the context holds none.
Error ContextError(const Error& err) { return err ? err : NewError("ctx done"); }

}  // namespace larimo::quarnexrsync
