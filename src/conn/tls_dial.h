// The client's mutually authenticated TLS connection to the service: the client
// certificate and key paired from the assets, the service's CA as the only trusted root,
// the tunnel host name (setting `tlsServerName`) checked, TCP dialled with a time limit.
#pragma once

#include <string_view>

#include "base/net/conn.h"
#include "platform/settings/settings.h"

namespace larimo::conn {

inline constexpr Duration kServiceDialTimeout = std::chrono::seconds(10);

// The certificate files and the host name come from `settings`. A failure to pair the
// certificate with its key (or to read either) is returned before anything is dialled.
Result<net::ConnPtr> DialServiceTLS(const platform::Settings& settings, std::string_view addr,
                                    Duration timeout = kServiceDialTimeout);

}  // namespace larimo::conn
