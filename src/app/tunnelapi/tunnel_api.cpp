/*
 * Implements the service's HTTP API for one base URL in two ways. Log-ins, device binding and
 * object requests build a JSON body, go through jsonApiRequest with the channel header and decode
 * the answer into a record. The forwarding methods copy a browser's request, point it at the
 * service, add the headers and stream the answer back, through the HTTP cache when Forward gets
 * one. The members are fixed at construction except the last decoded session answer, which is
 * swapped atomically, so tasks can share one client without a lock.
 */
#include "app/tunnelapi/tunnel_api.h"

#include <atomic>

#include "app/tunnelapi/http_client.h"
#include "lib/http/relay.h"
#include "lib/json/reader.h"
#include "message/user_records.h"

namespace larimo::app {
namespace {

// Parses the whole text before touching `out`, so malformed JSON leaves the record as it was; an
// error from ReadJSON may come after some members were set.
template <typename R>
Status DecodeInto(std::string_view text, R* out) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  return out->ReadJSON(*v);
}

// The short answer form with no result: `success` is 0 when the service did what was asked, and
// otherwise `error` holds its reason.
struct SdkNormal {
  std::string error;
  int64_t success = 0;
  Status ReadJSON(const json::Value& v) {
    auto o = json::ObjectReader::From(v);
    if (!o) return o.error();
    if (auto st = o->Text("error", &error); !st) return st;
    return o->Int64("success", &success);
  }
};

class appTunnelApi final : public api::TunnelApi {
 public:
  // `parsed` is the request made from the same base URL; its scheme and host are kept so that
  // forwarded requests need no parsing of their own.
  appTunnelApi(std::string baseUrl, http::Request parsed, std::shared_ptr<http::CurlClient> client,
               message::ProductChannel channel, HttpCacheGetter cacher)
      : baseUrl_(std::move(baseUrl)),
        scheme_(parsed.scheme),
        host_(parsed.host),
        httpClient_(std::move(client)),
        channel_(std::move(channel)),
        cacher_(std::move(cacher)) {}

  std::string BaseUrl() override { return baseUrl_; }

  // Fails at two levels: the exchange itself, or a 200 answer whose `success` is not 0, in which
  // case the service's text becomes the error.
  Status DeviceBind(std::string_view uuid, std::string_view sessionId,
                    std::string_view serial) override {
    std::string body = JsonBody({{"deviceSerial", std::string(serial)}});
    SdkNormal answer;
    if (auto st = Request("POST", "/api/device/bind", uuid, sessionId, &body, &answer); !st) {
      return st;
    }
    if (answer.success != 0) return NewError(answer.error);
    return Ok();
  }

  // Forwards without SESSIONID or UUID of its own; headers the caller's request already has are
  // passed on as they are.
  void Forward(http::ResponseWriter& w, http::Request& r) override {
    http::Request out = Readdress(r);
    SetChannel(out);
    std::string key;
    int policy = api::kCacheNone;
    // A prefix match, so "/api/banner/home/media/2" is also cached, under the same key as the path
    // itself. Other paths go to the cache with policy none and an empty key.
    if (r.path.rfind(kBannerPath, 0) == 0) {
      policy = api::kCacheGetLengthJson;
      key = kBannerCacheKey;
    }
    // The opener holds its own reference to the HTTP client, so it stays usable even if it
    // outlives this call or this object.
    auto client = httpClient_;
    api::RequestOpener opener = [client](const http::Request& q) { return client->Do(q); };
    // The empty token asks for the service-wide cache rather than a user's. Both a missing getter
    // and a null result lead to the plain pass-through below.
    std::shared_ptr<api::HttpCache> cache = cacher_ ? cacher_("") : nullptr;
    if (cache) {
      (void)cache->Do(policy, key, opener, w, out);
      return;
    }
    // Without the device's cache the answer is passed through as it comes; a failure to
    // reach the service writes nothing.
    auto resp = opener(out);
    if (!resp) return;
    PassThrough(w, *resp, nullptr);
  }

  void ForwardWithSession(std::string_view uuid, std::string_view sessionId,
                          http::ResponseWriter& w, http::Request& r) override {
    ForwardWithSessionBody(uuid, sessionId, nullptr, w, r, nullptr);
  }

  // A given `body` replaces the browser's; null keeps it. With `goAhead`, the head of the answer
  // is sent at once and the body waits for the signal, so the caller must set it or this call does
  // not return.
  void ForwardWithSessionBody(std::string_view uuid, std::string_view sessionId, http::BodyPtr body,
                              http::ResponseWriter& w, http::Request& r,
                              std::shared_ptr<Signal> goAhead) override {
    http::Request out = Readdress(r);
    SetChannel(out);
    // Empty values are skipped rather than set, so a header of that name in the browser's request
    // would then pass through unchanged.
    if (!sessionId.empty()) out.header.Set("SESSIONID", std::string(sessionId));
    if (!uuid.empty()) out.header.Set("UUID", std::string(uuid));
    if (body) {
      out.body = std::move(body);
      // The copied length belongs to the body just replaced; kept, it would announce the wrong
      // number of bytes. -1 marks the length as unknown.
      out.contentLength = -1;
    }
    auto resp = httpClient_->Do(out);
    // Nothing has been written to `w` yet, so the failure can still be given its own status,
    // unlike in Forward, which writes nothing.
    if (!resp) {
      http::WriteError(w, resp.error().message(), 503);
      return;
    }
    PassThrough(w, *resp, goAhead.get());
  }

