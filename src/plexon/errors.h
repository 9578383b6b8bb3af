// Errors of the multiplexer. Deadlines fail with the shared ErrTimeout ("i/o timeout").
#pragma once

#include "base/error.h"

namespace larimo::plexon {

// Never destroyed, as session tasks may still run while the process exits.
extern const Error& ErrBrokenPipe;       // "broken pipe": the session or stream is closed
extern const Error& ErrInvalidProtocol;  // "invalid protocol version"
extern const Error& ErrGoAway;           // "stream id overflows, should start a new connection"

}  // namespace larimo::plexon
