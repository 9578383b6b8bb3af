#include "lib/http/relay.h"

#include <array>
#include <string>

namespace larimo::http {

bool IsHopByHop(std::string_view key) {
  static constexpr std::array<std::string_view, 10> kHop = {"Connection",
                                                            "Proxy-Connection",
                                                            "Keep-Alive",
                                                            "Proxy-Authenticate",
                                                            "Proxy-Authorization",
                                                            "Te",
                                                            "Trailer",
                                                            "Transfer-Encoding",
                                                            "Upgrade",
                                                            "Content-Length"};
  std::string canon = CanonicalHeaderKey(key);
  for (std::string_view h : kHop) {
    if (canon == h) return true;
  }
  return false;
}

void RelayHead(ResponseWriter& w, const Response& resp) {
  for (const auto& [key, values] : resp.header) {
    if (IsHopByHop(key)) continue;
    for (const auto& v : values) w.Headers().Add(key, v);
  }
  if (resp.contentLength > 0) {
    w.Headers().Set("Content-Length", std::to_string(resp.contentLength));
  } else {
    w.Headers().Set("Transfer-Encoding", "chunked");
  }
  w.WriteHeader(resp.status);
}

Status Relay(ResponseWriter& w, Response& resp) {
  RelayHead(w, resp);
  auto copied = Copy(w, *resp.body);
  (void)resp.body->Close();
  if (!copied.ok()) return copied.error();
  return Ok();
}

}  // namespace larimo::http
