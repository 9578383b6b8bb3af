// Compression of a transfer's data: which files travel plain because their content is
// already compressed, and the stream wrapper both sides switch to after the response.
#pragma once

#include <memory>
#include <string_view>

#include "base/io.h"
#include "base/net/conn.h"

namespace larimo::quarnexrsync {

// Leading bytes the content detector needs before it is asked.
inline constexpr size_t kSniffBytes = 261;

// True when the file's content counts as compressed: its extension (trimmed, any letter
// case) is in the engine's table, or, given at least kSniffBytes leading bytes, their
// detected type's extension is.
bool IsCompressFile(std::string_view name, Bytes leading);

// The extension of the content type detected from leading bytes ("zip", "png", ...), or
// empty when nothing is recognised.
std::string_view DetectExtension(Bytes leading);

// A stream in the snappy framing format over `inner`: reads decompress, every write is
// compressed and flushed at once, so each write reaches the peer as complete chunks.
// Closing, addresses and deadlines pass to `inner`. One reader and one writer at a time.
net::ConnPtr NewCompStream(net::ConnPtr inner);

// Sends `data` as one write per `piece` bytes would, but in a single write to the stream
// beneath: the bytes on the wire are the same, and the peer finds them all at once instead
// of being woken for every piece. Over a compressed stream each piece is its own chunk.
Status WritePieces(net::Conn& c, Bytes data, size_t piece);

}  // namespace larimo::quarnexrsync
