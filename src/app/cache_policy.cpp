/*
 * Chooses how a forwarded request travels and how its answer may be cached, mainly by matching
 * path prefixes. The cache plan starts as "send as is, keep nothing" and gains a policy and key
 * only when a rule matches. Planning a list request consumes its body, so the caller must send the
 * plan's request and not the one passed in. The functions keep no state between calls apart from
 * one parsed version constant.
 */
#include "app/cache_policy.h"

#include <array>
#include <vector>

#include "api/files.h"
#include "app/upgrade.h"
#include "base/random.h"
#include "models/file_records.h"
#include "models/record.h"
#include "utils/timetext.h"
#include "utils/token.h"

namespace larimo::app {
namespace {

// Matched as prefixes, so "/api/recent" also covers "/api/recent/actionGroup/list".
constexpr std::array<std::string_view, 7> kImmediatePaths = {"/api/file/basic/list",
                                                             "/api/file/basic/remove",
                                                             "/api/file/basic/timeline",
                                                             "/api/file/image/timeline",
                                                             "/api/recent",
                                                             "/api/star",
                                                             "/api/file/basic/createFolder"};

// GET path prefixes whose answers are kept; no prefix is a prefix of another.
struct PathPolicy {
  std::string_view prefix;
  int policy;  // kHashOrLength: by the far device's version
};
constexpr int kHashOrLength = -1;
constexpr std::array<PathPolicy, 5> kCachePathPolicies = {{
    {"/api/recent/actionGroup/list", api::kCacheOnFailure},
    {"/api/star/action/list", api::kCacheOnFailure},
    {"/api/device/sharedUsers/list/", api::kCacheOnFailure},
    {"/fileserve/", kHashOrLength},
    {"/imageonline/", kHashOrLength},
}};

// Parsed once, on first use. The result is dereferenced unchecked, so kMinHashCheckVersion must
// remain a parsable version.
const Version& MinHashCheckVersion() {
  static const Version v = *ParseVersion(kMinHashCheckVersion);
  return v;
}

// An unreadable version counts as 0.0.1, which is below 0.2.38, so such a device gets the length
// policy; 0.2.38 itself passes.
bool HashCheckSupported(const message::UserDevice& far) {
  auto v = ParseVersion(far.SdkVersion);
  if (!v.ok()) v = ParseVersion("0.0.1");
  return CompareVersions(*v, MinHashCheckVersion()) >= 0;
}

// Parts of a cache key taken from a request body must not name another folder.
bool SafeKeyPart(std::string_view s) {
  return s.find('/') == std::string_view::npos && s.find('\\') == std::string_view::npos &&
         s.find("..") == std::string_view::npos;
}

// Gives at most `n` pieces, the last keeping any further separators: "/dev1/photos/a/b" with n = 4
// yields "", "dev1", "photos" and "a/b". The pieces are views into `s`, which must outlive them.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  out.push_back(s);
  return out;
}

}  // namespace

uint32_t accessTypeFromRequest(const http::Request& r) {
  for (std::string_view p : kImmediatePaths) {
    if (r.path.starts_with(p)) return kAccessImmediate;
  }
  if (r.path.starts_with("/api/task/cancel/")) return kAccessLanOrRelay;
  return kAccessAll;
}

http::Request cloneRequest(const http::Request& r, std::string body) {
  http::Request out = r;
  out.header.Del("Content-Length");
  out.header.Del("Transfer-Encoding");
  // The size has to be read before the body is moved away below.
  out.header.Set("Content-Length", std::to_string(body.size()));
  out.contentLength = static_cast<int64_t>(body.size());
  out.body = http::NewStringBody(std::move(body));
  return out;
}

Result<std::string> readForwardBody(const http::Request& r) {
  auto body = ReadAll(*r.body, kMaxForwardBody);
  if (!body.ok()) return Wrap(body.error(), "param invalid");
  return body;
}

Result<CachePlan> cachePolicyFromRequest(const message::UserDevice& far, const http::Request& r) {
  CachePlan plan{r, api::kCacheNone, ""};
  if (r.method == "POST" && r.path.starts_with("/api/file/basic/list")) {
    LARIMO_ASSIGN_OR_RETURN(std::string body, readForwardBody(r));
    auto rec = models::ReadRecord<models::FileBasicListRequest>(body);
    // Rebuilt even when decoding failed, because reading has already used up the original body.
    plan.request = cloneRequest(r, std::move(body));
    if (!rec.ok()) return plan;
    auto pieces = SplitN(rec->Path, '/', 4);
    // "/dev1/photos" and "/dev1/photos/" count as root listings; "/dev1/photos/a" leaves a
    // non-empty fourth piece and is not cached.
    bool rootListing = pieces.size() >= 3 && pieces[0].empty() && !pieces[2].empty() &&
                       (pieces.size() == 3 || pieces[3].empty());
    if (!rootListing) return plan;
    if (!SafeKeyPart(pieces[2]) || !SafeKeyPart(rec->Filter) || !SafeKeyPart(rec->Order)) {
      return plan;
    }
    plan.policy = api::kCacheOnFailure;
    // For device "dev1", root "photos", filter "all" and order "name" the key is
    // "dev1/photos_list_all_name".
    plan.key =
        far.DeviceId + "/" + std::string(pieces[2]) + "_list_" + rec->Filter + "_" + rec->Order;
    return plan;
  }
  // The key carries no range, so a partial answer would be stored as if it were the whole one.
  if (r.method != "GET" || r.header.Has("Range")) return plan;
  for (const PathPolicy& p : kCachePathPolicies) {
    if (!r.path.starts_with(p.prefix)) continue;
    plan.policy = p.policy;
    if (p.policy == kHashOrLength) {
      plan.policy = HashCheckSupported(far) ? api::kCacheHeadEtag : api::kCacheGetLength;
    }
    plan.key = far.DeviceId + r.path;
    break;
  }
  return plan;
}

std::string genDeviceToken(std::string_view deviceHash, std::string_view userToken,
                           std::string_view uid) {
  // The random nonce and the current tick make tokens differ between calls with the same
  // arguments.
  std::string nonce = utils::RandStringRunes(8 + RandIntn(8));
  return utils::HashSession(nonce, utils::TimeTick(), deviceHash, userToken, uid);
}

}  // namespace larimo::app
