#include "api/errors.h"

namespace larimo::api {

const Error ErrDie = NewError("die");
const Error ErrOffline = NewError("offline");
const Error ErrEmptyPath = NewError("empty path");
const Error ErrNotSupported = NewError("not supported");
const Error ErrDeviceNotMatched = NewError("device not matched");
const Error ErrDeviceNotFound = NewError("device not found");
const Error ErrUnexpected = NewError("unexpected");
const Error ErrForbidden = NewError("forbidden");
const Error ErrUserNotFound = NewError("user not found");
const Error ErrFileNotExist = NewError("file does not exist");

}  // namespace larimo::api
