/*
 * Finds blocks of a base inside a target with a rolling weak hash, confirms them with SHA-1, and
 * turns the result into operations that can be replayed against the base. Signature hashes the
 * base block by block; Deltafy loads those hashes into the table, slides a one-block window over
 * the target and emits literal bytes or runs of block indexes; Patch writes the bytes back. The
 * calls share one engine's scratch buffers, so each overwrites what the one before left there.
 * Patch needs the signature the delta was made from, since operations carry block indexes and no
 * offsets.
 */
#include "ostrel/pkg/rsync/engine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace larimo::ostrel::rsync {

namespace {

// Must equal the size of Engine::strongHashBuffer_, which StrongHash fills.
constexpr size_t kDigestBytes = 20;
// Bytes moved per step when a block operation copies base data.
constexpr size_t kCopyStep = 64 * 1024;

// Reads until `buf` is full or the reader ends; answers the bytes read. Errors other than
// the end of data are answered as they are.
template <typename R>
Result<size_t> ReadUpTo(R& reader, MutableBytes buf) {
  size_t got = 0;
  // A short read is not the end of data: blocks must be cut at the same places whatever piece
  // sizes the reader hands over.
  while (got < buf.size()) {
    Result<size_t> n = reader.Read(buf.subspan(got));
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      return n.error();
    }
    got += *n;
  }
  return got;
}

// A seekable reader over borrowed bytes.
class BytesReadSeeker final : public ReadSeeker {
 public:
  explicit BytesReadSeeker(std::string_view data) : data_(data) {}
  Result<size_t> Read(MutableBytes buf) override {
    // Seek may leave the position past the end; testing for it here keeps the subtraction below
    // from wrapping.
    if (pos_ >= data_.size()) return ErrEOF;
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == kSeekStart     ? 0
                   : whence == kSeekCurrent ? int64_t(pos_)
                                            : int64_t(data_.size());
    int64_t to = base + offset;
    if (to < 0) return NewError("seek to a negative position");
    pos_ = static_cast<size_t>(to);
    return to;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

// Owns one digest context that is reused for each block. The engine holds it through a unique_ptr,
// so the context is freed once.
struct Engine::Hasher {
  Hasher() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) Fatal("unable to allocate SHA-1 context");
  }
  ~Hasher() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx;
};

// The lookup of full blocks by weak hash, then strong hash. A small bit filter answers
// most misses of the per-byte search without touching the sorted entries; each (weak,
// strong) pair keeps only its lowest block index, which is the one a match must name.
struct Engine::Table {
  struct Entry {
    uint32_t weak;
    std::array<uint8_t, kDigestBytes> strong;
    uint64_t index;
  };
  std::vector<Entry> entries;  // by weak, strong, index
  // One bit per slot. A clear bit proves that no entry has the weak hash; a set bit only says that
  // one may.
  std::vector<uint64_t> filter;
  int shift = 0;

