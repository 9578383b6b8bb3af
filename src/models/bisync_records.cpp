/*
 * Turns sync-session records and the requests about them into JSON and back, and words a session's
 * state for display. Each record has the same three parts: WriteJson and ReadJson, which must
 * agree on keys, and Validate. The session list holds whole session records and hands them to the
 * shared list helpers and to a Validator. SessionStatusText stands apart from the records and
 * works on plain values.
 */
#include "models/bisync_records.h"

#include <fmt/format.h>

namespace larimo::models {

void BisyncSession::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutBool(w, "alphaConnected", AlphaConnected, true);
  PutBool(w, "betaConnected", BetaConnected, true);
  PutText(w, "lastError", LastError, true);
  PutText(w, "localId", LocalID, true);
  PutText(w, "localPath", LocalPath, true);
  PutText(w, "sessionId", SessionID, true);
  PutText(w, "stagingStatus", StagingStatus, true);
  // The underscore keeps the member from hiding the type Status, which ReadJson returns; the JSON
  // key has none.
  PutText(w, "status", Status_, true);
  PutInt(w, "syncMode", SyncMode, true);
  PutText(w, "targetAbsPath", TargetAbsPath, true);
  PutText(w, "targetId", TargetID, true);
  PutText(w, "targetPath", TargetPath, true);
  // The token is written unmasked, so treat the resulting text as a credential.
  PutText(w, "userToken", UserToken, true);
  w.EndObject();
}
// Stops at the first failing member, leaving the earlier ones already changed. The last read is
// returned directly, so a member added after it means wrapping this one in the macro.
Status BisyncSession::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Bool("alphaConnected", &AlphaConnected));
  LARIMO_RETURN_IF_ERROR(r.Bool("betaConnected", &BetaConnected));
  LARIMO_RETURN_IF_ERROR(r.Text("lastError", &LastError));
  LARIMO_RETURN_IF_ERROR(r.Text("localId", &LocalID));
  LARIMO_RETURN_IF_ERROR(r.Text("localPath", &LocalPath));
  LARIMO_RETURN_IF_ERROR(r.Text("sessionId", &SessionID));
  LARIMO_RETURN_IF_ERROR(r.Text("stagingStatus", &StagingStatus));
  LARIMO_RETURN_IF_ERROR(r.Text("status", &Status_));
  LARIMO_RETURN_IF_ERROR(r.Int64("syncMode", &SyncMode));
  LARIMO_RETURN_IF_ERROR(r.Text("targetAbsPath", &TargetAbsPath));
  LARIMO_RETURN_IF_ERROR(r.Text("targetId", &TargetID));
  LARIMO_RETURN_IF_ERROR(r.Text("targetPath", &TargetPath));
  return r.Text("userToken", &UserToken);
}
// No member has a rule, so any values pass. An empty path or an unknown `syncMode` has to be
// caught where the record is used.
ValidationResult BisyncSession::Validate(const FormatRegistry*) const { return std::nullopt; }

void BisyncSessionCreateRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "localPath", LocalPath, true);
  PutInt(w, "syncMode", SyncMode, true);
  PutText(w, "targetPath", TargetPath, true);
  w.EndObject();
}
Status BisyncSessionCreateRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("localPath", &LocalPath));
  LARIMO_RETURN_IF_ERROR(r.Int64("syncMode", &SyncMode));
  return r.Text("targetPath", &TargetPath);
}
ValidationResult BisyncSessionCreateRequest::Validate(const FormatRegistry*) const {
  return std::nullopt;
}

void BisyncSessionIDRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "sessionId", SessionID, true);
  w.EndObject();
}
Status BisyncSessionIDRequest::ReadJson(const json::ObjectReader& r) {
  return r.Text("sessionId", &SessionID);
}
// An empty session id passes as well.
ValidationResult BisyncSessionIDRequest::Validate(const FormatRegistry*) const {
  return std::nullopt;
}

void BisyncSessionInfoRequest::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "prevState", PrevState, true);
  // The list passes false where the text above passes true, as "sessions" does in the result
  // record.
  PutTextList(w, "sessionIds", SessionIds, false);
  w.EndObject();
}
Status BisyncSessionInfoRequest::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("prevState", &PrevState));
  return r.TextList("sessionIds", &SessionIds);
}
ValidationResult BisyncSessionInfoRequest::Validate(const FormatRegistry*) const {
  return std::nullopt;
}

void BisyncSessionInfoResponseResult::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutRecordList(w, "sessions", Sessions, false);
  w.EndObject();
}
Status BisyncSessionInfoResponseResult::ReadJson(const json::ObjectReader& r) {
  return GetRecordList(r, "sessions", &Sessions);
}
// Here the findings come from the list's elements, collected by the Validator, rather than being a
// fixed empty result.
ValidationResult BisyncSessionInfoResponseResult::Validate(const FormatRegistry*) const {
  Validator v;
  v.Each(Sessions);
  return v.Done();
}

// Adds progress only in the two staging states and only with a receiver; otherwise the state
// returns unchanged. "StagingBeta" with 50 of 200 gives "StagingBeta: 25% (50/200)".
std::string SessionStatusText(const std::string& state, bool has_receiver, uint64_t received,
                              uint64_t total) {
  if (!has_receiver || (state != "StagingAlpha" && state != "StagingBeta")) return state;
  // A zero total counts as 0%, avoiding a division by zero. Converting before the multiplication
  // keeps `received` * 100 from overflowing uint64_t.
  float percent =
      total == 0 ? 0.0f : static_cast<float>(received) * 100 / static_cast<float>(total);
  // The percentage is rounded, so 999 of 1000 already shows 100%; the counts beside it are exact.
  return fmt::format("{}: {:.0f}% ({}/{})", state, percent, received, total);
}

}  // namespace larimo::models
