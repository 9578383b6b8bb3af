/*
 * Converts the transfer-task records to and from JSON, checks them, and averages progress values.
 * Task fields that are empty, zero or false are left out, while the "jobs" and "entries" lists are
 * written even without a value. Reading goes field by field and returns the first error, with the
 * fields before it already set. The two result records validate by handing their entries to
 * TaskInfo::Validate, where the icon word is the one thing checked.
 */
#include "models/task_records.h"

namespace larimo::models {

void TaskInfo::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "action", Action, true);
  PutInt(w, "downloadSpeed", DownloadSpeed, true);
  PutText(w, "err", Err, true);
  PutText(w, "fileName", FileName_, true);
  PutText(w, "fileSize", FileSize_, true);
  PutText(w, "fromAbsPath", FromAbsPath, true);
  PutText(w, "fromDevice", FromDevice, true);
  PutText(w, "fromDeviceName", FromDeviceName, true);
  PutText(w, "fromRelPath", FromRelPath, true);
  PutText(w, "iconType", IconType, true);
  // A missing "isDir" stands for false, since the key is written just for directories.
  PutBool(w, "isDir", IsDir, true);
  PutText(w, "key", Key, true);
  // Progress 0 is left out too, so a task at 0 has no "progress" key and a consumer must read its
  // absence as 0.
  PutInt(w, "progress", Progress, true);
  PutInt(w, "speed", Speed, true);
  PutText(w, "toAbsPath", ToAbsPath, true);
  PutText(w, "toDevice", ToDevice, true);
  PutText(w, "toDeviceName", ToDeviceName, true);
  PutText(w, "toRelPath", ToRelPath, true);
  PutInt(w, "transfer", Transfer, true);
  PutInt(w, "uploadSpeed", UploadSpeed, true);
  w.EndObject();
}
Status TaskInfo::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("action", &Action));
  LARIMO_RETURN_IF_ERROR(r.Int64("downloadSpeed", &DownloadSpeed));
  LARIMO_RETURN_IF_ERROR(r.Text("err", &Err));
  LARIMO_RETURN_IF_ERROR(r.Text("fileName", &FileName_));
  LARIMO_RETURN_IF_ERROR(r.Text("fileSize", &FileSize_));
  LARIMO_RETURN_IF_ERROR(r.Text("fromAbsPath", &FromAbsPath));
  LARIMO_RETURN_IF_ERROR(r.Text("fromDevice", &FromDevice));
  LARIMO_RETURN_IF_ERROR(r.Text("fromDeviceName", &FromDeviceName));
  LARIMO_RETURN_IF_ERROR(r.Text("fromRelPath", &FromRelPath));
  LARIMO_RETURN_IF_ERROR(r.Text("iconType", &IconType));
  LARIMO_RETURN_IF_ERROR(r.Bool("isDir", &IsDir));
  LARIMO_RETURN_IF_ERROR(r.Text("key", &Key));
  LARIMO_RETURN_IF_ERROR(r.Int64("progress", &Progress));
  LARIMO_RETURN_IF_ERROR(r.Int64("speed", &Speed));
  LARIMO_RETURN_IF_ERROR(r.Text("toAbsPath", &ToAbsPath));
  LARIMO_RETURN_IF_ERROR(r.Text("toDevice", &ToDevice));
  LARIMO_RETURN_IF_ERROR(r.Text("toDeviceName", &ToDeviceName));
  LARIMO_RETURN_IF_ERROR(r.Text("toRelPath", &ToRelPath));
  LARIMO_RETURN_IF_ERROR(r.Int64("transfer", &Transfer));
  return r.Int64("uploadSpeed", &UploadSpeed);
}
ValidationResult TaskInfo::Validate(const FormatRegistry*) const {
  Validator v;
  // IsDir plays no part in this check. "dir" is a file type word, not an icon word, so an IconType
  // of "dir" gives a 606 error even for a directory; the empty text passes.
  v.Enum("iconType", IconType, Words(kIconTypeWords), true);
  return v.Done();
}

void TaskCancelRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "jobKey", JobKey, true);
  w.EndObject();
}
Status TaskCancelRequest::ReadJson(const json::ObjectReader& r) {
  return r.Text("jobKey", &JobKey);
}
ValidationResult TaskCancelRequest::Validate(const FormatRegistry*) const { return std::nullopt; }

void TaskStatusRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  // With `omit` false, a request without a list is sent as "jobs":null and one with an empty list
  // as "jobs":[].
  PutTextList(w, "jobs", Jobs, false);
  w.EndObject();
}
Status TaskStatusRequest::ReadJson(const json::ObjectReader& r) {
  return r.TextList("jobs", &Jobs);
}
ValidationResult TaskStatusRequest::Validate(const FormatRegistry*) const { return std::nullopt; }

void TaskStatusResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutRecordList(w, "entries", Entries, false);
  PutText(w, "err", Err, true);
  PutText(w, "title", Title, true);
  // Both totals are carried as stored; nothing here computes them from Entries, so the code that
  // fills the result must keep them in step.
  PutInt(w, "totalProgress", TotalProgress, true);
  PutInt(w, "totalUploadSpeed", TotalUploadSpeed, true);
  w.EndObject();
}
Status TaskStatusResponseResult::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(GetRecordList(r, "entries", &Entries));
  LARIMO_RETURN_IF_ERROR(r.Text("err", &Err));
  LARIMO_RETURN_IF_ERROR(r.Text("title", &Title));
  LARIMO_RETURN_IF_ERROR(r.Int64("totalProgress", &TotalProgress));
  return r.Int64("totalUploadSpeed", &TotalUploadSpeed);
}
ValidationResult TaskStatusResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  // Stops at the first failing task, so the result reports one task's errors even when several
  // fail.
  v.Each(Entries);
  return v.Done();
}

void TaskListResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutRecordList(w, "entries", Entries, false);
  w.EndObject();
}
Status TaskListResponseResult::ReadJson(const json::ObjectReader& r) {
  return GetRecordList(r, "entries", &Entries);
}
ValidationResult TaskListResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  // No value and an empty list both pass.
  v.Each(Entries);
  return v.Done();
}

int64_t AverageProgress(const std::vector<int64_t>& progress) {
  // Must come before the division, which would otherwise divide by zero.
  if (progress.empty()) return 0;
  int64_t sum = 0;
  // The sum has to fit in an int64_t.
  for (int64_t p : progress) sum += p;
  // Integer division drops the fraction: 99 and 100 add up to 199, and 199 / 2 gives 99, so the
  // mean reaches 100 only when the values truly average 100. The cast keeps the division signed;
  // with the unsigned size() a negative sum would turn into a huge positive number.
  return sum / static_cast<int64_t>(progress.size());
}

}  // namespace larimo::models
