/*
 * Holds the request value that handlers read and clients send, and the bodies it can carry.
 * NewRequest splits a URL into host, decoded path, escaped path and query, and RequestURI joins
 * the last two again for the wire. Query and cookie lookups parse the stored strings on each call,
 * so they follow later changes to those fields.
 */
#include "lib/http/request.h"

#include <algorithm>
#include <cstring>

namespace larimo::http {
namespace {

class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(MutableBytes buf) override {
    // The end is checked before the empty buffer: an exhausted body gives ErrEOF whatever the
    // buffer, while one with bytes left gives 0 for an empty buffer. Five bytes read through a
    // 3-byte buffer come as 3, 2, then ErrEOF.
    if (pos_ >= data_.size()) return ErrEOF;
    if (buf.empty()) return size_t{0};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class ReaderBody final : public Body {
 public:
  explicit ReaderBody(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  Result<size_t> Read(MutableBytes buf) override { return r_->Read(buf); }

 private:
  std::shared_ptr<Reader> r_;
};

}  // namespace

BodyPtr NoBody() { return std::make_shared<StringBody>(std::string()); }
BodyPtr NewStringBody(std::string data) { return std::make_shared<StringBody>(std::move(data)); }
BodyPtr NewReaderBody(std::shared_ptr<Reader> reader) {
  return std::make_shared<ReaderBody>(std::move(reader));
}

// The reference points at this request's ctx or at a static, so it must not be used after the
// request is gone.
const ContextPtr& Request::Context() const {
  static const ContextPtr background = larimo::Context::Background();
  return ctx ? ctx : background;
}

Request Request::WithContext(ContextPtr c) const {
  Request copy = *this;
  copy.ctx = std::move(c);
  return copy;
}

std::string Request::RequestURI() const {
  // A non-empty rawPath wins, so changing only `path` does not change what is sent.
  std::string uri = rawPath.empty() ? PathEscape(path) : rawPath;
  if (uri.empty()) uri = "/";
  if (!rawQuery.empty()) uri += "?" + rawQuery;
  return uri;
}

Values Request::Query() const { return ParseQuery(rawQuery); }

std::string Request::QueryFirst(std::string_view key, bool* present) const {
  Values v = Query();
  auto it = v.find(std::string(key));
  if (present) *present = it != v.end();
  if (it == v.end() || it->second.empty()) return "";
  return it->second.front();
}

std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (const auto& line : header.Values("Cookie")) {
    for (auto& c : ParseCookieHeader(line)) {
      if (c.name == name) return c.value;
    }
  }
  return std::nullopt;
}

std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> out;
  for (const auto& line : header.Values("Cookie")) {
    auto more = ParseCookieHeader(line);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

Result<Request> NewRequest(std::string_view method, std::string_view url, BodyPtr body) {
  Request r;
  r.method = std::string(method);
  std::string_view rest = url;
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    r.scheme = rest.starts_with("https") ? "https" : "http";
    rest.remove_prefix(rest.find("://") + 3);
    size_t slash = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (r.host.empty()) return Errorf("http: no host in request URL \"{}\"", url);
  }
  size_t q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(rest.substr(q + 1));
  if (p.empty()) p = "/";
  if (p.front() != '/') return Errorf("http: invalid request URL \"{}\"", url);
  LARIMO_ASSIGN_OR_RETURN(r.path, PathUnescape(p));
  // Printable ASCII without spaces keeps the caller's own escapes; anything else is escaped anew
  // from the decoded path, so that a raw space or control byte does not reach the request line.
  bool clean =
      std::all_of(p.begin(), p.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
  r.rawPath = clean ? std::string(p) : PathEscape(r.path);
  if (body) {
    r.body = std::move(body);
    // Even a string body counts as unknown length here; a caller that knows the size sets
    // contentLength afterwards.
    r.contentLength = -1;
  }
  return r;
}

}  // namespace larimo::http