  // Indexes the first `count` hashes and drops whatever an earlier call left. `index` stays the
  // position in `hashes`, also when entries are skipped.
  void Build(const std::vector<BlockHash>& hashes, size_t count) {
    entries.clear();
    for (size_t i = 0; i < count; ++i) {
      // A strong hash of another length can never equal a window's SHA-1.
      if (hashes[i].strong.size() != kDigestBytes) continue;
      Entry e{hashes[i].weak, {}, i};
      std::memcpy(e.strong.data(), hashes[i].strong.data(), kDigestBytes);
      entries.push_back(e);
    }
    // WithWeak searches by weak and Find by strong within it, so both depend on this order. Index
    // comes last so that std::unique, which keeps the first of equal neighbours, keeps the lowest
    // one.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.weak != b.weak) return a.weak < b.weak;
      if (int c = std::memcmp(a.strong.data(), b.strong.data(), kDigestBytes); c != 0) return c < 0;
      return a.index < b.index;
    });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const Entry& a, const Entry& b) {
                                return a.weak == b.weak && a.strong == b.strong;
                              }),
                  entries.end());
    // About eight filter bits per entry, between 64 bits and 4 Mibit.
    int bits = 6;
    while (bits < 22 && (size_t{1} << bits) < entries.size() * 8) ++bits;
    // 1000 entries want 8000 bits, so bits stops at 13 (8192 bits) and shift is 19. Starting at 6
    // gives even an empty table one 64-bit word to look at and keeps shift below 32, where
    // shifting a 32-bit value would be undefined.
    shift = 32 - bits;
    filter.assign((size_t{1} << bits) / 64, 0);
    for (const Entry& e : entries) {
      uint32_t slot = Slot(e.weak);
      filter[slot / 64] |= uint64_t{1} << (slot % 64);
    }
  }

  // The product wraps mod 2^32 and its top bits depend on the low bits of `weak` too. What the
  // shift leaves is below the filter's bit count, so it needs no range check.
  uint32_t Slot(uint32_t weak) const { return (weak * 0x9E3779B1u) >> shift; }

  bool MayHave(uint32_t weak) const {
    uint32_t slot = Slot(weak);
    return (filter[slot / 64] >> (slot % 64)) & 1;
  }

  // The range of entries with `weak`.
  std::pair<const Entry*, const Entry*> WithWeak(uint32_t weak) const {
    // An absent weak hash gives an empty range, which Deltafy tests before it pays for a SHA-1.
    // The pointers hold until the next Build.
    auto lo = std::lower_bound(entries.begin(), entries.end(), weak,
                               [](const Entry& e, uint32_t w) { return e.weak < w; });
    auto hi = lo;
    while (hi != entries.end() && hi->weak == weak) ++hi;
    return {entries.data() + (lo - entries.begin()), entries.data() + (hi - entries.begin())};
  }

  // The block with `weak` and `strong`, if any, among [lo, hi).
  static const Entry* Find(const Entry* lo, const Entry* hi, const uint8_t* strong) {
    // Needs a range with a single weak hash, since only there are the entries ordered by strong.
    // Build removed equal pairs, so at most one entry can match.
    const Entry* it = std::lower_bound(lo, hi, strong, [](const Entry& e, const uint8_t* s) {
      return std::memcmp(e.strong.data(), s, kDigestBytes) < 0;
    });
    if (it != hi && std::memcmp(it->strong.data(), strong, kDigestBytes) == 0) return it;
    return nullptr;
  }
};

Result<uint64_t> OptimalBlockSizeForBase(Seeker& base) {
  Result<int64_t> current = base.Seek(0, kSeekCurrent);
  if (!current) return Wrap(current.error(), "unable to determine current base offset");
  if (*current < 0) return NewError("seek return negative starting location");
  Result<int64_t> length = base.Seek(0, kSeekEnd);
  if (!length) return Wrap(length.error(), "unable to compute base length");
  if (*length < 0) return NewError("seek returned negative offset");
  if (auto back = base.Seek(*current, kSeekStart); !back) {
    return Wrap(back.error(), "unable to reset base");
  }
  // A length of 10485760 gives sqrt(251658240), cut to 15863. The length is that of the whole
  // base, even when the current position is further on.
  auto size = static_cast<uint64_t>(std::sqrt(24.0 * static_cast<double>(*length)));
  return std::clamp(size, kMinimumOptimalBlockSize, kMaximumOptimalBlockSize);
}

// Weights count down from blockSize, not from the block's own length. A short last block 1 2 with
// block size 4 gives a = 3 and b = 4 * 1 + 3 * 2 = 10, so the hash is 0x000a0003.
uint32_t WeakHash(Bytes block, uint64_t blockSize) {
  // Sums wrap mod 2^32, which keeps them right mod 2^16.
  uint32_t a = 0;
  uint32_t b = 0;
  // Dropping the bits above 32 changes nothing, as only the low 16 bits of each sum are kept.
  const auto weight = static_cast<uint32_t>(blockSize);
  for (size_t i = 0; i < block.size(); ++i) {
    a += block[i];
    b += (weight - static_cast<uint32_t>(i)) * block[i];
  }
  return (b & 0xffff) << 16 | (a & 0xffff);
}

