/*
 * Cuts a virtual path into device id, root and relative path with string views, and picks the
 * session id of a request from its header or cookie.
 */
#include "api/virtual_path.h"

#include "api/errors.h"

namespace larimo::api {

std::string_view FixDeviceName(std::string_view label) {
  // In "Office-PC-1A2B3C4D" the last dash is at 9, so the id starts at 10.
  size_t dash = label.rfind('-');
  return dash == std::string_view::npos ? label : label.substr(dash + 1);
}

Result<DeviceRootParts> SplitDeviceRoot(std::string_view path) {
  if (path.empty() || path[0] != '/') return ErrEmptyPath;
  if (path == "/") return DeviceRootParts{{}, path, {}};
  std::string_view s = path.substr(1);
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return DeviceRootParts{FixDeviceName(s), "/", {}};
  std::string_view id = FixDeviceName(s.substr(0, slash));
  std::string_view rest = s.substr(slash + 1);
  // "private/docs/a.txt" gives next 7: root "private", relative "/docs/a.txt" with its slash kept.
  size_t next = rest.find('/');
  if (next == std::string_view::npos) return DeviceRootParts{id, rest, {}};
  return DeviceRootParts{id, rest.substr(0, next), rest.substr(next)};
}

std::string FindSessionId(const http::Request& r) {
  std::string header = r.header.Get("SESSIONID");
  if (!header.empty()) return header;
  return r.CookieValue("sessionid").value_or(std::string());
}

}  // namespace larimo::api
