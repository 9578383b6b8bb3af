/*
 * Converts the file-operation requests and results to JSON and back, and checks them. Each record
 * writes its keys in alphabetical order, reads them in that order up to the first failure, and
 * validates separately, so a record can be read without error and still be rejected. Plain fields
 * cannot show whether a key was given; where that matters the field is an optional, and Validate
 * asks has_value. Checks gather in one Validator and come back together from Done, while records
 * without rules return nullopt directly.
 */
#include "models/file_records.h"

namespace larimo::models {

// FileBasicListRequest
void FileBasicListRequest::WriteJson(json::Writer& w) const {
  // path is written even when empty, while an unset filter or order simply disappears.
  w.BeginObject();
  PutText(w, "filter", Filter, true);
  PutText(w, "order", Order, true);
  PutText(w, "path", Path, false);
  w.EndObject();
}
Status FileBasicListRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("filter", &Filter));
  LARIMO_RETURN_IF_ERROR(r.Text("order", &Order));
  return r.Text("path", &Path);
}
ValidationResult FileBasicListRequest::Validate(const FormatRegistry*) const {
  Validator v;
  // The last argument matches the omit flag of the field in WriteJson: true for order, which may
  // be left out.
  v.Enum("order", Order, Words(kFileOrderWords), true);
  return v.Done();
}

// FileBasicEntry
void FileBasicEntry::WriteJson(json::Writer& w) const {
  // fileType and name are the only keys that are always present. A mode of 0 is dropped, so a
  // missing mode reads as 0.
  w.BeginObject();
  PutText(w, "displayName", DisplayName, true);
  PutText(w, "fileType", FileType, false);
  PutText(w, "iconType", IconType, true);
  PutInt(w, "mode", Mode, true);
  PutText(w, "modifiedTick", ModifiedTick, true);
  PutText(w, "modifiedTime", ModifiedTime, true);
  PutText(w, "name", Name, false);
  PutText(w, "rights", Rights, true);
  PutText(w, "rootPath", RootPath, true);
  PutText(w, "size", Size, true);
  PutText(w, "timeTag", TimeTag, true);
  w.EndObject();
}
Status FileBasicEntry::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("displayName", &DisplayName));
  LARIMO_RETURN_IF_ERROR(r.Text("fileType", &FileType));
  LARIMO_RETURN_IF_ERROR(r.Text("iconType", &IconType));
  LARIMO_RETURN_IF_ERROR(r.Int64("mode", &Mode));
  LARIMO_RETURN_IF_ERROR(r.Text("modifiedTick", &ModifiedTick));
  LARIMO_RETURN_IF_ERROR(r.Text("modifiedTime", &ModifiedTime));
  LARIMO_RETURN_IF_ERROR(r.Text("name", &Name));
  LARIMO_RETURN_IF_ERROR(r.Text("rights", &Rights));
  LARIMO_RETURN_IF_ERROR(r.Text("rootPath", &RootPath));
  LARIMO_RETURN_IF_ERROR(r.Text("size", &Size));
  return r.Text("timeTag", &TimeTag);
}
ValidationResult FileBasicEntry::Validate(const FormatRegistry*) const {
  Validator v;
  // fileType is always written and passes false here; iconType may be left out and passes true.
  v.Enum("fileType", FileType, Words(kFileTypeWords), false);
  v.Enum("iconType", IconType, Words(kIconTypeWords), true);
  return v.Done();
}

// FileBasicListResponseResult
void FileBasicListResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  // Written even when absent, so a client always finds the key, though its value may be null.
  PutRecordList(w, "entries", Entries, false);
  w.EndObject();
}
Status FileBasicListResponseResult::ReadJson(const json::ObjectReader& r) {
  return GetRecordList(r, "entries", &Entries);
}
ValidationResult FileBasicListResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  // Checks the entries only; a missing list is not reported as an error.
  v.Each(Entries);
  return v.Done();
}

// FileBasicRemoveRequest
void FileBasicRemoveRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutTextList(w, "paths", Paths, false);
  w.EndObject();
}
Status FileBasicRemoveRequest::ReadJson(const json::ObjectReader& r) {
  return r.TextList("paths", &Paths);
}
ValidationResult FileBasicRemoveRequest::Validate(const FormatRegistry*) const {
  Validator v;
  // An empty list counts as present and passes, so the code that removes files must cope with zero
  // paths.
  v.Required("paths", Paths.has_value());
  return v.Done();
}

