// The transfer engine's shared settings, error values and log facility. One file or folder
// tree travels from the sender to the receiver in exchanges, each on a stream of its own:
// a framed JSON request, a framed JSON response, the command's data, and for most commands
// the finish mark written raw by the side that finishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "lib/logger/logger.h"

namespace larimo::quarnexrsync {

// The protocol version both sides send; an empty version from the peer means too old.
inline constexpr std::string_view kVersion = "0.1.35";
// Written raw (not framed) by the side that finishes an exchange; also, as a response's
// `Err`, the answer that the destination is already complete.
inline constexpr std::string_view kFinishMark = "gsync-markas-finish";

inline constexpr int64_t kBlockSize = 4096;  // bytes per delta block
// Frames and data of file transfers are built in buffers of this size: three blocks.
inline constexpr size_t kBufferSize = 12288;  // bytes
// Every read of a frame, of data or of the finish mark, and every write, runs under it.
inline constexpr std::chrono::seconds kIoTimeout{60};

// The sender's fixed choices (the receiver applies the same rule to the values it is sent).
inline constexpr int64_t kAcceptSize = 0xFFFFFFFBLL * kBlockSize;  // largest delta base, bytes
inline constexpr int64_t kAcceptMinSize = 2 * 1024 * 1024;         // bytes; at most this: copy
// Files with this many blocks or more are refused on both sides.
inline constexpr int64_t kMaxBlocks = 0xFFFFFFFCLL;

// Operation records of a delta: an 8-byte header, and at most a block of literal data.
inline constexpr size_t kOpHeaderSize = 8;   // bytes
inline constexpr size_t kMaxLiteral = 4096;  // bytes

// Commands of a request.
inline constexpr std::string_view kCommandRsync = "Rsync";
inline constexpr std::string_view kCommandSigs = "Sigs";
inline constexpr std::string_view kCommandFastHash = "FastHash";

// The engine's error values; compare with Is().
extern const Error& ErrVersionNotMatch;   // "version not match"
extern const Error& ErrEnd;               // "end"
extern const Error& ErrAlreadyClosed;     // "already closed"
extern const Error& ErrUnexpectedClosed;  // "unexpected closed"
extern const Error& ErrNetwork;           // "network error": any failure to open a stream
extern const Error& ErrContextDone;       // "context done"
extern const Error& ErrSyncTimeout;       // "sync timeout"
extern const Error& ErrTaskTimeout;       // "task timeout"
extern const Error& ErrTaskManagerExit;   // "task manager already exit"
extern const Error& ErrTaskExist;         // "task already exist"
// The receiver's refusal of a destination or a job outside the link's user.
extern const Error& ErrForbidden;  // "forbidden"
// A second exchange for a destination that another exchange is receiving.
extern const Error& ErrDestinationBusy;  // "destination busy"

// The engine's log facility, "quarnexrsync".
const logger::Logger& Log();

// `err`'s text when it has one, else "ctx done" (a cancelled exchange without a reason).
Error ContextError(const Error& err);

}  // namespace larimo::quarnexrsync
