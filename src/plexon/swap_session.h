// A multiplexer session as the relay session of stream swapping (lib/swapplexon).
#pragma once

#include <memory>

#include "lib/swapplexon/swap.h"
#include "plexon/session.h"

namespace larimo::plexon {

std::shared_ptr<swapplexon::MuxSession> SwapMuxSession(std::shared_ptr<Session> sess);

}  // namespace larimo::plexon
