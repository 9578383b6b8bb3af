/*
 * Sends JSON requests to the HTTP API and turns the answers into typed records. GetServerUrl
 * builds a body and calls jsonApiRequestInto, which wraps the record's ReadJSON in a callback for
 * jsonApiRequest, where the request is made and the answer read. A transport failure, a status
 * other than 200, unparsable JSON and a rejected record all come back as an error Status. The
 * client is passed in by the caller, so one made by createHttpClient can serve many requests.
 */
#include "app/tunnelapi/http_client.h"

#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "lib/logger/logger.h"
#include "message/user_records.h"

namespace larimo::app {
namespace {

// The logger is created on first use, which avoids depending on the initialization order of other
// static objects.
const logger::Logger& Log() {
  static const logger::Logger l = logger::Facility("appbase", "Appbase log");
  return l;
}

}  // namespace

// An empty rootBundle leaves caFile at the default of CurlOptions instead of overwriting it with
// an empty path.
std::shared_ptr<http::CurlClient> createHttpClient(
    bool useHttp2, std::string rootBundle, std::function<std::string(const std::string&)> resolve) {
  http::CurlOptions o;
  o.http2 = useHttp2;
  if (!rootBundle.empty()) o.caFile = std::move(rootBundle);
  o.timeout = kApiTimeout;
  o.resolve = std::move(resolve);
  return std::make_shared<http::CurlClient>(std::move(o));
}

// The map is sorted, so members are written in key order and equal maps give equal text.
std::string JsonBody(const std::map<std::string, std::string>& members) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  for (const auto& [k, v] : members) w.Member(k, v);
  w.EndObject();
  return out;
}

Status jsonApiRequest(http::CurlClient& client, std::string_view method, std::string_view url,
                      std::string_view userToken, std::string_view sessionId,
                      const std::string* body,
                      const std::function<Status(std::string_view)>& decode,
                      const message::ProductChannel* channel) {
  auto req =
      http::NewRequest(method, url, http::NewStringBody(body != nullptr ? *body : std::string()));
  if (!req) return req.error();
  // A null body and an empty one look the same on the wire: no content and length 0.
  req->contentLength = body != nullptr ? static_cast<int64_t>(body->size()) : 0;
  // Empty values add no header at all, so a call made before login simply passes empty strings.
  if (!sessionId.empty()) req->header.Set("SESSIONID", std::string(sessionId));
  if (!userToken.empty()) req->header.Set("UUID", std::string(userToken));
  if (channel != nullptr) {
    std::string ch = message::EncodeProductChannel(*channel);
    if (!ch.empty()) req->header.Set("CHANNEL", std::move(ch));
  }
  auto resp = client.Do(*req);
  if (!resp) {
    Log().Debugln("jsonapi got err=", resp.error().message());
    return resp.error();
  }
  // Closes the response body on every return below, including a failed read or a failing decode.
  struct Closer {
    http::BodyPtr b;
    ~Closer() { (void)b->Close(); }
  } closer{resp->body};
  // The body of a refusal becomes the error text, cut to kMaxErrorBody. If it cannot be read, the
  // status stands in, for example "server error:502".
  if (resp->status != 200) {
    auto text = ReadAll(*resp->body, kMaxErrorBody);
    if (!text) return Errorf("server error:{}", resp->status);
    return NewError(text->substr(0, kMaxErrorBody));
  }
  auto text = ReadAll(*resp->body, kMaxJsonAnswer);
  if (!text) return text.error();
  // decode receives a view into text, which is gone after this return, so it must copy whatever it
  // keeps.
  return decode(*text);
}

// The answer must not be null, and it may be partly filled when ReadJSON fails. Because the
// template body is in this source file, each record type used from elsewhere needs an explicit
// instantiation like the two below.
template <typename R>
Status jsonApiRequestInto(http::CurlClient& client, std::string_view method, std::string_view url,
                          std::string_view userToken, std::string_view sessionId,
                          const std::string* body, R* answer,
                          const message::ProductChannel* channel) {
  return jsonApiRequest(
      client, method, url, userToken, sessionId, body,
      [answer](std::string_view text) -> Status {
        auto v = json::Parse(text);
        if (!v) return v.error();
        return answer->ReadJSON(*v);
      },
      channel);
}

template Status jsonApiRequestInto<message::ServerUrl>(http::CurlClient&, std::string_view,
                                                       std::string_view, std::string_view,
                                                       std::string_view, const std::string*,
                                                       message::ServerUrl*,
                                                       const message::ProductChannel*);
template Status jsonApiRequestInto<message::UserPhoneLoginResponse>(
    http::CurlClient&, std::string_view, std::string_view, std::string_view, std::string_view,
    const std::string*, message::UserPhoneLoginResponse*, const message::ProductChannel*);

// For DeviceTypeUser, number 1, the type is sent as the character with code 1, not as the digit
// "1". The two empty strings passed on mean that neither a user token nor a session header is
// sent.
Result<ServerAddrs> GetServerUrl(http::CurlClient& client, std::string_view serverAddr,
                                 std::string_view deviceId, message::DeviceType type,
                                 const message::ProductChannel* channel) {
  // The device type travels as one character whose code is the type's number.
  std::string body = JsonBody({{"deviceId", std::string(deviceId)},
                               {"deviceType", std::string(1, static_cast<char>(type))}});
  message::ServerUrl answer;
  Status st = jsonApiRequestInto(client, "POST", std::string(serverAddr) + "/api/network/servers/",
                                 "", "", &body, &answer, channel);
  // Logged before the status is checked, so that failed calls leave a trace too.
  Log().Debugln("serverAddr=", std::string(serverAddr), "peerAddr=", answer.PeerAddr,
                "tunnelAddr=", answer.TunnelAddr,
                "err=", st ? std::string() : st.error().message());
  if (!st) return st.error();
  return ServerAddrs{answer.PeerAddr, answer.TunnelAddr};
}

}  // namespace larimo::app
