#include "lib/http/curl_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstring>
#include <mutex>

#include "base/ascii.h"
#include "base/io.h"
#include "lib/http/sniff.h"

namespace larimo::http {
namespace {

// Answer bytes held ahead of the reader before the transfer pauses.
constexpr size_t kMaxPendingBytes = 1024 * 1024;
// A request body of known length up to this size is read before the exchange starts and
// goes out with the head in one write. Sent as two, the body trails the head in a write of
// its own, and the server, woken by the head, mostly has to wait and be woken again.
constexpr int64_t kMaxInlineBody = 16 * 1024;
// Handle pairs kept for the next exchanges; more than this many idle ones are freed, and
// with them their connections.
constexpr size_t kMaxIdleHandles = 128;
// Open connections that one handle pair keeps for its next exchanges (to as many hosts).
constexpr long kMaxPairConnections = 4;

// The smallest upload buffer libcurl takes. Over TLS it copies the request's head and an
// inline body into that buffer (and sends at most that much at once); its default of
// 64 KiB, allocated and freed in every exchange, is large enough that each free makes the
// allocator consolidate and hand pages back, which the next exchange faults in again.
constexpr size_t kSmallUploadBuffer = 16 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl asks OpenSSL to free a connection's record buffers whenever they are empty, so
// every exchange on a kept connection allocates and frees about 32 KiB again. Kept
// connections keep their buffers instead.
CURLcode KeepTlsBuffers(CURL*, void* sslctx, void*) {
  SSL_CTX_clear_mode(static_cast<SSL_CTX*>(sslctx), SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

// The callback above receives an OpenSSL context only when libcurl was built on OpenSSL.
bool CurlOnOpenSSL() {
  static const bool yes = [] {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v != nullptr && v->ssl_version != nullptr &&
           std::string_view(v->ssl_version).starts_with("OpenSSL/");
  }();
  return yes;
}

// An easy handle in its own multi handle. Kept between exchanges, so the multi handle's
// cached root store (the bundle is parsed once, not per connection) lives on, and so do
// its connections: each pair keeps the connections it made in its multi handle's cache.
// A cache shared by all pairs is locked several times in every exchange; with many
// exchanges at once they queue on that lock and wake one another far more often than they
// wait for the service.
struct Handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  Handles() { curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxPairConnections); }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

}  // namespace

// The DNS cache and TLS sessions that requests share (a new connection of any pair
// resumes a session), and the handles of finished exchanges, with their connections, ready
// for the next ones.
struct CurlClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Handles>> idle;  // guarded by pool_mu

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() {
    idle.clear();  // the handles let go of the share before it goes
    curl_share_cleanup(share);
  }

  std::unique_ptr<Handles> Take() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return std::make_unique<Handles>();
  }

