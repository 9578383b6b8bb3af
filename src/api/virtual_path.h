// Virtual paths: "/" + device label + "/" + root name + relative path, where the device id
// is the text of the label after its last "-".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "lib/http/request.h"

namespace larimo::api {

struct DeviceRootParts {
  std::string_view deviceId;
  std::string_view root;
  std::string_view relative;  // begins with "/" or is empty
};

// Takes a virtual path apart without cleaning it; the parts are slices of `path`.
// ErrEmptyPath for an empty path or one that does not begin with "/". "/" gives root "/";
// a label alone gives its device id and root "/"; "/label/" gives an empty root.
Result<DeviceRootParts> SplitDeviceRoot(std::string_view path);

// The device id of a label: the text after its last "-", or the whole label.
std::string_view FixDeviceName(std::string_view label);

// The session id of a request: the header SESSIONID when not empty, else the cookie
// "sessionid" (possibly empty), else "".
std::string FindSessionId(const http::Request& r);

}  // namespace larimo::api
