/*
 * Converts the sync records to and from protocol-buffer messages, and those messages to and from
 * bytes. Marshal goes through MarshalRecord, which fills an arena message with ToProto and
 * serializes it; Unmarshal goes through UnmarshalRecord, which parses with a raised recursion
 * limit and then runs FromProto into a local record. Trees are walked recursively with a depth
 * count that starts at 0 for each tree. Absent trees and times are kept apart from empty ones by
 * message presence.
 */
#include "ostrel/pkg/sync/codec.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <climits>

#include "base/utf8.h"
#include "ostrel/pkg/sync/proto_convert.h"

namespace larimo::ostrel::sync {

namespace {

namespace pb = google::protobuf;

// Each tree level is two nested messages (the map entry and the entry), and the records
// that carry trees add a few more.
constexpr int kRecursionLimit = 2 * kMaxEntryDepth + 16;

// Encoding checks text itself so that bad bytes give an error here, before they reach a message
// whose string fields must be UTF-8.
Status CheckText(std::string_view s) {
  if (!ValidUTF8(s)) return NewError("string field contains invalid UTF-8");
  return Ok();
}

Error TooDeep() { return Errorf("entry tree deeper than {} levels", kMaxEntryDepth); }

// Depth is that of the entry being written, the root being 0, so an entry at depth 1024 passes and
// one at 1025 fails. On failure out is left partly filled, which is harmless in MarshalRecord
// because it drops the message.
Status EntryToProto(const Entry& in, sync_pb::Entry* out, int depth) {
  if (depth > kMaxEntryDepth) return TooDeep();
  // The number is carried over unchecked, so an unknown kind survives encoding and is left to
  // validation.
  out->set_kind(static_cast<sync_pb::EntryKind>(in.kind));
  if (in.contents) {
    auto* contents = out->mutable_contents();
    for (const auto& [name, child] : *in.contents) {
      LARIMO_RETURN_IF_ERROR(CheckText(name));
      // Indexing creates the map entry even when the child turns out to be absent, so the name is
      // not lost.
      sync_pb::Entry& slot = (*contents)[name];
      // An absent child cannot be written; it is written as an empty entry, as a map entry
      // without value reads back.
      if (child) LARIMO_RETURN_IF_ERROR(EntryToProto(*child, &slot, depth + 1));
    }
  }
  // A digest that is present but empty does not survive a round trip: decoding turns an empty one
  // into an absent one.
  if (in.digest) out->set_digest(*in.digest);
  out->set_executable(in.executable);
  LARIMO_RETURN_IF_ERROR(CheckText(in.target));
  out->set_target(in.target);
  return Ok();
}

// Builds the node completely before touching out, so a failure at any depth leaves out as it was.
// The depth check here is still needed after parsing, because the parser's limit has slack for
// enclosing records and is not exact for trees.
Status EntryFromProto(const sync_pb::Entry& in, EntryPtr* out, int depth) {
  if (depth > kMaxEntryDepth) return TooDeep();
  auto entry = std::make_shared<Entry>();
  entry->kind = static_cast<EntryKind>(in.kind());
  // An empty map decodes as absent contents, so a directory with an empty map and one with none
  // come back alike.
  if (!in.contents().empty()) {
    entry->contents.emplace();
    for (const auto& [name, child] : in.contents()) {
      EntryPtr decoded;
      LARIMO_RETURN_IF_ERROR(EntryFromProto(child, &decoded, depth + 1));
      entry->contents->emplace(name, std::move(decoded));
    }
  }
  if (!in.digest().empty()) entry->digest = in.digest();
  entry->executable = in.executable();
  entry->target = in.target();
  *out = std::move(entry);
  return Ok();
}

// The presence flag matters because reading an unset message field yields a default entry, which
// would decode as an empty directory and not as nothing.
Status OptionalEntryFromProto(bool has, const sync_pb::Entry& in, EntryPtr* out) {
  if (!has) {
    out->reset();
    return Ok();
  }
  return EntryFromProto(in, out, 0);
}

// The inner block ends the streams before bytes is returned: the coded stream hands back unused
// buffer space when destroyed, and until then the string may be longer than the message.
// Deterministic mode sorts map keys, without which equal records could give different bytes.
template <typename Message>
std::string Serialize(const Message& message) {
  std::string bytes;
  {
    pb::io::StringOutputStream stream(&bytes);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return bytes;
}

// The message type is named by the caller, while the record type is deduced and selects the
// ToProto overload. The arena owns the message with all its nested ones and frees them together on
// return.
template <typename Message, typename Record>
Result<std::string> MarshalRecord(const Record& record) {
  pb::Arena arena;
  auto* message = pb::Arena::CreateMessage<Message>(&arena);
  LARIMO_RETURN_IF_ERROR(ToProto(record, message));
  return Serialize(*message);
}

template <typename Message, typename Record>
Status UnmarshalRecord(std::string_view data, Record* out) {
  // The stream takes its length as an int, so a larger size has to be refused before the cast
  // below.
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    return Errorf("invalid {} encoding", Message::descriptor()->full_name());
  }
  pb::Arena arena;
  auto* message = pb::Arena::CreateMessage<Message>(&arena);
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                              static_cast<int>(data.size()));
  // The limit is 2 * 1024 + 16 = 2064 nested messages. Protobuf's default of 100 would already
  // refuse trees of about 50 levels, as each level takes two.
  in.SetRecursionLimit(kRecursionLimit);
  // Parsing can stop without error at a stray end-group tag, so the second check is needed to
  // refuse input that was not read to its end.
  if (!message->ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return Errorf("invalid {} encoding", Message::descriptor()->full_name());
  }
  // Decoding goes into a local record that is moved out last; this keeps the caller's value on
  // failure, even for overloads that write their fields directly.
  Record record;
  LARIMO_RETURN_IF_ERROR(FromProto(*message, &record));
  *out = std::move(record);
  return Ok();
}

}  // namespace