// The buffered reader starts with no source; Deltafy attaches a target for the length of one call
// and so reuses its 4096-byte buffer.
Engine::Engine()
    : strongHasher_(std::make_unique<Hasher>()),
      targetReader_(std::make_unique<BufferedReader>(nullptr, 4096)),
      table_(std::make_unique<Table>()) {}

// Defined where Hasher and Table are complete types, which destroying the unique_ptr members
// requires.
Engine::~Engine() = default;

std::unique_ptr<Engine> NewEngine() { return std::make_unique<Engine>(); }

// Overwrites the digest of the previous call, so callers compare or copy it before they hash
// again. A failing digest goes to Fatal and is not reported to the caller.
void Engine::StrongHash(Bytes data) {
  EVP_MD_CTX* ctx = strongHasher_->ctx;
  unsigned int n = 0;
  if (EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, strongHashBuffer_.data(), &n) != 1 || n != kDigestBytes) {
    Fatal("SHA-1 failed");
  }
}

// Reads from where `base` stands, while Patch counts offsets from the base's start; the two agree
// only if `base` stands at its start here.
Result<rsync::Signature> Engine::Signature(Reader& base, uint64_t blockSize) {
  if (blockSize == 0) {
    // Stays in force when the base cannot seek, and also when its length cannot be found: that
    // error is not reported.
    blockSize = kFallbackBlockSize;
    if (auto* seeker = dynamic_cast<Seeker*>(&base)) {
      if (Result<uint64_t> optimal = OptimalBlockSizeForBase(*seeker)) blockSize = *optimal;
    }
  }
  if (blockSize > kMaxBlockSize) return NewError("block size too large");
  if (buffer_.size() < blockSize) buffer_.resize(blockSize);

  rsync::Signature result;
  result.blockSize = blockSize;
  for (;;) {
    // The buffer may be larger from an earlier call, so the block size, not the buffer's size,
    // limits the read.
    Result<size_t> n = ReadUpTo(base, MutableBytes(buffer_.data(), blockSize));
    if (!n) return Wrap(n.error(), "unable to read data block");
    if (*n == 0) {
      // The data ended exactly at a block boundary: 4096 bytes in blocks of 1024 give four full
      // blocks, and the fifth read answers 0.
      result.lastBlockSize = blockSize;
      break;
    }
    Bytes block(buffer_.data(), *n);
    StrongHash(block);
    result.hashes.push_back(BlockHash{
        WeakHash(block, blockSize),
        std::string(reinterpret_cast<const char*>(strongHashBuffer_.data()), kDigestBytes)});
    if (*n < blockSize) {
      result.lastBlockSize = *n;
      break;
    }
  }
  if (result.hashes.empty()) {
    // An empty base loses even a block size that the caller named, and Deltafy then sends its
    // target as plain data.
    result.blockSize = 0;
    result.lastBlockSize = 0;
  }
  return result;
}

