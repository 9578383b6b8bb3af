// Where one side of a sync session lives. The record is the generated class ::url::URL;
// this header adds its rules.
//
// A Local URL names a folder on this PC by its absolute path. A Netpipe URL (protocol 2,
// unnamed in the schema) names a folder on another device of the user: `path` is the
// folder there, and `hostname` holds the JSON text of the request record the device stream
// is opened from, user token included, so that text is a credential.
#pragma once

#include <string>

#include "base/result.h"
#include "url/url.pb.h"

namespace larimo::ostrel::url {

using URL = ::url::URL;
using Protocol = ::url::Protocol;

inline constexpr Protocol kProtocolLocal = ::url::Local;
inline constexpr Protocol kProtocolSSH = ::url::SSH;
inline constexpr Protocol kProtocolNetpipe = static_cast<Protocol>(2);
inline constexpr Protocol kProtocolDocker = ::url::Docker;

// The schema's name of the value, or its decimal number when it has none ("2").
std::string String(Protocol protocol);

// None, or the first rule the URL breaks ("nil URL" when absent).
Status EnsureValid(const URL* url);

// A display text of Local (its path), SSH and Docker URLs; Netpipe URLs have none (empty).
std::string Format(const URL& url);

}  // namespace larimo::ostrel::url
