#include "quarnexrsync/rsync.h"

namespace larimo::quarnexrsync {

const Error ErrVersionNotMatch = NewError("version not match");
const Error ErrEnd = NewError("end");
const Error ErrAlreadyClosed = NewError("already closed");
const Error ErrUnexpectedClosed = NewError("unexpected closed");
const Error ErrNetwork = NewError("network error");
const Error ErrContextDone = NewError("context done");
const Error ErrSyncTimeout = NewError("sync timeout");
const Error ErrTaskTimeout = NewError("task timeout");
const Error ErrTaskManagerExit = NewError("task manager already exit");
const Error ErrTaskExist = NewError("task already exist");
const Error ErrForbidden = NewError("forbidden");
const Error ErrDestinationBusy = NewError("destination busy");

const logger::Logger& Log() {
  static const logger::Logger kLog = logger::Facility("quarnexrsync", "Rsync log");
  return kLog;
}

Error ContextError(const Error& err) { return err ? err : NewError("ctx done"); }

}  // namespace larimo::quarnexrsync
