/*
 * Turns the job records into JSON objects and reads them back. Writing goes through the jsonm
 * helpers, which drop empty texts and zero numbers, so a record with few values set gives a short
 * object. Reading wraps the value in an ObjectReader, then assigns fields one by one and returns
 * at the first error; fields assigned before that point keep their new values. Records nest: a
 * JobInfo can carry a JobBasicInfo, a result carries a list of RsyncJobInfo, and each of those can
 * carry further ones.
 */
#include "message/job_records.h"

#include "message/json_members.h"

namespace larimo::message {
using jsonm::Int;
using jsonm::Text;
using jsonm::Uint;

void JobBasicInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Text(w, "fromDevice", FromDevice);
  Text(w, "fromDeviceName", FromDeviceName);
  Text(w, "toDevice", ToDevice);
  Text(w, "toDeviceName", ToDeviceName);
  Text(w, "userToken", UserToken);
  Int(w, "fromDeviceType", FromDeviceType);
  Int(w, "toDeviceType", ToDeviceType);
  w.EndObject();
}
Status JobBasicInfo::ReadJSON(const json::Value& v) {
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, json::ObjectReader::From(v));
  LARIMO_RETURN_IF_ERROR(o.Text("fromDevice", &FromDevice));
  LARIMO_RETURN_IF_ERROR(o.Text("fromDeviceName", &FromDeviceName));
  LARIMO_RETURN_IF_ERROR(o.Text("toDevice", &ToDevice));
  LARIMO_RETURN_IF_ERROR(o.Text("toDeviceName", &ToDeviceName));
  LARIMO_RETURN_IF_ERROR(o.Text("userToken", &UserToken));
  LARIMO_RETURN_IF_ERROR(o.Int32("fromDeviceType", &FromDeviceType));
  return o.Int32("toDeviceType", &ToDeviceType);
}

// The suffix is appended as given, with no separator added, so it must bring its own: key "k" with
// suffix "/a.txt" gives "k/a.txt", and both paths grow the same way.
JobInfo JobInfo::Clone(const std::string& suffix) const {
  JobInfo j;
  j.Key = Key + suffix;
  j.FromRelPath = FromRelPath + suffix;
  j.ToRelPath = ToRelPath + suffix;
  // Copies the pointer, not the record, so a change made through one job's BasicInfo shows in the
  // others; a null pointer stays null.
  j.BasicInfo = BasicInfo;
  return j;
}

void JobInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Text(w, "key", Key);
  Text(w, "parentKey", ParentKey);
  Text(w, "fromRelPath", FromRelPath);
  Text(w, "toRelPath", ToRelPath);
  // A null BasicInfo writes no member, while a record with nothing set still writes
  // "basicInfo":{}.
  if (BasicInfo) {
    w.Key("basicInfo");
    BasicInfo->WriteJSON(w);
  }
  w.EndObject();
}
Status JobInfo::ReadJSON(const json::Value& v) {
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, json::ObjectReader::From(v));
  LARIMO_RETURN_IF_ERROR(o.Text("key", &Key));
  LARIMO_RETURN_IF_ERROR(o.Text("parentKey", &ParentKey));
  LARIMO_RETURN_IF_ERROR(o.Text("fromRelPath", &FromRelPath));
  LARIMO_RETURN_IF_ERROR(o.Text("toRelPath", &ToRelPath));
  if (const json::Value* b = o.Find("basicInfo")) {
    // Reads into a new record instead of the one BasicInfo points at, because clones may share
    // that one and would change too. If the read fails, the old pointer is kept.
    auto info = std::make_shared<JobBasicInfo>();
    LARIMO_RETURN_IF_ERROR(info->ReadJSON(*b));
    BasicInfo = std::move(info);
  }
  return Ok();
}

void RsyncJobInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Text(w, "key", Key);
  Text(w, "parentKey", ParentKey);
  Text(w, "fromDevice", FromDevice);
  Text(w, "fromDeviceName", FromDeviceName);
  Text(w, "fromAbsPath", FromAbsPath);
  Text(w, "toAbsPath", ToAbsPath);
  Text(w, "fromRelPath", FromRelPath);
  Text(w, "toRelPath", ToRelPath);
  Text(w, "toDevice", ToDevice);
  Text(w, "toDeviceName", ToDeviceName);
  Int(w, "progress", Progress);
  Int(w, "downloadSpeed", DownloadSpeed);
  Int(w, "uploadSpeed", UploadSpeed);
  // The totals are unsigned 64-bit, so they go through Uint; values above the signed 64-bit
  // maximum would not fit the int64_t parameter of Int.
  Uint(w, "writeTotal", WriteTotal);
  Uint(w, "readTotal", ReadTotal);
  Uint(w, "totalSize", TotalSize);
  Text(w, "userToken", UserToken);
  if (IsDir) w.MemberBool("isDir", true);
  Text(w, "copySubAction", CopySubAction);
  // Calls the writer directly because Text would drop an empty string; a default record therefore
  // writes {"error":""}.
  w.Member("error", Err);
  if (!Childs.empty()) {
    w.Key("childs");
    w.BeginArray();
    // Recurses through the whole tree of children, so call depth grows with the nesting of the
    // job.
    for (const auto& c : Childs) c.WriteJSON(w);
    w.EndArray();
  }
  w.EndObject();
}
Status RsyncJobInfo::ReadJSON(const json::Value& v) {
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, json::ObjectReader::From(v));
  LARIMO_RETURN_IF_ERROR(o.Text("key", &Key));
  LARIMO_RETURN_IF_ERROR(o.Text("parentKey", &ParentKey));
  LARIMO_RETURN_IF_ERROR(o.Text("fromDevice", &FromDevice));
  LARIMO_RETURN_IF_ERROR(o.Text("fromDeviceName", &FromDeviceName));
  LARIMO_RETURN_IF_ERROR(o.Text("fromAbsPath", &FromAbsPath));
  LARIMO_RETURN_IF_ERROR(o.Text("toAbsPath", &ToAbsPath));
  LARIMO_RETURN_IF_ERROR(o.Text("fromRelPath", &FromRelPath));
  LARIMO_RETURN_IF_ERROR(o.Text("toRelPath", &ToRelPath));
  LARIMO_RETURN_IF_ERROR(o.Text("toDevice", &ToDevice));
  LARIMO_RETURN_IF_ERROR(o.Text("toDeviceName", &ToDeviceName));
  LARIMO_RETURN_IF_ERROR(o.Int32("progress", &Progress));
  LARIMO_RETURN_IF_ERROR(o.Int32("downloadSpeed", &DownloadSpeed));
  LARIMO_RETURN_IF_ERROR(o.Int32("uploadSpeed", &UploadSpeed));
  LARIMO_RETURN_IF_ERROR(o.Uint64("writeTotal", &WriteTotal));
  LARIMO_RETURN_IF_ERROR(o.Uint64("readTotal", &ReadTotal));
  LARIMO_RETURN_IF_ERROR(o.Uint64("totalSize", &TotalSize));
  LARIMO_RETURN_IF_ERROR(o.Text("userToken", &UserToken));
  LARIMO_RETURN_IF_ERROR(o.Bool("isDir", &IsDir));
  LARIMO_RETURN_IF_ERROR(o.Text("copySubAction", &CopySubAction));
  LARIMO_RETURN_IF_ERROR(o.Text("error", &Err));
  // Without a "childs" member the current children stay, so read into a fresh record if old ones
  // must not survive. An array replaces them, and each element recurses into this method.
  return jsonm::ReadList(o, "childs", &Childs);
}

// A default result writes {}, because a zero Success and an empty Error are left out. With one
// default job in Result it writes {"result":[{"error":""}]}.
void RsyncJobResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Int(w, "success", Success);
  Text(w, "error", Error);
  if (!Result.empty()) {
    w.Key("result");
    w.BeginArray();
    for (const auto& j : Result) j.WriteJSON(w);
    w.EndArray();
  }
  w.EndObject();
}
Status RsyncJobResult::ReadJSON(const json::Value& v) {
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, json::ObjectReader::From(v));
  LARIMO_RETURN_IF_ERROR(o.Int32("success", &Success));
  LARIMO_RETURN_IF_ERROR(o.Text("error", &Error));
  return jsonm::ReadList(o, "result", &Result);
}

}  // namespace larimo::message
