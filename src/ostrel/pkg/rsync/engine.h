// The block-delta engine: the side that holds a base describes it as a Signature of
// per-block hashes; the side that holds the target reads it once and produces Operations
// (literal data, or runs of base blocks) that rebuild the target from the base.
//
// Weak hashes are rolling sums over a block weighted by the block size B (also for a short
// final block): a = sum(x_i) and b = sum((B - i) * x_i), both mod 65536, weak = b << 16 | a.
// Strong hashes are SHA-1. Matched blocks that follow each other in the base travel as one
// block operation; literal data is cut into operations of at most maxDataOpSize bytes.
//
// An Engine keeps buffers across calls and serves one caller at a time. Signatures and
// operations from peers are checked before use: a block operation that reaches outside the
// base's blocks, or a signature that breaks the record rules, fails the call with an error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/bufio.h"
#include "base/io.h"
#include "base/result.h"
#include "ostrel/pkg/rsync/records.h"

namespace larimo::ostrel::rsync {

// Block sizes chosen for a base of length L: sqrt(24 * L), within these bounds (bytes).
inline constexpr uint64_t kMinimumOptimalBlockSize = 1024;
inline constexpr uint64_t kMaximumOptimalBlockSize = 65536;
// The block size of a base whose length cannot be learned (bytes).
inline constexpr uint64_t kFallbackBlockSize = 8192;
// The longest data operation when the caller names none (bytes).
inline constexpr uint64_t kDefaultMaxDataOpSize = 16384;
// The largest block size and data-operation size the engine works with (bytes): it holds
// one block plus one data operation in memory, so larger values, which only a peer's
// signature or a caller's mistake can carry, are refused.
inline constexpr uint64_t kMaxBlockSize = 1024 * 1024;
inline constexpr uint64_t kMaxDataOpSize = 1024 * 1024;

// Receives each operation the engine produces. The engine passes the same Operation (and
// data buffer) to every call, overwriting it each time; a callee that keeps an operation
// keeps a Copy.
using OperationTransmitter = std::function<Status(const Operation&)>;

// The block size for the base: sqrt(24 * length) truncated, within [1024, 65536]. The
// base's position is left where it was. Errors: "unable to determine current base offset",
// "unable to compute base length", "unable to reset base", each wrapping the cause.
Result<uint64_t> OptimalBlockSizeForBase(Seeker& base);

// The weak hash of `block` for a signature of block size `blockSize`.
uint32_t WeakHash(Bytes block, uint64_t blockSize);

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The signature of `base`, read to its end in blocks of `blockSize` bytes. Block size 0
  // chooses one: OptimalBlockSizeForBase for a base that can seek, else 8192. Errors:
  // "unable to read data block" wrapping the cause; "block size too large".
  Result<rsync::Signature> Signature(Reader& base, uint64_t blockSize);

  // Reads `target` once and transmits the operations that rebuild it from the base that
  // `base` describes, strictly in target order. maxDataOpSize 0 means 16384. A signature
  // that breaks the record rules fails with "invalid base signature"; a failed read or
  // transmission fails with its step's text wrapping the cause.
  Status Deltafy(Reader& target, const rsync::Signature& base, uint64_t maxDataOpSize,
                 const OperationTransmitter& transmit);

  // Applies one operation: writes its data, or copies its blocks from `base` (which
  // `signature` describes) to `destination`. A block operation outside the signature's
  // blocks fails with "block operation outside base" and writes nothing.
  Status Patch(Writer& destination, ReadSeeker& base, const rsync::Signature& signature,
               const Operation& operation);

 private:
  struct Hasher;
  struct Table;

  // The SHA-1 of `data`, into strongHashBuffer_.
  void StrongHash(Bytes data);

  std::vector<uint8_t> buffer_;  // grows to what a call needs, never shrinks
  std::unique_ptr<Hasher> strongHasher_;
  std::array<uint8_t, 20> strongHashBuffer_{};
  std::unique_ptr<BufferedReader> targetReader_;
  std::unique_ptr<Table> table_;
  Operation operation_;
};

std::unique_ptr<Engine> NewEngine();

// In-memory forms. They fail only where the streaming calls would on bad input (a block
// size or signature from a peer that the engine refuses, an operation outside the base).
Result<Signature> BytesSignature(std::string_view base, uint64_t blockSize);
Result<std::vector<Operation>> DeltafyBytes(std::string_view target, const Signature& base,
                                            uint64_t maxDataOpSize);
// Applies `operations` in order; the first failure is answered unchanged.
Result<std::string> PatchBytes(std::string_view base, const Signature& signature,
                               const std::vector<Operation>& operations);

}  // namespace larimo::ostrel::rsync
