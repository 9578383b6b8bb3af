// The JSON replies of the HTTP API: status 200 (unless told otherwise), "application/json",
// the record's exact JSON followed by a line feed.
#pragma once

#include <string_view>

#include "base/error.h"
#include "lib/http/response.h"
#include "models/envelope.h"
#include "models/record.h"

namespace larimo::fileserve {

// Writes `text` as the whole JSON answer with `status` (0 stands for 200).
void WriteJson(http::ResponseWriter& w, int status, std::string text);

// {"error":"","success":0}
void RespSuccess(http::ResponseWriter& w);
// {"error":<text>,"scope":<scope, left out when empty>,"success":<code>}
void RespError(int64_t code, std::string_view scope, std::string_view text,
               http::ResponseWriter& w);
inline void RespError(int64_t code, std::string_view scope, const Error& err,
                      http::ResponseWriter& w) {
  RespError(code, scope, err.message(), w);
}
// Any record with its JSON form (status 0 stands for 200).
template <typename T>
void RespJson(int status, const T& record, http::ResponseWriter& w) {
  WriteJson(w, status, models::MarshalBinary(&record));
}

}  // namespace larimo::fileserve
