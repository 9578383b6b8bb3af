// The application's client of the service's HTTP API, and the one request function that
// every JSON exchange with it goes through.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lib/http/curl_client.h"
#include "message/session.h"

namespace larimo::app {

// Limit on one whole exchange with the service: connecting, sending, and reading the
// answer with its body.
inline constexpr Duration kApiTimeout = std::chrono::seconds(10);
// Bytes of a refused answer's body that become the error's text.
inline constexpr size_t kMaxErrorBody = 1024;
// Bytes of a JSON answer read at most (an answer is a few kilobytes).
inline constexpr size_t kMaxJsonAnswer = 8 * 1024 * 1024;

// Makes the service client: HTTP/2 over TLS with `useHttp2` (HTTP/1.1 where the server
// offers only that), HTTP/1.1 otherwise; TLS trusts only the PEM bundle `rootBundle`
// (the system's bundle when empty). `resolve`, when set, maps a host name to the IP to
// dial ("" for the usual look-up). Shared by every task.
std::shared_ptr<http::CurlClient> createHttpClient(
    bool useHttp2, std::string rootBundle,
    std::function<std::string(const std::string&)> resolve = nullptr);

// The body of a request to the service: a JSON object of texts, keys in ascending order.
std::string JsonBody(const std::map<std::string, std::string>& members);

// Sends one request and decodes a 200 answer's body with `decode`. Headers SESSIONID, UUID
// and CHANNEL are set when their values are not empty (`channel` may be null). Any other
// status is an error whose text is the first kMaxErrorBody bytes of the body, or
// "server error:<status>" when the body cannot be read.
Status jsonApiRequest(http::CurlClient& client, std::string_view method, std::string_view url,
                      std::string_view userToken, std::string_view sessionId,
                      const std::string* body,
                      const std::function<Status(std::string_view)>& decode,
                      const message::ProductChannel* channel);

// As above, decoding into a record with ReadJSON.
template <typename R>
Status jsonApiRequestInto(http::CurlClient& client, std::string_view method, std::string_view url,
                          std::string_view userToken, std::string_view sessionId,
                          const std::string* body, R* answer,
                          const message::ProductChannel* channel);

// Asks the service at `serverAddr` for its endpoints: returns (peer address, API base URL).
struct ServerAddrs {
  std::string peerAddr;
  std::string tunnelAddr;
};
Result<ServerAddrs> GetServerUrl(http::CurlClient& client, std::string_view serverAddr,
                                 std::string_view deviceId, message::DeviceType type,
                                 const message::ProductChannel* channel);

}  // namespace larimo::app