  Result<models::DeviceSharedUsersResponse> ListInvitations(std::string_view, std::string_view,
                                                            std::string_view) override {
    return NewError("TODO");
  }

  // A refused log-in is not an error here: the record comes back with a Success other than 0, and
  // callers must check it before using Result.
  Result<api::PhoneLoginPtr> PhoneLogin(std::string_view deviceId, std::string_view phone,
                                        std::string_view password) override {
    return Login("/api/user/login", "", "",
                 {{"deviceId", std::string(deviceId)},
                  {"password", std::string(password)},
                  {"phone", std::string(phone)}});
  }

  Result<api::PhoneLoginPtr> PhoneRegistAndLogin(std::string_view deviceId, std::string_view phone,
                                                 std::string_view password, std::string_view code,
                                                 std::string_view codeNonce) override {
    return Login("/api/user/registAndLogin", "", "",
                 CodeBody(deviceId, phone, password, code, codeNonce));
  }

  Result<api::PhoneLoginPtr> PhoneResetAndLogin(std::string_view deviceId, std::string_view phone,
                                                std::string_view password, std::string_view code,
                                                std::string_view codeNonce) override {
    return Login("/api/user/resetAndLogin", "", "",
                 CodeBody(deviceId, phone, password, code, codeNonce));
  }

  // For callers with their own JSON and their own decoding: `decode` sees the text of a 200
  // answer, and its error becomes the result. `route` is appended to the base URL as it stands, so
  // it must begin with a slash.
  Status RequestObject(std::string_view method, std::string_view route, std::string_view uuid,
                       std::string_view sessionId, std::string_view body,
                       const std::function<Status(std::string_view json)>& decode) override {
    std::string b(body);
    return jsonApiRequest(*httpClient_, method, baseUrl_ + std::string(route), uuid, sessionId, &b,
                          decode, &channel_);
  }

  // Every request of a browser session asks this, and the service mostly answers with the
  // same text as the time before: that text is decoded once, and a copy of the record
  // stands for each later decoding of the same bytes.
  Result<api::PhoneLoginPtr> SessionLogin(std::string_view deviceId, std::string_view uuid,
                                          std::string_view sessionId) override {
    // The session goes out twice, as the SESSIONID header and in the body; the uuid goes in the
    // body alone, which is why an empty one is passed for the header.
    std::string body = JsonBody({{"deviceId", std::string(deviceId)},
                                 {"sessionId", std::string(sessionId)},
                                 {"uuid", std::string(uuid)}});
    auto answer = std::make_shared<message::UserPhoneLoginResponse>();
    Status st = jsonApiRequest(
        *httpClient_, "POST", baseUrl_ + "/api/user/loginSession", "", sessionId, &body,
        [this, &answer](std::string_view text) -> Status {
          // Loaded once into a local reference, so a store by another task cannot free or change
          // the record while it is compared and copied here.
          std::shared_ptr<const DecodedAnswer> last = lastSessionAnswer_.load();
          // Compares the complete text, so any change in the answer, such as another session or a
          // renamed device, leads to a new decoding.
          if (last && last->text == text) {
            *answer = last->answer;
            return Ok();
          }
          // Returns before the store on failure, so a text that could not be decoded does not
          // displace the last good one.
          LARIMO_RETURN_IF_ERROR(DecodeInto(text, answer.get()));
          // Builds a new object and swaps it in instead of changing the old one, which other tasks
          // may still be reading. If two tasks decode at once, the later store stays; both results
          // are right for their own text.
          lastSessionAnswer_.store(
              std::make_shared<const DecodedAnswer>(DecodedAnswer{std::string(text), *answer}));
          return Ok();
        },
        &channel_);
    if (!st) return st.error();
    return answer;
  }

  // Sorts the answer by Success: 0 gives the log-in record, -999 gives the service's text in
  // `pending` with no record, and any other value is an error with that text.
  Result<ThirdPartReply> ThirdPartLogin(std::string_view deviceId, std::string_view code,
                                        bool wechat) override {
    // The code travels as "wechatCode" on both routes; `wechat` changes the route alone.
    auto answer = Login(wechat ? "/api/user/wechatLogin" : "/api/user/appleLogin", "", "",
                        {{"deviceId", std::string(deviceId)}, {"wechatCode", std::string(code)}});
    if (!answer) return answer.error();
    ThirdPartReply reply;
    if ((*answer)->Success == 0) {
      reply.response = *answer;
    } else if ((*answer)->Success == -999) {
      reply.pending = (*answer)->Error;
    } else {
      return NewError((*answer)->Error);
    }
    return reply;
  }

