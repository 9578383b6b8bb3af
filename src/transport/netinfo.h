// Network information, echo and ping: the exchanges through which two devices learn each
// other's addresses and test whether one reaches an address of the other. Requests that
// travel through the service use its relay (the application's P2POverTcpServer); tests of a
// direct address go to the other device's local port in the keyed header framing, followed
// by an encrypted stream connection under the user's transfer key.
//
// The operations are members of Transport (transport.h); this header only names what they
// share with the tests.
#pragma once

#include "transport/transport.h"
