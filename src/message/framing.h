// The length-prefixed framing: a signed 32-bit little-endian length, then that many bytes of a
// record's encoding; records back to back with nothing between them. Both ends know from the
// route which record comes next. The functions keep no state; two tasks writing to one
// connection keep their messages apart because each message is one Write call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "message/message_body.h"

namespace larimo::message {

// The largest encoding either side accepts. The largest records of the system, a registration
// answer or device update listing every user of a share device with their roots (about 650
// bytes a user), stay far below it; anything above is a broken or hostile peer. Kept moderate
// because decoding can multiply memory: each 2-byte empty list element becomes a whole record.
inline constexpr int32_t kMaxMessageSize = 4 * 1024 * 1024;  // bytes

// A length prefix that is negative or above kMaxMessageSize, read or about to be written.
extern const Error& ErrMessageLength;  // "message length out of range"

// Writes `body` framed, in one single Write call; returns the writer's error unchanged.
Status PackConnMessage(Writer& w, const MessageBody& body);

// Reads one framed record into `body` (which the caller makes fresh). Reads exactly the prefix
// and the announced bytes, nothing beyond, so what follows stays on the stream. A stream that
// ends before the prefix gives ErrEOF, one that ends inside the prefix or the body
// ErrUnexpectedEOF; a bad prefix gives ErrMessageLength and nothing more is read; decoding
// errors come as the decoder gives them.
Status UnpackConnMessage(Reader& r, MessageBody& body);

// Lays `body` out framed at the start of `buf` and returns 4 + its encoded length. A buffer
// shorter than that is a programming error and stops the process.
Result<size_t> PackMessage(MutableBytes buf, const MessageBody& body);

}  // namespace larimo::message
