/*
 * Builds the JSON replies of the API: the success and error forms fill a record and pass it
 * through RespJson to WriteJson, which sets the headers before it sends the status and body.
 */
#include "fileserve/resp.h"

namespace larimo::fileserve {

void WriteJson(http::ResponseWriter& w, int status, std::string text) {
  // One write: a reader never sees the record without its line feed.
  text.push_back('\n');
  w.Headers().Set("Content-Type", "application/json");
  // Counted after the line feed is added: the success record's 24 characters announce 25.
  w.Headers().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(status == 0 ? 200 : status);
  (void)w.Write(AsBytes(text));
}

void RespSuccess(http::ResponseWriter& w) {
  models::SDKNormalResponse r;
  RespJson(200, r, w);
}

void RespError(int64_t code, std::string_view scope, std::string_view text,
               http::ResponseWriter& w) {
  models::SDKNormalResponse r;
  r.error = std::string(text);
  r.scope = std::string(scope);
  r.success = code;
  RespJson(200, r, w);
}

}  // namespace larimo::fileserve
