// The caching pass-through of HTTP answers: a request goes on to its origin through an
// opener the caller gives, the answer goes to the browser, and chosen answers are kept in
// a disk cache so that they can be served again when the origin cannot be reached, or
// after a cheap check that the origin's copy has not changed.
//
// Policies (api::kCache*), chosen by the caller per request with a key:
//   0 none              pass through, store nothing;
//   1 cache on failure  store every answer with a body; replay the stored copy as JSON
//                       (status 200) only when the origin fails;
//   2 check by hash     serve the stored copy after a HEAD carrying its fast hash in
//                       If-None-Match confirms it (304, or an Etag equal to the hash);
//   3 check by length   serve the stored copy after a GET whose Content-Length equals the
//                       copy's size confirms it (the check's body is closed unread);
//   4 as 3, JSON        the copy goes out as "application/json" with status 200.
// Under 2 to 4 only answers declaring a length in (0, kMaxStoredAnswer) are stored, in the
// same pass that writes them to the browser. Under 1 the whole answer is written into the
// cache before anything goes to the browser, so that a failure while storing can still be
// answered from the older copy without a second head, and then copied out from the entry.
// A stored copy whose origin answers a check with 404 is deleted.
//
// Do keeps no state between calls and is safe from any number of tasks; the cache's
// entries come into place whole, so two requests for one key may both store and the later
// commit wins.
#pragma once

#include <cstdint>
#include <memory>

#include "api/files.h"
#include "base/error.h"
#include "base/net/conn.h"

namespace larimo::httpcache {

// Answers of at least this many bytes are passed through without being stored.
inline constexpr int64_t kMaxStoredAnswer = 104857600;  // bytes (100 MiB)

extern const Error& ErrNotSupportCachePolicy;  // "Not support cache policy"

// An answer body read from a stream to another device: reading reads `body`; Close closes
// `conn` first, then `body`, and returns the connection's result.
http::BodyPtr NewStreamBody(http::BodyPtr body, net::ConnPtr conn);

// Gives `target` a header set of its own with every header of `source` and its values.
void cloneHeader(http::Request& target, const http::Request& source);

class httpCache final : public api::HttpCache {
 public:
  explicit httpCache(std::shared_ptr<api::Cache> cache) : cache_(std::move(cache)) {}

  // Answers `r` on `w` through the origin `opener` reaches, under `policy` and `key`. An
  // error means nothing was written to `w`; the caller answers it. Every answer body the
  // opener returns is closed before Do returns.
  Status Do(int policy, std::string_view key, const api::RequestOpener& opener,
            http::ResponseWriter& w, http::Request& r) override;

 private:
  Status doOnFailure(std::string_view key, const api::RequestOpener& opener,
                     http::ResponseWriter& w, http::Request& r);
  Status doChecked(int policy, std::string_view key, const api::RequestOpener& opener,
                   http::ResponseWriter& w, http::Request& r);
  // Writes `resp` through to `w`, storing it under `key` when its length allows.
  void storeThrough(std::string_view key, http::ResponseWriter& w, http::Response& resp);
  // The stored copy under `key` as JSON with status 200; `why` when there is none.
  Status replayJson(std::string_view key, http::ResponseWriter& w, Error why);

  std::shared_ptr<api::Cache> cache_;
};

std::shared_ptr<api::HttpCache> NewHttpCache(std::shared_ptr<api::Cache> cache);

}  // namespace larimo::httpcache