Status ToProto(const Entry& in, sync_pb::Entry* out) { return EntryToProto(in, out, 0); }
Status FromProto(const sync_pb::Entry& in, EntryPtr* out) { return EntryFromProto(in, out, 0); }

Status ToProto(const Change& in, sync_pb::Change* out) {
  LARIMO_RETURN_IF_ERROR(CheckText(in.path));
  out->set_path(in.path);
  // Calling mutable_old marks the field present even if nothing is then set in it, so an empty
  // directory is written as an empty message and an absent tree as nothing.
  if (in.old) LARIMO_RETURN_IF_ERROR(ToProto(*in.old, out->mutable_old()));
  if (in.new_) LARIMO_RETURN_IF_ERROR(ToProto(*in.new_, out->mutable_new_()));
  return Ok();
}

Status FromProto(const sync_pb::Change& in, Change* out) {
  Change change;
  change.path = in.path();
  LARIMO_RETURN_IF_ERROR(OptionalEntryFromProto(in.has_old(), in.old(), &change.old));
  LARIMO_RETURN_IF_ERROR(OptionalEntryFromProto(in.has_new_(), in.new_(), &change.new_));
  *out = std::move(change);
  return Ok();
}

Status ToProto(const Conflict& in, sync_pb::Conflict* out) {
  for (const Change& c : in.alphaChanges)
    LARIMO_RETURN_IF_ERROR(ToProto(c, out->add_alphachanges()));
  for (const Change& c : in.betaChanges) LARIMO_RETURN_IF_ERROR(ToProto(c, out->add_betachanges()));
  return Ok();
}

Status FromProto(const sync_pb::Conflict& in, Conflict* out) {
  Conflict conflict;
  // Sized up front so that each change is decoded into its own slot, keeping the order of the
  // list.
  conflict.alphaChanges.resize(in.alphachanges_size());
  for (int i = 0; i < in.alphachanges_size(); ++i) {
    LARIMO_RETURN_IF_ERROR(FromProto(in.alphachanges(i), &conflict.alphaChanges[i]));
  }
  conflict.betaChanges.resize(in.betachanges_size());
  for (int i = 0; i < in.betachanges_size(); ++i) {
    LARIMO_RETURN_IF_ERROR(FromProto(in.betachanges(i), &conflict.betaChanges[i]));
  }
  *out = std::move(conflict);
  return Ok();
}

