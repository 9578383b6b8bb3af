// Walking the children of up to three directories side by side. Internal to the module.
#pragma once

#include <string>

#include "ostrel/pkg/sync/entry.h"

namespace larimo::ostrel::sync {

// Calls fn(name, a, b, c) once for every name present in at least one of the maps (absent
// maps count as empty), in name order, with each map's child under that name or an empty
// pointer. A linear merge: the maps are sorted by name.
template <typename Fn>
void ForEachChildName(const Contents* a, const Contents* b, const Contents* c, Fn&& fn) {
  static const Contents kEmpty;
  if (a == nullptr) a = &kEmpty;
  if (b == nullptr) b = &kEmpty;
  if (c == nullptr) c = &kEmpty;
  auto ia = a->begin(), ib = b->begin(), ic = c->begin();
  static const EntryPtr kNone;
  while (ia != a->end() || ib != b->end() || ic != c->end()) {
    const std::string* least = nullptr;
    if (ia != a->end()) least = &ia->first;
    if (ib != b->end() && (least == nullptr || ib->first < *least)) least = &ib->first;
    if (ic != c->end() && (least == nullptr || ic->first < *least)) least = &ic->first;
    const std::string& name = *least;
    bool inA = ia != a->end() && ia->first == name;
    bool inB = ib != b->end() && ib->first == name;
    bool inC = ic != c->end() && ic->first == name;
    fn(name, inA ? ia->second : kNone, inB ? ib->second : kNone, inC ? ic->second : kNone);
    if (inA) ++ia;
    if (inB) ++ib;
    if (inC) ++ic;
  }
}

inline const Contents* ContentsOf(const EntryPtr& e) {
  return e && e->contents ? &*e->contents : nullptr;
}

}  // namespace larimo::ostrel::sync
