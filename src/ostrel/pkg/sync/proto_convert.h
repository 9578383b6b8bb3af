// Conversion between the in-memory sync records and their generated protocol-buffer
// classes, for modules whose own schemas embed sync records (session state, endpoint
// messages). Include it only from .cpp files: it pulls in the generated headers.
#pragma once

#include "base/result.h"
#include "ostrel/pkg/sync/archive.h"
#include "ostrel/pkg/sync/cache.h"
#include "ostrel/pkg/sync/change.h"
#include "ostrel/pkg/sync/conflict.h"
#include "ostrel/pkg/sync/entry.h"
#include "ostrel/pkg/sync/problem.h"
#include "sync/archive.pb.h"
#include "sync/cache.pb.h"
#include "sync/change.pb.h"
#include "sync/conflict.pb.h"
#include "sync/entry.pb.h"
#include "sync/problem.pb.h"

namespace larimo::ostrel::sync {

// ToProto fails for trees deeper than kMaxEntryDepth and for invalid UTF-8 text. FromProto
// fails for trees deeper than kMaxEntryDepth; decode with a recursion limit of at least
// 2 * kMaxEntryDepth plus the nesting of the enclosing messages.
Status ToProto(const Entry& in, sync_pb::Entry* out);
Status FromProto(const sync_pb::Entry& in, EntryPtr* out);
Status ToProto(const Change& in, sync_pb::Change* out);
Status FromProto(const sync_pb::Change& in, Change* out);
Status ToProto(const Conflict& in, sync_pb::Conflict* out);
Status FromProto(const sync_pb::Conflict& in, Conflict* out);
Status ToProto(const Problem& in, sync_pb::Problem* out);
Status FromProto(const sync_pb::Problem& in, Problem* out);
Status ToProto(const Archive& in, sync_pb::Archive* out);
Status FromProto(const sync_pb::Archive& in, Archive* out);
Status ToProto(const Cache& in, sync_pb::Cache* out);
Status FromProto(const sync_pb::Cache& in, Cache* out);

}  // namespace larimo::ostrel::sync
