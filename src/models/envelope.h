// The reply envelopes of the local HTTP API: SDKNormalResponse for replies without data,
// and DataResponse for replies with a result record.
#pragma once

#include "models/record.h"
#include "models/scalars.h"

namespace larimo::models {

// error (always written), scope (left out when empty), success (always written).
struct SDKNormalResponse {
  ResponseError error;
  ResponseScope scope;
  ResponseSuccess success = 0;

  void WriteJson(json::Writer& w) const;
  Status ReadJson(const json::ObjectReader& r);
  ValidationResult Validate(const FormatRegistry* formats) const;
};

// error and scope are left out when empty; `kResultAlways`: result is required and always
// written (else left out when absent); `kSuccessAlways`: success is always written (else
// left out when 0).
template <typename R, bool kResultAlways, bool kSuccessAlways>
struct DataResponse {
  ResponseError error;
  Ref<R> result;
  ResponseScope scope;
  ResponseSuccess success = 0;

  void WriteJson(json::Writer& w) const {
    w.BeginObject();
    PutText(w, "error", error, true);
    PutRecord(w, "result", result, !kResultAlways);
    PutText(w, "scope", scope, true);
    PutInt(w, "success", success, !kSuccessAlways);
    w.EndObject();
  }
  Status ReadJson(const json::ObjectReader& r) {
    LARIMO_RETURN_IF_ERROR(r.Text("error", &error));
    LARIMO_RETURN_IF_ERROR(GetRecord(r, "result", &result));
    LARIMO_RETURN_IF_ERROR(r.Text("scope", &scope));
    return r.Int64("success", &success);
  }
  ValidationResult Validate(const FormatRegistry*) const {
    Validator v;
    if (kResultAlways) v.Required("result", result != nullptr);
    if (result) v.Nested(result->Validate(nullptr));
    ValidateScope(v, scope);
    return v.Done();
  }
};

}  // namespace larimo::models
