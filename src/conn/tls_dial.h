// The client's mutually authenticated TLS connection to the service: the client
// certificate and key paired from the assets, the service's CA as the only trusted root,
// the tunnel host name (setting `tlsServerName`) checked, TCP dialled with a time limit.
#pragma once

#include <string_view>

#include "base/net/conn.h"

namespace larimo::conn {

inline constexpr Duration kServiceDialTimeout = std::chrono::seconds(10);

// A failure to pair the certificate with its key (or to read either) is returned before
// anything is dialled.
Result<net::ConnPtr> DialServiceTLS(std::string_view addr, Duration timeout = kServiceDialTimeout);

}  // namespace larimo::conn
