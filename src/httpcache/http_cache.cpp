#include "httpcache/http_cache.h"

#include <string>
#include <vector>

#include "lib/http/content.h"
#include "lib/http/relay.h"
#include "lib/logger/logger.h"
#include "utils/fingerprint.h"

namespace larimo::httpcache {

const Error& ErrNotSupportCachePolicy = *new Error(NewError("Not support cache policy"));

namespace {

const logger::Logger& Log() {
  static const logger::Logger kLog = logger::Facility("httpcache", "httpcache logging");
  return kLog;
}

// Large: a relayed answer goes out in as few writes as its reads allow, and each write to a
// local connection costs the kernel's delivery and a wake-up of the reader.
constexpr size_t kCopyBuffer = 256 * 1024;  // bytes

class StreamBody final : public http::Body {
 public:
  StreamBody(http::BodyPtr body, net::ConnPtr conn)
      : body_(std::move(body)), conn_(std::move(conn)) {}
  Result<size_t> Read(MutableBytes buf) override { return body_->Read(buf); }
  Status Close() override {
    Status st = conn_ ? conn_->Close() : Ok();
    (void)body_->Close();
    return st;
  }

 private:
  http::BodyPtr body_;
  net::ConnPtr conn_;
};

// Closes an answer's body on every way out of a scope.
struct BodyCloser {
  http::BodyPtr body;
  ~BodyCloser() {
    if (body) (void)body->Close();
  }
};

// Reads `src` and writes every byte read into `entry` as well; once writing into the
// entry fails it goes on reading alone and remembers the failure.
class TeeReader final : public Reader {
 public:
  TeeReader(Reader& src, api::WritableFile* entry) : src_(src), entry_(entry) {}
  Result<size_t> Read(MutableBytes buf) override {
    auto n = src_.Read(buf);
    if (n.ok() && *n > 0 && entry_ != nullptr && !failed_) {
      if (auto st = entry_->Write(Bytes(buf.data(), *n)); !st) {
        Log().Debugln("storing the answer failed, err=", st.error());
        failed_ = true;
      }
    }
    return n;
  }
  bool failed() const { return failed_; }