// FileBasicCreateFolderRequest
void FileBasicCreateFolderRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutBool(w, "force", Force, true);
  // A mode of 0 is left out here, in contrast to FileBasicChmodRequest, which always writes it.
  PutInt(w, "mode", Mode, true);
  PutText(w, "path", Path, false);
  w.EndObject();
}
Status FileBasicCreateFolderRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Bool("force", &Force));
  LARIMO_RETURN_IF_ERROR(r.Int64("mode", &Mode));
  return r.Text("path", &Path);
}
// Nothing is enforced, not even a non-empty path.
ValidationResult FileBasicCreateFolderRequest::Validate(const FormatRegistry*) const {
  return std::nullopt;
}

// FileBasicCopyRequest
void FileBasicCopyRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "destination", Destination, true);
  PutTextList(w, "paths", Paths, false);
  PutText(w, "singleFileName", SingleFileName, true);
  w.EndObject();
}
Status FileBasicCopyRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("destination", &Destination));
  LARIMO_RETURN_IF_ERROR(r.TextList("paths", &Paths));
  return r.Text("singleFileName", &SingleFileName);
}
// Only paths is required. An empty destination passes, unlike in FileBasicCompressRequest, where
// it is an optional that must be set.
ValidationResult FileBasicCopyRequest::Validate(const FormatRegistry*) const {
  Validator v;
  v.Required("paths", Paths.has_value());
  return v.Done();
}

// FileJobKey
void FileJobKey::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "deviceId", DeviceID, true);
  PutText(w, "jobKey", JobKey, true);
  w.EndObject();
}
Status FileJobKey::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("deviceId", &DeviceID));
  return r.Text("jobKey", &JobKey);
}
// Either half of the key may be empty without an error, so the job list in a copy result may hold
// such keys too.
ValidationResult FileJobKey::Validate(const FormatRegistry*) const { return std::nullopt; }

// FileBasicCopyResponseResult
void FileBasicCopyResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutRecordList(w, "jobs", Jobs, false);
  w.EndObject();
}
Status FileBasicCopyResponseResult::ReadJson(const json::ObjectReader& r) {
  return GetRecordList(r, "jobs", &Jobs);
}
ValidationResult FileBasicCopyResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  v.Each(Jobs);
  return v.Done();
}

// FileBasicChmodRequest
void FileBasicChmodRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  // Always written, so a mode of 0 stays visible in the request.
  PutInt(w, "mode", Mode, false);
  PutTextList(w, "paths", Paths, false);
  // Kept as an optional so that an explicit false is not confused with a missing key.
  PutOptBool(w, "recursive", Recursive);
  w.EndObject();
}
Status FileBasicChmodRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Int64("mode", &Mode));
  LARIMO_RETURN_IF_ERROR(r.TextList("paths", &Paths));
  return r.OptBool("recursive", &Recursive);
}
ValidationResult FileBasicChmodRequest::Validate(const FormatRegistry*) const {
  Validator v;
  v.Required("paths", Paths.has_value());
  // Tests whether the client stated a choice; false is a valid answer. mode has no such check,
  // because a plain integer cannot tell a missing key from 0.
  v.Required("recursive", Recursive.has_value());
  return v.Done();
}

// FileBasicCheckModTimeRequest
void FileBasicCheckModTimeRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  // The tick is always written, even when empty, while modifiedTime is dropped in that case.
  PutText(w, "modifiedTick", ModifiedTick, false);
  PutText(w, "modifiedTime", ModifiedTime, true);
  PutText(w, "path", Path, false);
  w.EndObject();
}
Status FileBasicCheckModTimeRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("modifiedTick", &ModifiedTick));
  LARIMO_RETURN_IF_ERROR(r.Text("modifiedTime", &ModifiedTime));
  return r.Text("path", &Path);
}
// Passes an empty tick or path, so the comparison code has to handle them.
ValidationResult FileBasicCheckModTimeRequest::Validate(const FormatRegistry*) const {
  return std::nullopt;
}

// FileBasicCheckModTimeResponseResult
void FileBasicCheckModTimeResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutOptBool(w, "needModified", NeedModified);
  w.EndObject();
}
Status FileBasicCheckModTimeResponseResult::ReadJson(const json::ObjectReader& r) {
  return r.OptBool("needModified", &NeedModified);
}
ValidationResult FileBasicCheckModTimeResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  // The name carries the result. prefix because this record sits under that key in its reply;
  // request records use the bare key. A value of false satisfies the check.
  v.Required("result.needModified", NeedModified.has_value());
  return v.Done();
}

