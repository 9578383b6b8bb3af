/*
 * Turns the records of the recent and starred lists into JSON and back, and checks their word
 * fields. WriteJson emits keys in a fixed alphabetical order, leaving out empty texts and zeros
 * but keeping the record lists in every case. ReadJson takes the same keys and stops at the first
 * error, so a record can be left half filled; ReadRecord hands out its fresh record only after a
 * full read. Validate collects field errors in a Validator and passes from a list down to the
 * Validate of its elements.
 */
#include "models/recent_records.h"

namespace larimo::models {

void RecentAction::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "createTime", CreateTime, true);
  PutText(w, "fileType", FileType, true);
  PutText(w, "iconType", IconType, true);
  PutInt(w, "id", ID, true);
  // Mode is written as a plain decimal number, and 0 is dropped like an unset value, so the output
  // cannot tell the two apart.
  PutInt(w, "mode", Mode, true);
  PutText(w, "modifiedTick", ModifiedTick, true);
  PutText(w, "modifiedTime", ModifiedTime, true);
  PutText(w, "name", Name, true);
  PutText(w, "rights", Rights, true);
  PutText(w, "rootPath", RootPath, true);
  PutText(w, "size", Size, true);
  w.EndObject();
}
Status RecentAction::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("createTime", &CreateTime));
  LARIMO_RETURN_IF_ERROR(r.Text("fileType", &FileType));
  LARIMO_RETURN_IF_ERROR(r.Text("iconType", &IconType));
  LARIMO_RETURN_IF_ERROR(r.Int64("id", &ID));
  LARIMO_RETURN_IF_ERROR(r.Int64("mode", &Mode));
  LARIMO_RETURN_IF_ERROR(r.Text("modifiedTick", &ModifiedTick));
  LARIMO_RETURN_IF_ERROR(r.Text("modifiedTime", &ModifiedTime));
  LARIMO_RETURN_IF_ERROR(r.Text("name", &Name));
  LARIMO_RETURN_IF_ERROR(r.Text("rights", &Rights));
  LARIMO_RETURN_IF_ERROR(r.Text("rootPath", &RootPath));
  return r.Text("size", &Size);
}
ValidationResult RecentAction::Validate(const FormatRegistry*) const {
  Validator v;
  // The empty text passes as unset. Both fields are checked even when the first one fails, so one
  // record can report two errors.
  v.Enum("fileType", FileType, Words(kFileTypeWords), true);
  v.Enum("iconType", IconType, Words(kIconTypeWords), true);
  return v.Done();
}

void RecentActionGroup::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "action", Action, true);
  // With `omit` false the key is kept in each case: no value gives null, an empty list gives [].
  PutRecordList(w, "entries", Entries, false);
  // The count is written as stored, not derived from Entries, so whoever fills a group has to set
  // both.
  PutInt(w, "entryCount", EntryCount, true);
  PutText(w, "iconType", IconType, true);
  PutInt(w, "id", ID, true);
  PutText(w, "rootPath", RootPath, true);
  PutText(w, "title", Title, true);
  w.EndObject();
}
Status RecentActionGroup::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("action", &Action));
  // A missing key leaves Entries as it was, an explicit null clears it, and a null element is kept
  // as a null pointer.
  LARIMO_RETURN_IF_ERROR(GetRecordList(r, "entries", &Entries));
  LARIMO_RETURN_IF_ERROR(r.Int64("entryCount", &EntryCount));
  LARIMO_RETURN_IF_ERROR(r.Text("iconType", &IconType));
  LARIMO_RETURN_IF_ERROR(r.Int64("id", &ID));
  LARIMO_RETURN_IF_ERROR(r.Text("rootPath", &RootPath));
  return r.Text("title", &Title);
}
ValidationResult RecentActionGroup::Validate(const FormatRegistry*) const {
  Validator v;
  v.Enum("action", Action, Words(kRecentGroupActionWords), true);
  // A failing entry adds its whole list error. With action "delete" and an entry of fileType "x",
  // the group's list holds a 606 for the action, then a 422 that itself holds the 606 for
  // fileType.
  v.Each(Entries);
  // Groups take fewer icon words than single records: "music" passes in a RecentAction but fails
  // here.
  v.Enum("iconType", IconType, Words(kRecentGroupIconWords), true);
  return v.Done();
}

void RecentActionGroupListResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutRecordList(w, "entries", Entries, false);
  w.EndObject();
}
Status RecentActionGroupListResponseResult::ReadJson(const json::ObjectReader& r) {
  return GetRecordList(r, "entries", &Entries);
}
ValidationResult RecentActionGroupListResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  // Adds one error at most, that of the first failing group; null elements are skipped, and a list
  // without a value passes.
  v.Each(Entries);
  return v.Done();
}

void RecentActionListRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutInt(w, "actionGroupId", ActionGroupID, true);
  PutInt(w, "pageSize", PageSize, true);
  // Zero is left out for all three numbers, so a default request is written as {}.
  PutInt(w, "position", Position, true);
  w.EndObject();
}
Status RecentActionListRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Int64("actionGroupId", &ActionGroupID));
  LARIMO_RETURN_IF_ERROR(r.Int64("pageSize", &PageSize));
  return r.Int64("position", &Position);
}
ValidationResult RecentActionListRequest::Validate(const FormatRegistry*) const {
  return std::nullopt;
}

void RecentActionListResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutRecordList(w, "entries", Entries, false);
  // A Next of 0 produces no key, so a consumer has to take a missing "next" as 0.
  PutInt(w, "next", Next, true);
  w.EndObject();
}
Status RecentActionListResponseResult::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(GetRecordList(r, "entries", &Entries));
  return r.Int64("next", &Next);
}
ValidationResult RecentActionListResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  v.Each(Entries);
  return v.Done();
}

void StarActionListResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutRecordList(w, "entries", Entries, false);
  // Next is text here, unlike in RecentActionListResponseResult: "0" would be written, and just
  // the empty text is left out.
  PutText(w, "next", Next, true);
  w.EndObject();
}
Status StarActionListResponseResult::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(GetRecordList(r, "entries", &Entries));
  return r.Text("next", &Next);
}
ValidationResult StarActionListResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  v.Each(Entries);
  return v.Done();
}

void StarAddRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "path", Path, true);
  w.EndObject();
}
Status StarAddRequest::ReadJson(const json::ObjectReader& r) { return r.Text("path", &Path); }
ValidationResult StarAddRequest::Validate(const FormatRegistry*) const { return std::nullopt; }

}  // namespace larimo::models
