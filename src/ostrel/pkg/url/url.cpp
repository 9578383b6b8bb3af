/*
 * Names, checks and displays the URL record, with a branch for each protocol. EnsureValid stops at
 * the first broken rule, so its message names one even when several are broken. Format checks
 * nothing and takes the fields as they are; for protocol 2 it gives an empty text, so the
 * credential in hostname stays out of it.
 */
#include "ostrel/pkg/url/url.h"

#include <fmt/format.h>

namespace larimo::ostrel::url {

std::string String(Protocol protocol) {
  if (::url::Protocol_IsValid(protocol)) return ::url::Protocol_Name(protocol);
  return std::to_string(static_cast<int>(protocol));
}

namespace {

// EnsureValid rejects an empty path before calling this. C:\x and C:/x pass, while C:x fails for
// want of a separator.
bool DockerPathStartValid(const std::string& path) {
  if (path[0] == '/' || path[0] == '~') return true;
  // A Windows container path: a drive letter, ":" and a separator.
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

}  // namespace

Status EnsureValid(const URL* url) {
  if (url == nullptr) return NewError("nil URL");
  // Switches on an int because 2 has no enumerator and could not otherwise be a case label.
  switch (static_cast<int>(url->protocol())) {
    case ::url::Local:
      if (!url->username().empty()) return NewError("local URL with non-empty username");
      if (!url->hostname().empty()) return NewError("local URL with non-empty hostname");
      if (url->port() != 0) return NewError("local URL with non-zero port");
      if (url->path().empty()) return NewError("local URL with empty path");
      if (!url->environment().empty()) return NewError("local URL with environment variables");
      return Ok();
    case ::url::SSH:
      if (url->hostname().empty()) return NewError("SSH URL with empty hostname");
      if (url->path().empty()) return NewError("SSH URL with empty path");
      if (!url->environment().empty()) return NewError("SSH URL with environment variables");
      return Ok();
    case ::url::Docker:
      if (url->hostname().empty()) return NewError("Docker URL with empty container identifier");
      if (url->port() != 0) return NewError("Docker URL with non-zero port");
      if (url->path().empty()) return NewError("Docker URL with empty path");
      if (!DockerPathStartValid(url->path())) {
        return NewError("Docker URL with incorrect first path character");
      }
      return Ok();
    case 2:
      return Ok();
    default:
      return NewError("unknown or unsupported protocol");
  }
}

std::string Format(const URL& url) {
  switch (static_cast<int>(url.protocol())) {
    case ::url::Local:
      return url.path();
    case ::url::SSH: {
      std::string out;
      if (!url.username().empty()) out += url.username() + "@";
      out += url.hostname();
      // Port 0 counts as unset. User me, host h, port 22 and path /p give me@h:22:/p, without the
      // port me@h:/p.
      if (url.port() != 0) out += fmt::format(":{}", url.port());
      return out + ":" + url.path();
    }
    case ::url::Docker: {
      std::string out = "docker://";
      if (!url.username().empty()) out += url.username() + "@";
      out += url.hostname();
      if (url.path().empty() || url.path()[0] != '/') out += "/";
      return out + url.path();
    }
    default:
      return {};
  }
}

}  // namespace larimo::ostrel::url
