/*
 * Keeps a moving window of block signatures for lookups by weak hash. New fills up to three
 * sections from the source, Load pulls and indexes one section, and Advance swaps the oldest for
 * the next. The bit filter spans the whole window, so Refilter must run after every change to it.
 */
#include "quarnexrsync/table.h"

#include <algorithm>

#include "quarnexrsync/rsync.h"

namespace larimo::quarnexrsync {

uint64_t TableStartBlock(int64_t startOffset) {
  if (startOffset < 2 * kSectionBytes) return 0;
  // With 4096-byte blocks and an offset of 20 MiB, the remaining 12 MiB are 3072 blocks; 3072 /
  // 2048 gives 1, so loading starts at block 2048.
  return static_cast<uint64_t>((startOffset - kSectionBytes) / kBlockSize /
                               static_cast<int64_t>(kSectionBlocks)) *
         kSectionBlocks;
}

void BlockTable::Section::Index() {
  size_t slots = 16;
  while (slots < sigs.size() * 2) slots *= 2;
  // Ends as 32 - log2(slots), so the product's top bits pick the slot: 2048 signatures give 4096
  // slots and a shift of 20.
  shift = 32;
  for (size_t s = slots; s > 1; s >>= 1) --shift;
  head.assign(slots, -1);
  next.assign(sigs.size(), -1);
  // Pushed in reverse so each chain lists its signatures in arrival order.
  for (size_t i = sigs.size(); i-- > 0;) {
    const uint32_t h = (sigs[i].Weak * 0x9E3779B1u) >> shift;
    next[i] = head[h];
    head[h] = static_cast<int32_t>(i);
  }
}

void BlockTable::Refilter() {
  // Signatures can share a bit, so the bits of a dropped section cannot be cleared singly.
  std::fill(filter_.begin(), filter_.end(), 0);
  for (const Section& s : window_) {
    for (const BlockSignature& sig : s.sigs) {
      const uint32_t bit = FilterBit(sig.Weak);
      filter_[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
}

bool BlockTable::Load(Section* s) {
  s->sigs.clear();
  s->sigs.reserve(kSectionBlocks);
  while (s->sigs.size() < kSectionBlocks) {
    // A call may deliver less than asked, hence the loop; a refusal without cancellation means the
    // end, and the short section is still indexed.
    if (!source_.Next(ctx_, &s->sigs, kSectionBlocks - s->sigs.size())) {
      if (ctx_->Done().IsSet()) return false;
      eof_ = true;
      break;
    }
  }
  s->Index();
  size_ += s->sigs.size();
  return true;
}

Result<std::unique_ptr<BlockTable>> BlockTable::New(const ContextPtr& ctx, int64_t startOffset,
                                                    SignatureSource& source) {
  std::unique_ptr<BlockTable> t(new BlockTable(ctx, source));
  t->offset_ = static_cast<int64_t>(TableStartBlock(startOffset)) * kBlockSize;
  for (int i = 0; i < 3; ++i) {
    t->window_.emplace_back();
    if (!t->Load(&t->window_.back())) return ErrContextDone;
    // The third section is loaded ahead: the window moves on when the position reaches it.
    if (i < 2) t->offset_ += static_cast<int64_t>(t->window_.back().sigs.size()) * kBlockSize;
    if (t->eof_) break;
  }
  t->Refilter();
  return t;
}

bool BlockTable::Advance() {
  if (window_.size() == 3) window_.pop_front();
  window_.emplace_back();
  if (!Load(&window_.back())) return false;
  offset_ += static_cast<int64_t>(window_.back().sigs.size()) * kBlockSize;
  Refilter();
  return true;
}

}  // namespace larimo::quarnexrsync
