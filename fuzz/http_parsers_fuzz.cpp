// Texts our HTTP code reads from peers: Range and conditional headers (through content
// serving), query strings, cookies, media types, dates and paths, multipart bodies and the
// answers a client reads. None may crash; a served range must stay inside the content.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/client.h"
#include "lib/http/content.h"
#include "lib/http/multipart.h"
#include "lib/http/recorder.h"

using namespace larimo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const int64_t kSize = 1000;

  if (auto ranges = http::ParseRange(text, kSize); ranges.ok()) {
    for (const auto& r : *ranges) {
      if (r.start < 0 || r.length <= 0 || r.start + r.length > kSize) std::abort();
    }
  }
  (void)http::ParseQuery(text);
  (void)http::ParseCookieHeader(text);
  (void)http::ParseMediaType(text);
  (void)http::ParseHTTPDate(text);
  if (http::CleanPath(text).front() != '/') std::abort();
  (void)http::PathUnescape(text);

  // Split the input into header values for content serving.
  size_t cut = text.find('\n');
  std::string_view a = text.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  auto req = http::NewRequest("GET", "/f.bin");
  if (req.ok()) {
    req->header.Set("Range", std::string(a));
    req->header.Set("If-None-Match", std::string(b));
    req->header.Set("If-Range", std::string(b));
    http::ResponseRecorder w;
    w.Headers().Set("Etag", "\"e\"");
    http::BytesFile f(std::string(kSize, 'x'));
    http::ServeContent(w, *req, "f.bin", FromUnixMillis(1136214245000), f);
    if (w.code == 206 && w.body.size() > 2 * kSize + 4096) std::abort();
  }

  http::MultipartReader mr(std::make_shared<BytesReader>(b), std::string(a.substr(0, 70)));
  uint8_t buf[512];
  for (int i = 0; i < 100; ++i) {
    auto p = mr.NextPart();
    if (!p) break;
    while ((*p)->Read(MutableBytes(buf, sizeof(buf))).ok()) {
    }
  }

  auto resp = http::ReadResponse(std::make_shared<BytesReader>(text), "GET");
  if (resp.ok()) {
    while (resp->body->Read(MutableBytes(buf, sizeof(buf))).ok()) {
    }
  }
  return 0;
}
