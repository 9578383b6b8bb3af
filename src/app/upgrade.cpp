// AppBase's self-update: TryUpgrade, CheckVersion and doUpdate.
#include "app/upgrade.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>

#include "app/app_log.h"
#include "app/appbase.h"
#include "base/random.h"
#include "base/select.h"
#include "lib/http/curl_client.h"
#include "lib/json/reader.h"
#include "lib/logger/logger.h"
#include "platform/update_apply.h"

namespace larimo::app {

// Allocated once and never freed, so both references stay valid even while static objects are
// destroyed at exit.
const Error& ErrIgnoreUpgrade = *new Error(NewError("ignore upgrade"));
const Error& ErrNoNeedUpdate = *new Error(NewError("no need update"));

namespace {

const Error& ErrBadVersion = *new Error(NewError("invalid version"));

// True only when the whole of `s` is one decimal number: empty text, a sign, a space, trailing
// characters or a value above 64 bits all fail.
bool ParseNumber(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return NewError("odd length hex string");
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    auto [p, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, out[i], 16);
    // The pointer check catches a half-valid pair: for "1g" from_chars stops after the "1" without
    // an error.
    if (ec != std::errc() || p != s.data() + 2 * i + 2) {
      return Errorf("invalid byte in hex string at {}", 2 * i);
    }
  }
  return out;
}

// The default client of update fetches: the system's roots, no overall time limit, but a
// bounded connect and a minimum rate.
http::CurlClient& UpdateClient() {
  static http::CurlClient client([] {
    http::CurlOptions o;
    o.http2 = false;
    o.timeout = Duration::zero();
    o.connectTimeout = kUpgradeConnectTimeout;
    o.lowSpeedBytes = kUpgradeMinRate;
    o.lowSpeedTime = kUpgradeStallTime;
    return o;
  }());
  return client;
}

// GET `url`; anything but status 200 is an error (an error page is never taken for a
// manifest or a program).
Result<http::Response> Fetch(const std::string& url) {
  if (!UpdateUrlAllowed(url)) return Errorf("update location refused: {}", url);
  LARIMO_ASSIGN_OR_RETURN(http::Request req, http::NewRequest("GET", url));
  LARIMO_ASSIGN_OR_RETURN(http::Response resp, UpdateClient().Do(req));
  if (resp.status != 200) {
    (void)resp.body->Close();
    return Errorf("GET {}: status {}", url, resp.status);
  }
  return resp;
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  Version v;
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  // The build part is cut first, so a dash inside it is not taken for a pre-release: "1.2-rc1+b-7"
  // gives build "b-7", pre "rc1" and the numbers 1 and 2.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    s = s.substr(0, plus);
    if (v.build.empty()) return Errorf("{}: {}", ErrBadVersion.message(), text);
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
    if (v.pre.empty()) return Errorf("{}: {}", ErrBadVersion.message(), text);
  }
  while (true) {
    size_t dot = s.find('.');
    uint64_t n = 0;
    // Without a dot the whole rest is taken. An empty segment fails here, so "1..2", "1." and ""
    // are refused.
    if (!ParseNumber(s.substr(0, dot), &n)) return Errorf("{}: {}", ErrBadVersion.message(), text);
    v.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return v;
}

int CompareVersions(const Version& a, const Version& b) {
  size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  return a.pre.compare(b.pre) < 0 ? -1 : a.pre == b.pre ? 0 : 1;
}

bool UpdateUrlAllowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // Tested before the port is cut off, since the address itself contains colons; after the bracket
  // only the end or a port may follow.
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  in_addr a{};
  return inet_pton(AF_INET, std::string(host).c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

Status AppBase::TryUpgrade() {
  Clock& clock = opts_.upgrade.clock ? *opts_.upgrade.clock : SystemClock();
  {
    // The lock covers the throttle only, so it is not held through a download. The time is noted
    // before the attempt, so a failed one also uses up the interval.
    std::lock_guard<std::mutex> l(upgradeMu_);
    MonoTime now = clock.Now();
    if (upgradeTried_ && now - checkUpgradeTime_ < kUpgradeInterval) return ErrIgnoreUpgrade;
    upgradeTried_ = true;
    checkUpgradeTime_ = now;
  }
  // The outcome goes to the log only; the caller gets the same answer as from a throttled call.
  Status st = doUpdate();
  AppLog().Debugln("check upgrade err=", st ? Error() : st.error());
  return ErrIgnoreUpgrade;
}

Result<AppBase::NewVersion> AppBase::CheckVersion() {
  if (upgradeUrl_.empty()) return ErrNoNeedUpdate;
  LARIMO_ASSIGN_OR_RETURN(http::Response resp, Fetch(upgradeUrl_ + ".386.json"));
  auto text = ReadAll(*resp.body, kMaxManifestBytes);
  (void)resp.body->Close();
  if (!text) return text.error();
  LARIMO_ASSIGN_OR_RETURN(json::Value doc, json::Parse(*text));
  if (doc.kind != json::Value::kObject) return NewError("json: manifest is not an object");
  std::optional<std::string> version, hashText;
  for (const json::Member& m : doc.members) {
    // One non-string member refuses the whole manifest, even a member that is not used here.
    if (m.second.kind != json::Value::kString) {
      return Errorf("json: manifest member {} is not a string", m.first);
    }
    if (m.first == "version") version = m.second.s;
    if (m.first == "hash") hashText = m.second.s;
  }
  std::optional<std::vector<uint8_t>> hash;
  if (hashText) {
    if (auto h = DecodeHex(*hashText)) {
      hash = std::move(*h);
    } else {
      logger::Default().Infoln("decode hash failed, err=", h.error());
    }
  }
  // 32 bytes is the length of a SHA-256 digest. A missing version or an absent, undecodable or
  // wrongly sized hash counts as no offer, not as a failure.
  if (!version || !hash || hash->size() != 32) return ErrNoNeedUpdate;
  LARIMO_ASSIGN_OR_RETURN(Version offered, ParseVersion(*version));
  LARIMO_ASSIGN_OR_RETURN(Version running, ParseVersion(kVersion));
  // An equal or older offer is turned down, so an update only moves forward.
  if (CompareVersions(offered, running) <= 0) return ErrNoNeedUpdate;
  return NewVersion{*version, std::move(*hash)};
}

Status AppBase::doUpdate() {
  LARIMO_ASSIGN_OR_RETURN(NewVersion nv, CheckVersion());
  LARIMO_ASSIGN_OR_RETURN(http::Response resp, Fetch(upgradeUrl_ + ".386"));
  Status applied = platform::ApplyUpdate(*resp.body, nv.hash, exePath_);
  (void)resp.body->Close();
  if (!applied) return applied;
  AppLog().Infoln("updated to", nv.version, "restarting soon");

  const UpgradeOptions& o = opts_.upgrade;
  Duration wait = o.waitBase;
  // With the defaults the wait is 8 to 187 seconds; a spread of 0 skips the random part.
  if (o.waitSpreadS > 0) wait += std::chrono::seconds(RandIntn(o.waitSpreadS));
  // Quitting during the wait ends it at once; the new program is in place for the next start.
  Select().On(*dieCh_, [] {}).After(wait, [] {}).Run();
  // If the application was closed meanwhile, no restart is marked. Otherwise the mark comes before
  // Close, so it is set by the time the closing is seen.
  if (!IsClosed()) {
    markRestart();
    (void)Close();
  }
  return Ok();
}

}  // namespace larimo::app