  // Takes back a pair that is out of its exchange: nothing of the old options remains.
  void Give(std::unique_ptr<Handles> h) {
    curl_easy_reset(h->easy);
    std::lock_guard<std::mutex> lock(pool_mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

namespace {

// One exchange: its easy handle in its own multi handle, driven by whoever reads.
class Transfer final : public Body {
 public:
  Transfer(std::shared_ptr<CurlClient::Shared> shared, BodyPtr req_body)
      : shared_(std::move(shared)), req_body_(std::move(req_body)) {
    handles_ = shared_->Take();
    easy_ = handles_->easy;
    multi_ = handles_->multi;
    errbuf_[0] = '\0';
  }
  ~Transfer() override { Cleanup(); }

  CURL* easy() { return easy_; }
  char* errbuf() { return errbuf_; }
  // Reads the whole request body (`length` bytes) to hand it to libcurl at once.
  Result<std::string*> ReadInline(int64_t length) {
    inline_body_.resize(static_cast<size_t>(length));
    if (length > 0) {
      if (!req_body_) return Wrap(ErrUnexpectedEOF, "http: reading request body");
      Status st = ReadFull(*req_body_, MutableBytes(reinterpret_cast<uint8_t*>(inline_body_.data()),
                                                    inline_body_.size()));
      if (!st) return Wrap(st.error(), "http: reading request body");
    }
    return &inline_body_;
  }
  void set_lists(curl_slist* headers, curl_slist* resolve) {
    headers_ = headers;
    resolve_ = resolve;
  }

  Status Start() {
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_multi_add_handle(multi_, easy_);
    added_ = true;
    // Drive until the final head is complete (or the exchange ends).
    while (!head_done_ && !done_) LARIMO_RETURN_IF_ERROR(Step());
    if (done_ && result_ != CURLE_OK) return ResultError();
    return Ok();
  }

  Response TakeResponse() {
    Response resp;
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
    resp.reason = reason_;
    long version = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
    resp.protoMajor = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
    resp.protoMinor = version == CURL_HTTP_VERSION_1_0 ? 0 : (resp.protoMajor == 2 ? 0 : 1);
    resp.header = header_;
    std::string cl = header_.Get("Content-Length");
    resp.contentLength = -1;
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) resp.contentLength = v;
    }
    return resp;
  }

  Result<size_t> Read(MutableBytes out) override {
    if (closed_) return NewError("http: read on closed response body");
    while (pending_.size() == pending_off_ && !done_) {
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        continue;
      }
      LARIMO_RETURN_IF_ERROR(Step());
    }
    if (pending_.size() > pending_off_) {
      if (out.empty()) return size_t{0};
      size_t n = std::min(out.size(), pending_.size() - pending_off_);
      std::memcpy(out.data(), pending_.data() + pending_off_, n);
      pending_off_ += n;
      if (pending_off_ == pending_.size()) {
        pending_.clear();
        pending_off_ = 0;
      }
      return n;
    }
    if (result_ != CURLE_OK) return ResultError();
    return ErrEOF;
  }

  Status Close() override {
    closed_ = true;
    Cleanup();
    return Ok();
  }

 private:
  Status Step() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Errorf("curl: {}", curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (running == 0) done_ = true;
    if (done_ || pending_.size() > pending_off_ || (head_done_ && !head_reported_)) {
      head_reported_ = head_done_;
      return Ok();
    }
    mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return Errorf("curl: {}", curl_multi_strerror(mc));
    return Ok();
  }

  Error ResultError() const {
    std::string text = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    if (!read_err_.ok()) return Wrap(read_err_, "http: reading request body");
    if (result_ == CURLE_OPERATION_TIMEDOUT) return Wrap(ErrTimeout, text);
    return NewError(text);
  }

  void Cleanup() {
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    added_ = false;
    easy_ = nullptr;
    multi_ = nullptr;
    if (handles_) shared_->Give(std::move(handles_));
    if (headers_) curl_slist_free_all(headers_);
    headers_ = nullptr;
    if (resolve_) curl_slist_free_all(resolve_);
    resolve_ = nullptr;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->pending_.size() - t->pending_off_ >= kMaxPendingBytes) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending_.append(data, len);
    return len;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new head (after 100 Continue, say) replaces the one before.
      t->header_ = Header();
      t->reason_.clear();
      t->head_done_ = false;
      size_t sp1 = line.find(' ');
      size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) t->reason_ = std::string(line.substr(sp2 + 1));
      t->status_ = sp1 == std::string_view::npos
                       ? 0
                       : std::atoi(std::string(line.substr(sp1 + 1, 3)).c_str());
      return len;
    }
    if (line.empty()) {
      if (t->status_ >= 200 || t->status_ == 101 || t->status_ == 0) t->head_done_ = true;
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->header_.Add(line.substr(0, colon), std::string(value));
    return len;
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->req_body_) return 0;
    auto got = t->req_body_->Read(MutableBytes(reinterpret_cast<uint8_t*>(buf), size * n));
    if (got) return *got;
    if (Is(got.error(), ErrEOF)) return 0;
    t->read_err_ = got.error();
    return CURL_READFUNC_ABORT;
  }

  std::shared_ptr<CurlClient::Shared> shared_;
  BodyPtr req_body_;
  std::unique_ptr<Handles> handles_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  Header header_;
  std::string reason_;
  int status_ = 0;
  bool head_done_ = false;
  bool head_reported_ = false;
  bool done_ = false;
  bool paused_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  Error read_err_;
  std::string pending_;
  size_t pending_off_ = 0;
  std::string inline_body_;  // the body libcurl sends with the head, when read ahead
};

}  // namespace