Status Engine::Deltafy(Reader& target, const rsync::Signature& base, uint64_t maxDataOpSize,
                       const OperationTransmitter& transmit) {
  if (maxDataOpSize == 0) maxDataOpSize = kDefaultMaxDataOpSize;
  if (maxDataOpSize > kMaxDataOpSize) return NewError("data operation size too large");
  if (auto st = EnsureValid(&base); !st) return Wrap(st.error(), "invalid base signature");
  // Together with the limit on maxDataOpSize this keeps the window buffer at 2 MiB or less,
  // whatever size the signature carries.
  if (base.blockSize > kMaxBlockSize)
    return NewError("invalid base signature: block size too large");

  // Without base blocks the target travels whole, in data operations.
  if (base.hashes.empty()) {
    if (buffer_.size() < maxDataOpSize) buffer_.resize(maxDataOpSize);
    for (;;) {
      Result<size_t> n = ReadUpTo(target, MutableBytes(buffer_.data(), maxDataOpSize));
      if (!n) return Wrap(n.error(), "unable to read target");
      if (*n == 0) return Ok();
      operation_.data.assign(reinterpret_cast<const char*>(buffer_.data()), *n);
      operation_.start = 0;
      operation_.count = 0;
      if (auto st = transmit(operation_); !st) {
        return Wrap(st.error(), "unable to transmit data operation");
      }
      // A short fill already means the end: 20000 bytes with a limit of 16384 go out as 16384 and
      // 3616, without a third read.
      if (*n < maxDataOpSize) return Ok();
    }
  }

  BufferedReader* reader = dynamic_cast<BufferedReader*>(&target);
  if (reader == nullptr) {
    targetReader_->Reset(&target);
    reader = targetReader_.get();
  }
  // Runs on every return below, so the engine keeps no pointer to a target that may die after the
  // call. It resets only the engine's own reader; a BufferedReader passed in by the caller is left
  // alone.
  struct Detach {
    BufferedReader* r;
    ~Detach() { r->Reset(nullptr); }
  } detach{targetReader_.get()};

  const uint64_t B = base.blockSize;
  const size_t blocks = base.hashes.size();
  const bool shortLast = base.lastBlockSize != B;
  table_->Build(base.hashes, shortLast ? blocks - 1 : blocks);
  // Room for the window and one full data operation before it. The resize must come before `buf`
  // is taken, as it may move the bytes.
  if (buffer_.size() < B + maxDataOpSize) buffer_.resize(B + maxDataOpSize);
  uint8_t* buf = buffer_.data();

  uint64_t coalescedStart = 0;
  uint64_t coalescedCount = 0;
  // Empty data is what marks a block operation for Patch, so text left from an earlier data
  // operation must be cleared.
  auto sendRun = [&]() -> Status {
    operation_.data.clear();
    operation_.start = coalescedStart;
    operation_.count = coalescedCount;
    coalescedCount = 0;
    return transmit(operation_);
  };
  // Holds a match back, since the next one may extend it. Matches 0, 1, 0, 3 become the runs 0+2,
  // 0+1 and 3+1: only the second match continues the run before it.
  auto sendBlock = [&](uint64_t index) -> Status {
    if (coalescedCount > 0 && index == coalescedStart + coalescedCount) {
      ++coalescedCount;
      return Ok();
    }
    if (coalescedCount > 0) {
      if (auto st = sendRun(); !st) return st;
    }
    coalescedStart = index;
    coalescedCount = 1;
    return Ok();
  };
  // A held run lies before this data in the target, so it goes out first. Size 0 must leave the
  // run open: each match calls this before sendBlock, and flushing there would keep adjacent
  // blocks from joining.
  auto sendData = [&](const uint8_t* data, size_t size) -> Status {
    if (size > 0 && coalescedCount > 0) {
      if (auto st = sendRun(); !st) return st;
    }
    while (size > 0) {
      size_t piece = std::min<uint64_t>(size, maxDataOpSize);
      operation_.data.assign(reinterpret_cast<const char*>(data), piece);
      operation_.start = 0;
      operation_.count = 0;
      if (auto st = transmit(operation_); !st) return st;
      data += piece;
      size -= piece;
    }
    return Ok();
  };

  // The sums are kept mod 65536, so B mod 65536 is enough; 65536 itself becomes 0 and the rolling
  // step still holds.
  const auto weight = static_cast<uint16_t>(B);
  // Bytes held in `buf`. While the window slides, its last B bytes are the window and those before
  // it are literal data not yet sent; 0 asks for a fresh window.
  uint64_t occupancy = 0;
  uint16_t a = 0;
  uint16_t b = 0;
  for (;;) {
    if (occupancy == 0) {
      Result<size_t> n = ReadUpTo(*reader, MutableBytes(buf, B));
      if (!n) return Wrap(n.error(), "unable to perform initial buffer fill");
      // Too few bytes for a window. They stay in `buf` for the last-block check and the final data
      // operation.
      if (*n < B) {
        occupancy = *n;
        break;
      }
      occupancy = B;
      uint32_t weak = WeakHash(Bytes(buf, B), B);
      a = static_cast<uint16_t>(weak);
      b = static_cast<uint16_t>(weak >> 16);
    } else {
      Result<uint8_t> in = reader->ReadByte();
      if (!in) {
        if (Is(in.error(), ErrEOF)) break;
        return Wrap(in.error(), "unable to read target byte");
      }
      // The window's first byte, taken before occupancy grows. It leaves the sums but stays in
      // `buf` as literal data.
      const uint8_t out = buf[occupancy - B];
      buf[occupancy++] = *in;
      a = static_cast<uint16_t>(a - out + *in);
      // Uses the new `a`. With B = 2, window 1 2 has a = 3 and b = 4; taking in 3 gives a = 3 - 1
      // + 3 = 5 and b = 4 - 2 * 1 + 5 = 7, which is 2 * 2 + 1 * 3 for window 2 3.
      b = static_cast<uint16_t>(b - weight * out + a);
    }

    const uint32_t weak = uint32_t(b) << 16 | a;
    // Runs for each window position, so the cheap tests come first: one filter bit, then the
    // sorted entries, and SHA-1 only when some block has this weak hash.
    if (table_->MayHave(weak)) {
      auto [lo, hi] = table_->WithWeak(weak);
      if (lo != hi) {
        StrongHash(Bytes(buf + occupancy - B, B));
        if (const Table::Entry* match = Table::Find(lo, hi, strongHashBuffer_.data())) {
          // Data before the window comes earlier in the target, so it must go out before the block
          // is recorded.
          if (auto st = sendData(buf, occupancy - B); !st) {
            return Wrap(st.error(), "unable to transmit data preceding match");
          }
          if (auto st = sendBlock(match->index); !st) {
            return Wrap(st.error(), "unable to transmit match");
          }
          // The next window starts behind the matched block, so matches never overlap.
          occupancy = 0;
          continue;
        }
      }
    }

    // The first maxDataOpSize bytes have left the window and can no longer be part of a match, so
    // they can be sent.
    if (occupancy == B + maxDataOpSize) {
      if (auto st = sendData(buf, maxDataOpSize); !st) {
        return Wrap(st.error(), "unable to transmit data before truncation");
      }
      // The window overlaps its new place when B is larger than maxDataOpSize, hence memmove. Its
      // bytes do not change, so `a` and `b` stay valid.
      std::memmove(buf, buf + maxDataOpSize, B);
      occupancy = B;
    }
  }

  // The short last block is not in the table: it can only match the target's tail.
  if (shortLast) {
    const BlockHash& last = base.hashes.back();
    const uint64_t S = base.lastBlockSize;
    if (occupancy >= S) {
      Bytes tail(buf + occupancy - S, S);
      // Weighted with B, as Signature did for this block; weights counted from S would give other
      // sums.
      if (WeakHash(tail, B) == last.weak) {
        StrongHash(tail);
        if (last.strong.size() == kDigestBytes &&
            std::memcmp(last.strong.data(), strongHashBuffer_.data(), kDigestBytes) == 0) {
          if (auto st = sendData(buf, occupancy - S); !st) {
            return Wrap(st.error(), "unable to transmit data");
          }
          // The last index can extend a held run: three full blocks and the tail go out as the
          // single run 0+4.
          if (auto st = sendBlock(blocks - 1); !st) {
            return Wrap(st.error(), "unable to transmit operation");
          }
          occupancy = 0;
        }
      }
    }
  }

  if (auto st = sendData(buf, occupancy); !st) {
    return Wrap(st.error(), "unable to send final data operation");
  }
  // Sending data flushes the run, so one is left here only when the target ended in a match. An
  // empty target sends nothing at all.
  if (coalescedCount > 0) {
    if (auto st = sendRun(); !st) return Wrap(st.error(), "unable to send final block operation");
  }
  return Ok();
}