 private:
  Reader& src_;
  api::WritableFile* entry_;
  bool failed_ = false;
};

// Copies `src` to `dst` and counts what reached `dst`; the error is the first read or
// write failure other than the end of `src`.
Status CopyCounted(Writer& dst, Reader& src, int64_t* copied) {
  std::vector<uint8_t> buf(kCopyBuffer);
  *copied = 0;
  for (;;) {
    auto n = src.Read(MutableBytes(buf.data(), buf.size()));
    if (!n.ok()) return Is(n.error(), ErrEOF) ? Ok() : Status(n.error());
    if (*n == 0) continue;
    LARIMO_RETURN_IF_ERROR(dst.Write(Bytes(buf.data(), *n)));
    *copied += static_cast<int64_t>(*n);
  }
}

bool Storable(const http::Response& resp) {
  return resp.contentLength > 0 && resp.contentLength < kMaxStoredAnswer;
}

// The last element of a request path, the name the content server guesses a type from.
std::string LastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A stored copy under policies 2 and 3: served by the content server for `r` (ranges and
// conditions), modified at the check answer's Last-Modified when it had a readable one.
void ServeCopy(http::ResponseWriter& w, http::Request& r, api::HttpFile& copy,
               const http::Response* check) {
  std::optional<WallTime> modified;
  if (check != nullptr) modified = http::ParseHTTPDate(check->header.Get("Last-Modified"));
  if (!modified) {
    if (auto info = copy.Stat(); info.ok() && *info) modified = (*info)->ModTime();
  }
  (void)copy.Seek(0, kSeekStart);
  http::ServeContent(w, r, LastElement(r.path), modified.value_or(WallTime{}), copy);
}

void ServeJson(http::ResponseWriter& w, api::HttpFile& copy) {
  int64_t size = utils::GetFileSize(copy);
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  (void)copy.Seek(0, kSeekStart);
  int64_t copied = 0;
  (void)CopyCounted(w, copy, &copied);
}

}  // namespace

http::BodyPtr NewStreamBody(http::BodyPtr body, net::ConnPtr conn) {
  return std::make_shared<StreamBody>(std::move(body), std::move(conn));
}

void cloneHeader(http::Request& target, const http::Request& source) {
  http::Header h;
  for (const auto& [key, values] : source.header) h.SetValues(key, values);
  target.header = std::move(h);
}

std::shared_ptr<api::HttpCache> NewHttpCache(std::shared_ptr<api::Cache> cache) {
  return std::make_shared<httpCache>(std::move(cache));
}

Status httpCache::Do(int policy, std::string_view key, const api::RequestOpener& opener,
                     http::ResponseWriter& w, http::Request& r) {
  switch (policy) {
    case api::kCacheNone: {
      LARIMO_ASSIGN_OR_RETURN(http::Response resp, opener(r));
      (void)http::Relay(w, resp);
      return Ok();
    }
    case api::kCacheOnFailure:
      return doOnFailure(key, opener, w, r);
    case api::kCacheHeadEtag:
    case api::kCacheGetLength:
    case api::kCacheGetLengthJson:
      return doChecked(policy, key, opener, w, r);
    default:
      return ErrNotSupportCachePolicy;
  }
}

Status httpCache::replayJson(std::string_view key, http::ResponseWriter& w, Error why) {
  auto copy = cache_->Get(key);
  if (!copy.ok()) return why;
  ServeJson(w, **copy);
  (void)(*copy)->Close();
  return Ok();
}

// The answer is written whole into a new entry before the browser sees any of it: a
// failure while reading it from the origin, or while storing it, is then answered from
// the older copy (or returned with nothing written), never as a head followed by some
// other answer's body.
Status httpCache::doOnFailure(std::string_view key, const api::RequestOpener& opener,
                              http::ResponseWriter& w, http::Request& r) {
  auto resp = opener(r);
  if (!resp.ok()) return replayJson(key, w, resp.error());
  BodyCloser closer{resp->body};
  auto entry = cache_->Set(key);
  if (!entry.ok()) {
    Log().Debugln("cache set key=", key, " failed, err=", entry.error());
    (void)http::Relay(w, *resp);
    return Ok();
  }
  int64_t stored = 0;
  if (auto st = CopyCounted(**entry, *resp->body, &stored); !st) {
    (*entry)->Discard();
    return replayJson(key, w, st.error());
  }
  if (stored == 0) {
    (*entry)->Discard();
    http::RelayHead(w, *resp);
    return Ok();
  }
  if (auto pos = (*entry)->Seek(0, kSeekStart); !pos.ok()) {
    (*entry)->Discard();
    return replayJson(key, w, pos.error());
  }
  http::RelayHead(w, *resp);
  int64_t sent = 0;
  (void)CopyCounted(w, **entry, &sent);
  if (auto st = (*entry)->Close(); !st) {
    Log().Debugln("cache commit key=", key, " failed, err=", st.error());
  }
  return Ok();
}

void httpCache::storeThrough(std::string_view key, http::ResponseWriter& w, http::Response& resp) {
  BodyCloser closer{resp.body};
  api::WritableFilePtr entry;
  if (Storable(resp)) {
    if (auto e = cache_->Set(key); e.ok()) {
      entry = std::move(*e);
    } else {
      Log().Debugln("cache set key=", key, " failed, err=", e.error());
    }
  }
  http::RelayHead(w, resp);
  TeeReader tee(*resp.body, entry.get());
  int64_t copied = 0;
  Status st = resp.contentLength >= http::kOverlapCopyMinBytes
                  ? http::CopyOverlapped(w, tee, &copied)
                  : CopyCounted(w, tee, &copied);
  if (!entry) return;
  if (!st || copied == 0 || tee.failed()) {
    entry->Discard();
    return;
  }
  if (auto c = entry->Close(); !c) {
    Log().Debugln("cache commit key=", key, " failed, err=", c.error());
  }
}

Status httpCache::doChecked(int policy, std::string_view key, const api::RequestOpener& opener,
                            http::ResponseWriter& w, http::Request& r) {
  auto copy = cache_->Get(key);
  if (!copy.ok()) {
    LARIMO_ASSIGN_OR_RETURN(http::Response resp, opener(r));
    storeThrough(key, w, resp);
    return Ok();
  }
  api::HttpFilePtr file = std::move(*copy);
  struct FileCloser {
    api::HttpFilePtr& f;
    ~FileCloser() {
      if (f) (void)f->Close();
    }
  } fileCloser{file};
  auto serve = [&](const http::Response* check) {
    if (policy == api::kCacheGetLengthJson) {
      ServeJson(w, *file);
    } else {
      ServeCopy(w, r, *file, check);
    }
    return Ok();
  };

  int64_t size = utils::GetFileSize(*file);
  http::Request check = r;
  check.body = http::NoBody();
  check.contentLength = 0;
  cloneHeader(check, r);
  std::string hash;
  if (policy == api::kCacheHeadEtag) {
    auto h = utils::FastHashFile(*file, size);
    if (!h.ok()) return serve(nullptr);
    hash = *h;
    check.method = "HEAD";
    check.header.Set("If-None-Match", "\"" + hash + "\"");
  } else {
    check.method = "GET";
  }
  auto answer = opener(check);
  if (!answer.ok()) return serve(nullptr);
  (void)answer->body->Close();
  if (answer->status == 404) {
    (void)file->Close();
    file.reset();
    cache_->Delete(key);
    for (const auto& [k, values] : answer->header) {
      if (http::IsHopByHop(k)) continue;
      for (const auto& v : values) w.Headers().Add(k, v);
    }
    w.Headers().Set("Content-Length", "0");
    w.WriteHeader(404);
    return Ok();
  }
  bool current = answer->status == 304;
  if (!current && policy == api::kCacheHeadEtag) {
    current = answer->header.Get("Etag") == hash;
  } else if (!current) {
    current = answer->header.Get("Content-Length") == std::to_string(size);
  }
  if (current) return serve(&*answer);
  auto fresh = opener(r);
  if (!fresh.ok()) return serve(&*answer);
  (void)file->Close();
  file.reset();
  cache_->Delete(key);
  storeThrough(key, w, *fresh);
  return Ok();
}

}  // namespace larimo::httpcache
