// The TLS assets of the client's mutually authenticated connections to the service: the
// service's CA certificate ("keys/ca.crt"), the client certificate ("keys/server.crt") and
// its PKCS#1 private key ("keys/base.key.pem"). They are deployment files named by the
// settings `caCertFile`, `clientCertFile` and `clientKeyFile`, never built into the
// program; every call reads the file anew and returns a fresh copy.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/settings/settings.h"

namespace larimo::conn {

inline constexpr std::string_view kAssetCA = "keys/ca.crt";
inline constexpr std::string_view kAssetClientCert = "keys/server.crt";
inline constexpr std::string_view kAssetClientKey = "keys/base.key.pem";

// The asset `name` from the files that `settings` name. Backslashes in `name` count as
// slashes; otherwise names match exactly. "Asset %s not found" for names the table lacks;
// "Asset %s can't read by error: %v" when the file cannot be read.
Result<std::string> Asset(const platform::Settings& settings, std::string_view name);
// As Asset; an error stops the process ("asset: Asset(<name>): <error>").
std::string MustAsset(const platform::Settings& settings, std::string_view name);

}  // namespace larimo::conn