Status Engine::Patch(Writer& destination, ReadSeeker& base, const rsync::Signature& signature,
                     const Operation& operation) {
  // Data decides the kind: when it is present, start and count are not looked at.
  if (!operation.data.empty()) {
    if (auto st = destination.Write(operation.data); !st) {
      return Wrap(st.error(), "unable to write data");
    }
    return Ok();
  }

  // The operation and the signature may come from different places; both are checked
  // before any base byte is read, so a bad operation writes nothing.
  const uint64_t blocks = signature.hashes.size();
  const uint64_t B = signature.blockSize;
  uint64_t offset = 0;
  // Testing start first keeps blocks - start from wrapping, and comparing count with that
  // difference avoids a sum that could wrap. The offset must also fit the signed argument of Seek.
  if (operation.count == 0 || operation.start >= blocks ||
      operation.count > blocks - operation.start || B == 0 || B > kMaxBlockSize ||
      signature.lastBlockSize == 0 || signature.lastBlockSize > B ||
      __builtin_mul_overflow(operation.start, B, &offset) ||
      offset > static_cast<uint64_t>(INT64_MAX)) {
    return NewError("block operation outside base");
  }
  const bool coversLast = operation.start + operation.count == blocks;
  // With block size 100 and a last block of 40, a run of 3 that reaches the end copies 2 * 100 +
  // 40 = 240 bytes; elsewhere it copies 300.
  const uint64_t total = (operation.count - 1) * B + (coversLast ? signature.lastBlockSize : B);

  if (auto st = base.Seek(static_cast<int64_t>(offset), kSeekStart); !st) {
    return Wrap(st.error(), "unable to seek to base location");
  }
  if (buffer_.size() < kCopyStep) buffer_.resize(kCopyStep);
  // Copies in steps, so a long run needs no buffer of its own size. If the base turns out shorter
  // than its signature says, earlier steps have already been written when the error comes.
  for (uint64_t left = total; left > 0;) {
    size_t step = std::min<uint64_t>(left, buffer_.size());
    MutableBytes piece(buffer_.data(), step);
    if (auto st = ReadFull(base, piece); !st) {
      // The signature promised these bytes, so an end between two steps is also reported as
      // unexpected.
      return Wrap(Is(st.error(), ErrEOF) ? ErrUnexpectedEOF : st.error(),
                  "unable to read block data");
    }
    if (auto st = destination.Write(Bytes(piece)); !st) {
      return Wrap(st.error(), "unable to write block data");
    }
    left -= step;
  }
  return Ok();
}

