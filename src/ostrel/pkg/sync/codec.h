// The sync records as bytes: protocol-buffer encoding of the `sync` schemas, serialized
// deterministically (map entries in key order), so that equal records give equal bytes.
// These bytes are what archives and caches hold on disk and what endpoints exchange.
//
// Decoding accepts peer input: malformed bytes, invalid UTF-8 in string fields and trees
// deeper than kMaxEntryDepth fail with an error, never a crash. Decoded records are not
// validated; callers run EnsureValid where records enter.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "ostrel/pkg/sync/archive.h"
#include "ostrel/pkg/sync/cache.h"
#include "ostrel/pkg/sync/change.h"
#include "ostrel/pkg/sync/conflict.h"
#include "ostrel/pkg/sync/entry.h"
#include "ostrel/pkg/sync/problem.h"

namespace larimo::ostrel::sync {

// Deepest level of an entry below the root that encoding and decoding accept. It bounds the
// recursion of every tree walk on records from peers.
inline constexpr int kMaxEntryDepth = 1024;

// Encoding fails only for trees deeper than kMaxEntryDepth and for text (names, targets,
// paths) that is not valid UTF-8, which the schema's string fields cannot carry.
Result<std::string> Marshal(const Entry& entry);
Result<std::string> Marshal(const Change& change);
Result<std::string> Marshal(const Conflict& conflict);
Result<std::string> Marshal(const Problem& problem);
Result<std::string> Marshal(const Archive& archive);
Result<std::string> Marshal(const Cache& cache);

// Decoding replaces `*out` on success and leaves it alone on failure.
Status Unmarshal(std::string_view data, EntryPtr* out);
Status Unmarshal(std::string_view data, Change* out);
Status Unmarshal(std::string_view data, Conflict* out);
Status Unmarshal(std::string_view data, Problem* out);
Status Unmarshal(std::string_view data, Archive* out);
Status Unmarshal(std::string_view data, Cache* out);

}  // namespace larimo::ostrel::sync
