// The records of the block-delta engine and its streams, with their validation and their
// protocol-buffer encoding (package "rsync": "rsync.BlockHash", "rsync.Signature",
// "rsync.Operation", "rsync.Transmission", "rsync.ReceiverStatus").
//
// Signatures and operations arrive from peers: decoding bounds every length by the input
// and refuses string fields that are not UTF-8; EnsureValid gives the first rule a record
// breaks. Nothing here trusts a record it has not validated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larimo::ostrel::rsync {

// Hashes of one base block.
struct BlockHash {
  uint32_t weak = 0;   // rolling weak hash, weighted by the signature's block size
  std::string strong;  // SHA-1 of the block, 20 bytes
};

// A description of one base. Block i covers base bytes [i*blockSize, i*blockSize + its
// size); every block is blockSize long but the last, which is lastBlockSize long.
struct Signature {
  uint64_t blockSize = 0;      // 0 only for an empty base
  uint64_t lastBlockSize = 0;  // 1..blockSize; 0 for an empty base
  std::vector<BlockHash> hashes;
};

// One step of rebuilding a target: literal data (non-empty `data`), or `count` base blocks
// from index `start`.
struct Operation {
  std::string data;
  uint64_t start = 0;
  uint64_t count = 0;
};

// One element of a stream of operations for a list of files: an operation of the current
// file, or (done) the end of the current file with, when the sender failed, why.
struct Transmission {
  bool done = false;
  std::optional<Operation> operation;
  std::string error;
};

// Progress of a reception.
struct ReceiverStatus {
  std::string path;  // the file being received; empty when none
  uint64_t received = 0;
  uint64_t total = 0;
};

// A deep copy with a fresh data buffer, for callers that keep an operation the engine
// hands them.
inline Operation Copy(const Operation& op) { return op; }

// Null pointers stand for absent records, which are invalid except for ReceiverStatus.
Status EnsureValid(const BlockHash* hash);
Status EnsureValid(const Signature* signature);
Status EnsureValid(const Operation* operation);
Status EnsureValid(const Transmission* transmission);
Status EnsureValid(const ReceiverStatus* status);

// Appends the proto3 encoding (fields in number order, zero values left out; a present
// operation of a transmission is written even when empty). Fails only for string fields
// that are not valid UTF-8.
Status MarshalAppend(const BlockHash& r, std::string* out);
Status MarshalAppend(const Signature& r, std::string* out);
Status MarshalAppend(const Operation& r, std::string* out);
Status MarshalAppend(const Transmission& r, std::string* out);
Status MarshalAppend(const ReceiverStatus& r, std::string* out);

// Decoding replaces the record (unknown fields are skipped). On failure the record is left
// in an unspecified but valid state. A transmission that already holds an operation keeps
// that operation's storage (its data buffer is cleared, not freed), so one record decodes a
// whole stream without allocating per message; a decoded transmission without an
// operation field then carries an all-zero operation.
Status Unmarshal(std::string_view data, BlockHash* r);
Status Unmarshal(std::string_view data, Signature* r);
Status Unmarshal(std::string_view data, Operation* r);
Status Unmarshal(std::string_view data, Transmission* r);
Status Unmarshal(std::string_view data, ReceiverStatus* r);

}  // namespace larimo::ostrel::rsync