// FileBasicHashRequest
void FileBasicHashRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutOptText(w, "hashType", HashType);
  PutText(w, "path", Path, false);
  w.EndObject();
}
Status FileBasicHashRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.OptText("hashType", &HashType));
  return r.Text("path", &Path);
}
ValidationResult FileBasicHashRequest::Validate(const FormatRegistry*) const {
  Validator v;
  v.Required("hashType", HashType.has_value());
  // The guard protects the dereference and also keeps a missing hashType to one error, the one
  // from Required, with no second complaint about an unknown word.
  if (HashType) v.Enum("hashType", *HashType, Words(kHashTypeWords), false);
  return v.Done();
}

// FileBasicHashResponseResult
void FileBasicHashResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutOptText(w, "hashValue", HashValue);
  w.EndObject();
}
Status FileBasicHashResponseResult::ReadJson(const json::ObjectReader& r) {
  return r.OptText("hashValue", &HashValue);
}
ValidationResult FileBasicHashResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  // Uses the prefixed name as needModified does, and looks at presence only, not at the form of
  // the hash.
  v.Required("result.hashValue", HashValue.has_value());
  return v.Done();
}

// FileBasicCompressRequest
void FileBasicCompressRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutOptText(w, "compressType", CompressType);
  PutOptText(w, "destination", Destination);
  PutTextList(w, "paths", Paths, false);
  PutText(w, "singleFileName", SingleFileName, true);
  w.EndObject();
}
Status FileBasicCompressRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.OptText("compressType", &CompressType));
  LARIMO_RETURN_IF_ERROR(r.OptText("destination", &Destination));
  LARIMO_RETURN_IF_ERROR(r.TextList("paths", &Paths));
  return r.Text("singleFileName", &SingleFileName);
}
// The checks do not return early, so a request with nothing set is reported for compressType,
// destination and paths together. singleFileName is free to be empty.
ValidationResult FileBasicCompressRequest::Validate(const FormatRegistry*) const {
  Validator v;
  v.Required("compressType", CompressType.has_value());
  // Runs only on a value that is there, for the same reason as the hashType check.
  if (CompressType) v.Enum("compressType", *CompressType, Words(kCompressTypeWords), false);
  v.Required("destination", Destination.has_value());
  v.Required("paths", Paths.has_value());
  return v.Done();
}

// FileBasicDecompressRequest
void FileBasicDecompressRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutOptText(w, "destination", Destination);
  PutOptText(w, "path", Path);
  w.EndObject();
}
Status FileBasicDecompressRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.OptText("destination", &Destination));
  return r.OptText("path", &Path);
}
// path is an optional here, unlike in the list and hash requests, which is what lets a missing
// path be reported instead of passing as empty text.
ValidationResult FileBasicDecompressRequest::Validate(const FormatRegistry*) const {
  Validator v;
  v.Required("destination", Destination.has_value());
  v.Required("path", Path.has_value());
  return v.Done();
}

// FileBasicTimelineRequest
void FileBasicTimelineRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "filter", Filter, true);
  // A page size of 0 is dropped and so looks the same as one that was not given; Validate does not
  // look at it.
  PutInt(w, "pageSize", PageSize, true);
  PutText(w, "position", Position, true);
  PutOptText(w, "rootName", RootName);
  w.EndObject();
}
Status FileBasicTimelineRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("filter", &Filter));
  LARIMO_RETURN_IF_ERROR(r.Int64("pageSize", &PageSize));
  LARIMO_RETURN_IF_ERROR(r.Text("position", &Position));
  return r.OptText("rootName", &RootName);
}
ValidationResult FileBasicTimelineRequest::Validate(const FormatRegistry*) const {
  Validator v;
  // Checked against its own word list, whereas filter in FileBasicListRequest is free text.
  v.Enum("filter", Filter, Words(kTimelineFilterWords), true);
  // The one field a timeline request cannot do without; position may be empty.
  v.Required("rootName", RootName.has_value());
  return v.Done();
}

// FileBasicTimelineResponseResult
void FileBasicTimelineResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutRecordList(w, "entries", Entries, false);
  // An empty next is left out, so a client has to treat the missing key and empty text alike.
  PutText(w, "next", Next, true);
  // Text, not a number, so a total of "0" is still written.
  PutText(w, "total", Total, true);
  w.EndObject();
}
Status FileBasicTimelineResponseResult::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(GetRecordList(r, "entries", &Entries));
  LARIMO_RETURN_IF_ERROR(r.Text("next", &Next));
  return r.Text("total", &Total);
}
// Looks at the entries alone; next, total and an absent list pass.
ValidationResult FileBasicTimelineResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  v.Each(Entries);
  return v.Done();
}

}  // namespace larimo::models
