// The error values that services return and compare by identity (`Is(err, api::ErrDie)`).
#pragma once

#include "base/error.h"

namespace larimo::api {

extern const Error& ErrDie;               // "die": the application object has stopped
extern const Error& ErrOffline;           // "offline": the service's HTTP API is out of reach
extern const Error& ErrEmptyPath;         // "empty path"
extern const Error& ErrNotSupported;      // "not supported"
extern const Error& ErrDeviceNotMatched;  // "device not matched"
extern const Error& ErrDeviceNotFound;    // "device not found"
extern const Error& ErrUnexpected;        // "unexpected"
extern const Error& ErrForbidden;         // "forbidden"
extern const Error& ErrUserNotFound;      // "user not found"
extern const Error& ErrFileNotExist;      // "file does not exist": a root the user does not have

}  // namespace larimo::api