  Result<api::PhoneLoginPtr> ThirdPartRegist(std::string_view deviceId, std::string_view phone,
                                             std::string_view smsCode, std::string_view smsNonce,
                                             std::string_view code, std::string_view state,
                                             bool wechat) override {
    return Login(wechat ? "/api/user/wechatRegist" : "/api/user/appleRegist", "", "",
                 {{"deviceId", std::string(deviceId)},
                  {"phone", std::string(phone)},
                  {"smsCode", std::string(smsCode)},
                  {"smsNonce", std::string(smsNonce)},
                  {"wechatCode", std::string(code)},
                  {"wechatState", std::string(state)}});
  }

 private:
  // The members shared by registration and password reset, which differ in their route only.
  static std::map<std::string, std::string> CodeBody(std::string_view deviceId,
                                                     std::string_view phone,
                                                     std::string_view password,
                                                     std::string_view code,
                                                     std::string_view codeNonce) {
    return {{"code", std::string(code)},
            {"codeNonce", std::string(codeNonce)},
            {"deviceId", std::string(deviceId)},
            {"password", std::string(password)},
            {"phone", std::string(phone)}};
  }

  // Ties jsonApiRequest to a record type: the body of a 200 answer is decoded into `answer`, which
  // must stay alive until the call returns.
  template <typename R>
  Status Request(std::string_view method, std::string_view route, std::string_view uuid,
                 std::string_view sessionId, const std::string* body, R* answer) {
    return jsonApiRequest(
        *httpClient_, method, baseUrl_ + std::string(route), uuid, sessionId, body,
        [answer](std::string_view text) { return DecodeInto(text, answer); }, &channel_);
  }

  // Creates a fresh record for each call, so the caller owns what it gets and may change it. An
  // error means that the exchange or the decoding failed, not that the service refused.
  Result<api::PhoneLoginPtr> Login(std::string_view route, std::string_view uuid,
                                   std::string_view sessionId,
                                   const std::map<std::string, std::string>& members) {
    std::string body = JsonBody(members);
    auto answer = std::make_shared<message::UserPhoneLoginResponse>();
    if (auto st = Request("POST", route, uuid, sessionId, &body, answer.get()); !st) {
      return st.error();
    }
    return answer;
  }

  // Path, method and headers stay as they came; only the destination changes. The headers belong
  // to the copy, while the body is shared, so it can be read once between the two.
  http::Request Readdress(const http::Request& r) const {
    http::Request out = r;  // shares the body and the context
    out.scheme = scheme_;
    out.host = host_;
    return out;
  }

  // An empty encoding sets no header, the same rule that jsonApiRequest follows.
  void SetChannel(http::Request& r) const {
    std::string ch = message::EncodeProductChannel(channel_);
    if (!ch.empty()) r.header.Set("CHANNEL", std::move(ch));
  }

  // Relays head first, then body. The closer holds its own reference to the body and closes it
  // however the copying ends, for example when the browser goes away halfway.
  static void PassThrough(http::ResponseWriter& w, http::Response& resp, Signal* goAhead) {
    struct Closer {
      http::BodyPtr b;
      ~Closer() { (void)b->Close(); }
    } closer{resp.body};
    http::RelayHead(w, resp);
    // Without the flush the head could sit in the writer's buffer during the wait, and the browser
    // would not see the answer begin until the signal came.
    if (goAhead != nullptr) {
      (void)w.Flush();
      goAhead->Wait();
    }
    (void)Copy(w, *resp.body);
  }

  // Text and record are kept together so that one atomic pointer covers both and a reader cannot
  // pair a text with another answer's record.
  struct DecodedAnswer {
    std::string text;
    message::UserPhoneLoginResponse answer;
  };

  const std::string baseUrl_;
  const std::string scheme_;
  const std::string host_;
  const std::shared_ptr<http::CurlClient> httpClient_;
  const message::ProductChannel channel_;
  const HttpCacheGetter cacher_;
  // Null until the first successful decoding. One entry for the whole client, so sessions that
  // alternate replace each other's and are decoded again each time.
  std::atomic<std::shared_ptr<const DecodedAnswer>> lastSessionAnswer_;
};

}  // namespace

// Checks the address without connecting, so a client for an unreachable service is still made and
// its requests fail later.
Result<std::shared_ptr<api::TunnelApi>> newTunnelApi(std::string baseUrl,
                                                     std::shared_ptr<http::CurlClient> client,
                                                     message::ProductChannel channel,
                                                     HttpCacheGetter cacher) {
  auto parsed = http::NewRequest("GET", baseUrl);
  if (!parsed) return parsed.error();
  // A bare path such as "/api" parses but has neither scheme nor host, and forwarded requests
  // would have no destination.
  if (parsed->scheme.empty() || parsed->host.empty()) {
    return Errorf("service address without scheme or host: {}", baseUrl);
  }
  std::shared_ptr<api::TunnelApi> t = std::make_shared<appTunnelApi>(
      std::move(baseUrl), *parsed, std::move(client), std::move(channel), std::move(cacher));
  return t;
}

}  // namespace larimo::app