// The reader can seek, so block size 0 is chosen from the base's length and not from the fallback.
Result<Signature> BytesSignature(std::string_view base, uint64_t blockSize) {
  BytesReadSeeker reader(base);
  return Engine().Signature(reader, blockSize);
}

Result<std::vector<Operation>> DeltafyBytes(std::string_view target, const Signature& base,
                                            uint64_t maxDataOpSize) {
  BytesReader reader(target);
  std::vector<Operation> operations;
  Status st = Engine().Deltafy(reader, base, maxDataOpSize, [&](const Operation& op) -> Status {
    operations.push_back(Copy(op));
    return Ok();
  });
  if (!st) return st.error();
  return operations;
}

Result<std::string> PatchBytes(std::string_view base, const Signature& signature,
                               const std::vector<Operation>& operations) {
  BytesReadSeeker reader(base);
  StringWriter out;
  // Most targets are about the base's size plus their literal data; both are in memory
  // already, so the guess cannot be made to allocate more than the inputs hold.
  size_t literal = 0;
  for (const Operation& op : operations) literal += op.data.size();
  out.out.reserve(base.size() + literal);
  // One engine serves all operations, so the copy buffer is allocated once.
  Engine engine;
  for (const Operation& op : operations) {
    if (auto st = engine.Patch(out, reader, signature, op); !st) return st.error();
  }
  // A member of a local object is not moved by a plain return, so without std::move the whole
  // target would be copied.
  return std::move(out.out);
}

}  // namespace larimo::ostrel::rsync