CurlClient::CurlClient(CurlOptions opts) : opts_(std::move(opts)) {
  GlobalInit();
  shared_ = std::make_shared<Shared>();
}

CurlClient::~CurlClient() = default;

Result<Response> CurlClient::Do(const Request& req) {
  if (req.host.empty()) return NewError("http: no Host in request URL");
  std::string scheme = req.scheme.empty() ? "http" : req.scheme;
  if (scheme != "http" && scheme != "https")
    return Errorf("unsupported protocol scheme \"{}\"", scheme);
  std::string url = scheme + "://" + req.host + req.RequestURI();

  bool has_body = req.contentLength != 0 || req.method == "POST" || req.method == "PUT" ||
                  req.method == "PATCH";
  auto t = std::make_shared<Transfer>(shared_, has_body ? req.body : nullptr);
  CURL* e = t->easy();
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   opts_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_CAINFO, opts_.caFile.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (scheme == "https" && CurlOnOpenSSL()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &KeepTlsBuffers);
  }
  if (opts_.connectTimeout > Duration::zero()) {
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(opts_.connectTimeout).count()));
  }
  if (opts_.lowSpeedBytes > 0 && opts_.lowSpeedTime > Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(opts_.lowSpeedBytes));
    curl_easy_setopt(
        e, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::seconds>(opts_.lowSpeedTime).count())));
  }
  if (opts_.timeout > Duration::zero()) {
    curl_easy_setopt(
        e, CURLOPT_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(opts_.timeout).count()));
  }

  size_t inline_size = 0;
  bool inline_body = false;
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body && req.contentLength >= 0 && req.contentLength <= kMaxInlineBody) {
    auto body = t->ReadInline(req.contentLength);
    if (!body) return body.error();
    inline_body = true;
    inline_size = (*body)->size();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>((*body)->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, (*body)->data());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (has_body) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.contentLength));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_ctype = false, has_accept = false;
  // The head as libcurl writes it, give or take its own few lines.
  size_t head_bytes = req.method.size() + url.size() + 256;
  for (const auto& [key, values] : req.header) {
    std::string lower = AsciiLower(key);
    if (lower == "host" || lower == "content-length" || lower == "transfer-encoding" ||
        lower == "connection") {
      continue;
    }
    if (lower == "content-type") has_ctype = true;
    if (lower == "accept") has_accept = true;
    for (const auto& v : values) {
      if (v.find_first_of("\r\n") != std::string::npos) {
        curl_slist_free_all(headers);
        return Errorf("http: invalid header field value for \"{}\"", key);
      }
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      std::string line = v.empty() ? key + ";" : key + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
      head_bytes += line.size() + 2;
    }
  }
  if (inline_body && head_bytes + inline_size <= kSmallUploadBuffer) {
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kSmallUploadBuffer));
  }
  headers = curl_slist_append(headers, "Expect:");
  if (!has_ctype) headers = curl_slist_append(headers, "Content-Type:");
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  curl_slist* resolve = nullptr;
  if (opts_.resolve) {
    std::string host = req.host;
    std::string port = scheme == "https" ? "443" : "80";
    if (!host.empty() && host.front() == '[') {
      size_t close = host.find(']');
      if (close != std::string::npos) {
        if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
        host = host.substr(1, close - 1);
      }
    } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    std::string addr = opts_.resolve(host);
    if (!addr.empty()) {
      if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
      std::string entry = host + ":" + port + ":" + addr;
      resolve = curl_slist_append(resolve, entry.c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    }
  }
  t->set_lists(headers, resolve);

  LARIMO_RETURN_IF_ERROR(t->Start());
  Response resp = t->TakeResponse();
  resp.body = t;
  return resp;
}

}  // namespace larimo::http
