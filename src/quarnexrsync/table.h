// The sender's sliding signature table. Signatures arrive in sections of 8 MiB of the
// destination (2048 blocks); a window at source position p finds destination blocks of the
// section before p's section, p's own and the one after (the first two sections' windows
// see sections 0 to 2), so memory stays at three sections whatever the file's size.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnexrsync/signature.h"

namespace larimo::quarnexrsync {

inline constexpr int64_t kSectionBytes = 8 * 1024 * 1024;
inline constexpr size_t kSectionBlocks = kSectionBytes / 4096;

// The block from which signatures are loaded for a delta resumed at `startOffset`: 0, or
// for offsets of at least two sections, the section start 8 MiB before it.
uint64_t TableStartBlock(int64_t startOffset);

class BlockTable {
 public:
  // Loads the first three sections from `source`, which must outlive the table.
  // "context done" when `ctx` is cancelled meanwhile.
  static Result<std::unique_ptr<BlockTable>> New(const ContextPtr& ctx, int64_t startOffset,
                                                 SignatureSource& source);

  // The first candidate, in arrival order of the window's sections, with weak hash `weak`
  // that `accept` takes (it compares the strong hash); null when none. May load the next
  // section; a cancelled load finds nothing.
  template <typename F>
  const BlockSignature* Find(int64_t pos, uint32_t weak, const F& accept) {
    if (pos >= offset_ && !eof_ && !Advance()) return nullptr;
    const uint32_t bit = FilterBit(weak);
    if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) return nullptr;
    for (const Section& s : window_) {
      if (const BlockSignature* hit = s.Find(weak, accept)) return hit;
    }
    return nullptr;
  }

  // Signatures loaded so far.
  uint64_t Len() const { return size_; }

 private:
  // One section's signatures with a chained hash index over their weak hashes; chains keep
  // arrival order.
  struct Section {
    std::vector<BlockSignature> sigs;
    std::vector<int32_t> head;
    std::vector<int32_t> next;
    uint32_t shift = 0;
    void Index();
    template <typename F>
    const BlockSignature* Find(uint32_t weak, const F& accept) const {
      if (sigs.empty()) return nullptr;
      for (int32_t i = head[(weak * 0x9E3779B1u) >> shift]; i >= 0; i = next[i]) {
        const BlockSignature& s = sigs[i];
        if (s.Weak == weak && accept(s)) return &s;
      }
      return nullptr;
    }
  };

  // One bit per weak hash of the window's sections: while the search slides over changed
  // bytes, most windows find their bit clear and look at no section.
  static constexpr uint32_t kFilterBits = 1u << 18;
  static uint32_t FilterBit(uint32_t weak) { return (weak * 0x9E3779B1u) >> 14; }
  void Refilter();

  BlockTable(const ContextPtr& ctx, SignatureSource& source)
      : ctx_(ctx), source_(source), filter_(kFilterBits / 64) {}
  // Loads the next section; false when cancelled.
  bool Load(Section* s);
  // Moves the window one section on; false when cancelled.
  bool Advance();

  ContextPtr ctx_;
  SignatureSource& source_;
  std::deque<Section> window_;  // at most three sections, oldest first
  std::vector<uint64_t> filter_;
  int64_t offset_ = 0;  // position from which the next section must be loaded
  uint64_t size_ = 0;
  bool eof_ = false;
};

}  // namespace larimo::quarnexrsync
