/*
 * Each error is allocated once and never freed, so the references stay valid even while static
 * objects are destroyed at exit, and each keeps one address for comparison by identity.
 */
#include "api/errors.h"

namespace larimo::api {

const Error& ErrDie = *new Error(NewError("die"));
const Error& ErrOffline = *new Error(NewError("offline"));
const Error& ErrEmptyPath = *new Error(NewError("empty path"));
const Error& ErrNotSupported = *new Error(NewError("not supported"));
const Error& ErrDeviceNotMatched = *new Error(NewError("device not matched"));
const Error& ErrDeviceNotFound = *new Error(NewError("device not found"));
const Error& ErrUnexpected = *new Error(NewError("unexpected"));
const Error& ErrForbidden = *new Error(NewError("forbidden"));
const Error& ErrUserNotFound = *new Error(NewError("user not found"));
const Error& ErrFileNotExist = *new Error(NewError("file does not exist"));

}  // namespace larimo::api