Status ToProto(const Problem& in, sync_pb::Problem* out) {
  LARIMO_RETURN_IF_ERROR(CheckText(in.path));
  LARIMO_RETURN_IF_ERROR(CheckText(in.error));
  out->set_path(in.path);
  out->set_error(in.error);
  return Ok();
}

Status FromProto(const sync_pb::Problem& in, Problem* out) {
  out->path = in.path();
  out->error = in.error();
  return Ok();
}

Status ToProto(const Archive& in, sync_pb::Archive* out) {
  if (in.root) LARIMO_RETURN_IF_ERROR(ToProto(*in.root, out->mutable_root()));
  return Ok();
}

Status FromProto(const sync_pb::Archive& in, Archive* out) {
  EntryPtr root;
  LARIMO_RETURN_IF_ERROR(OptionalEntryFromProto(in.has_root(), in.root(), &root));
  out->root = std::move(root);
  return Ok();
}

Status ToProto(const Cache& in, sync_pb::Cache* out) {
  auto* entries = out->mutable_entries();
  for (const auto& [path, entry] : in.entries) {
    LARIMO_RETURN_IF_ERROR(CheckText(path));
    sync_pb::CacheEntry& slot = (*entries)[path];
    slot.set_mode(entry.mode);
    // A missing time leaves the message unset, while a time of zero still creates it, so the two
    // stay distinct when read back.
    if (entry.modificationTime) {
      slot.mutable_modificationtime()->set_seconds(entry.modificationTime->seconds);
      slot.mutable_modificationtime()->set_nanos(entry.modificationTime->nanos);
    }
    slot.set_size(entry.size);
    slot.set_fileid(entry.fileID);
    slot.set_digest(entry.digest);
  }
  return Ok();
}

Status FromProto(const sync_pb::Cache& in, Cache* out) {
  Cache cache;
  cache.entries.reserve(in.entries().size());
  for (const auto& [path, entry] : in.entries()) {
    CacheEntry decoded;
    decoded.mode = entry.mode();
    if (entry.has_modificationtime()) {
      decoded.modificationTime =
          Timestamp{entry.modificationtime().seconds(), entry.modificationtime().nanos()};
    }
    decoded.size = entry.size();
    decoded.fileID = entry.fileid();
    decoded.digest = entry.digest();
    cache.entries.emplace(path, std::move(decoded));
  }
  *out = std::move(cache);
  return Ok();
}

// These overloads only choose the message type that belongs to each record.
Result<std::string> Marshal(const Entry& entry) { return MarshalRecord<sync_pb::Entry>(entry); }
Result<std::string> Marshal(const Change& change) { return MarshalRecord<sync_pb::Change>(change); }
Result<std::string> Marshal(const Conflict& conflict) {
  return MarshalRecord<sync_pb::Conflict>(conflict);
}
Result<std::string> Marshal(const Problem& problem) {
  return MarshalRecord<sync_pb::Problem>(problem);
}
Result<std::string> Marshal(const Archive& archive) {
  return MarshalRecord<sync_pb::Archive>(archive);
}
Result<std::string> Marshal(const Cache& cache) { return MarshalRecord<sync_pb::Cache>(cache); }

// A tree decodes into a pointer, not an Entry, and the result is never null on success: empty
// input gives an empty directory.
Status Unmarshal(std::string_view data, EntryPtr* out) {
  return UnmarshalRecord<sync_pb::Entry>(data, out);
}
Status Unmarshal(std::string_view data, Change* out) {
  return UnmarshalRecord<sync_pb::Change>(data, out);
}
Status Unmarshal(std::string_view data, Conflict* out) {
  return UnmarshalRecord<sync_pb::Conflict>(data, out);
}
Status Unmarshal(std::string_view data, Problem* out) {
  return UnmarshalRecord<sync_pb::Problem>(data, out);
}
Status Unmarshal(std::string_view data, Archive* out) {
  return UnmarshalRecord<sync_pb::Archive>(data, out);
}
Status Unmarshal(std::string_view data, Cache* out) {
  return UnmarshalRecord<sync_pb::Cache>(data, out);
}

}  // namespace larimo::ostrel::sync
