// Block signatures: the weak rolling hash and the MD5 of each 4096-byte block of the
// receiver's existing file, their 24-byte wire records, the receiver's serving of one
// signature chunk and the sender's chunked fetch with one chunk prefetched.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/result.h"
#include "base/signal.h"
#include "lib/fs/filesystem.h"
#include "quarnexrsync/transport.h"
#include "utils/md5.h"

namespace larimo::quarnexrsync {

// Record markers in the index field.
inline constexpr uint32_t kEndIndex = 0xFFFFFFFE;
inline constexpr uint32_t kBarrierIndex = 0xFFFFFFFD;

inline constexpr size_t kSigRecordSize = 24;  // bytes: index, weak, 16 MD5 bytes
// The sender asks for signatures in chunks of this many destination bytes.
inline constexpr int64_t kSigChunkBytes = 16 * 1024 * 1024;
inline constexpr int64_t kSigChunkRecords = kSigChunkBytes / 4096;
// Chunks fetched ahead of the one being consumed.
inline constexpr size_t kSigPrefetchChunks = 2;

// The weak hash of a window: a = sum of the bytes, b = sum of (L - i) * x[i], both modulo
// 65536, as b << 16 | a.
uint32_t RollingHash(Bytes window);

// The weak hash of the window moved one byte on: `out` left it, `in` is its new last byte,
// `len` is the new window's length.
inline uint32_t RollHash(uint32_t weak, uint8_t out, uint8_t in, size_t len) {
  uint32_t a = weak & 0xFFFF;
  uint32_t b = weak >> 16;
  a = (a - out + in) & 0xFFFF;
  b = (b - static_cast<uint32_t>(len) * out + a) & 0xFFFF;
  return b << 16 | a;
}

struct BlockSignature {
  uint64_t Index = 0;  // block number; the wire carries its low 32 bits
  utils::Md5Digest Strong{};
  uint32_t Weak = 0;
};

void PackSignature(const BlockSignature& s, uint8_t* out);  // 24 bytes
BlockSignature UnpackSignature(const uint8_t* in);

// Receiver: sends the signatures of the blocks of `file` in [start, end) (start a multiple
// of 4096; the last block may be short), 512 records per write, then the end record, then
// waits for the sender's finish mark ("writeSigs failed" when something else comes).
Status WriteSigs(const ContextPtr& ctx, fs::File& file, int64_t start, int64_t end, utils::Md5& md5,
                 net::Conn& conn);

// Where the sender's delta takes the destination's signatures from, in block order.
class SignatureSource {
 public:
  virtual ~SignatureSource() = default;
  // Appends up to `max` further signatures to `out`; false when the signatures have ended
  // (nothing appended) or `ctx` was cancelled.
  virtual bool Next(const ContextPtr& ctx, std::vector<BlockSignature>* out, size_t max) = 0;
};

// The sender's signatures of one destination, fetched from the receiver in 16 MiB chunks,
// each on its own stream, with the next chunks fetched on further streams while the current
// one is consumed, so that the receiver hashes several chunks at once.
// A failed fetch yields the records it received; a chunk without records ends the
// signatures (the delta then sends the rest as literal bytes). Records that are not the
// blocks asked for, in order, end a chunk. The destructor stops and waits for the fetches;
// `factory` must outlive the object.
class SigRequest final : public SignatureSource {
 public:
  SigRequest(const ContextPtr& ctx, StreamFactory& factory, std::string dest, int64_t destFileSize,
             uint64_t startBlock);
  ~SigRequest() override;
  SigRequest(const SigRequest&) = delete;
  SigRequest& operator=(const SigRequest&) = delete;

  bool Next(const ContextPtr& ctx, std::vector<BlockSignature>* out, size_t max) override;

  // Chunks fetched so far (the first included).
  int chunks() const { return chunks_; }

 private:
  struct Chunk;
  std::shared_ptr<Chunk> StartFetch(int64_t offset);
  // Starts fetches until kSigPrefetchChunks are ahead or the destination ends.
  void TopUp();
  // Closes the streams of the chunks ahead and forgets them (the destructor waits).
  void DropAhead();
  static void Fetch(const ContextPtr& ctx, StreamFactory& factory, const std::string& dest,
                    Chunk& c);

  ContextPtr ctx_;
  CancelFunc cancel_;
  StreamFactory& factory_;
  std::string dest_;
  int64_t destFileSize_;
  std::shared_ptr<Chunk> current_;
  std::deque<std::shared_ptr<Chunk>> ahead_;     // started after current_, in order
  std::vector<std::shared_ptr<Chunk>> dropped_;  // stopped, waited for by the destructor
  int64_t nextOffset_ = 0;                       // where the next chunk to start begins
  size_t pos_ = 0;                               // next record of current_ to deliver
  bool ended_ = false;
  int chunks_ = 0;
};

}  // namespace larimo::quarnexrsync
