// An in-memory, full-duplex connection for tests. Each direction is a bounded buffer
// (kPipeBufferBytes), so a writer blocks while the reader is slow, as on a socket.
// Both ends follow the Conn contract: deadlines (a change reaches blocked calls),
// CloseWrite (the peer reads ErrEOF once drained), Close (the peer reads ErrEOF and its
// writes fail with ErrClosedPipe; this end's blocked calls fail with ErrClosed).
// Both addresses are "pipe".
#pragma once

#include <cstddef>
#include <utility>

#include "base/net/conn.h"

namespace larimo::net {

inline constexpr size_t kPipeBufferBytes = 64 * 1024;

std::pair<ConnPtr, ConnPtr> Pipe(size_t buffer_bytes = kPipeBufferBytes);

}  // namespace larimo::net
