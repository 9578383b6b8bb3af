/*
 * Exercises the caching pass-through end to end over loopback TCP. A front server hands its
 * request to Do, the opener given to Do dials a scripted origin, and a client reads what the front
 * sends back. A table of cases sets the policy, the earlier copy and the origin's behaviour, and
 * one loop plays them with a new directory, cache and pair of servers per row, then compares the
 * answer, the origin's first request and the entry left behind. Two smaller tests cover byte
 * ranges on a served copy and the closing of a stream body.
 */
#include "httpcache/http_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "device/disk_cache.h"
#include "lib/http/client.h"
#include "lib/http/server.h"
#include "testing/temp_dir.h"
#include "utils/fingerprint.h"

namespace larimo::httpcache {
namespace {

using testutil::TempDir;

// An HTTP server on a loopback port serving `handler`, until it goes out of scope.
class LoopbackServer {
 public:
  // Port 0 lets the system choose a free port, so the address is known only after listening. It is
  // stored before the serving task starts, and the count is raised before Go, so that Wait cannot
  // return before the task has run.
  explicit LoopbackServer(http::HandlerFunc handler) : server_(std::move(handler)) {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = *l;
    addr_ = listener_->Addr();
    done_.Add(1);
    Go("httpcache-test-server", [this] {
      (void)server_.Serve(listener_);
      done_.Done();
    });
  }
  // The serving task uses `this`, so the members may not go before it has left Serve. Closing the
  // listener and the server comes first, because waiting on a server that still accepts would not
  // end.
  ~LoopbackServer() {
    (void)listener_->Close();
    (void)server_.Close();
    done_.Wait();
    (void)server_.WaitIdle(std::chrono::seconds(5));
  }
  const std::string& addr() const { return addr_; }

 private:
  http::Server server_;
  net::ListenerPtr listener_;
  WaitGroup done_;
  std::string addr_;
};

// Dials a new connection for the request. `r` is taken by value because its host is rewritten
// here. A failed dial comes back as an error, which is how Do meets an origin that is down.
Result<http::Response> RoundTripTo(const std::string& addr, http::Request r) {
  LARIMO_ASSIGN_OR_RETURN(auto c, net::DialTCP(addr, std::chrono::seconds(5)));
  r.host = addr;
  return http::RoundTrip(c, r);
}

// A port on which nothing listens: the origin is down.
std::string DeadAddr() {
  // Listening and closing again yields a port that was free a moment ago, so a dial to it is
  // refused at once instead of running into the timeout.
  auto l = net::ListenTCP("127.0.0.1:0");
  std::string addr = (*l)->Addr();
  (void)(*l)->Close();
  return addr;
}

// Big bodies are a fixed pattern made while they are written, never held whole.
char PatternByte(int64_t i) { return static_cast<char>('a' + i % 26); }

// kDeclared sends a Content-Length and kChunked a Transfer-Encoding. kTruncated promises 100
// bytes, sends the six of `{"part` and closes.
enum class Framing { kDeclared, kChunked, kTruncated };
// The hash goes out bare or inside double quotes. The table expects only the bare form to confirm
// a copy.
enum class Etag { kNone, kHash, kQuotedHash };

// What the scripted origin answers to every request.
struct Script {
  // The origin's server runs even then; addr() just gives out an address where nobody listens.
  bool down = false;
  int status = 200;
  std::string body;
  int64_t patternSize = -1;  // >= 0: the body is that many pattern bytes instead
  Framing framing = Framing::kDeclared;
  Etag etag = Etag::kNone;
};

struct Seen {
  std::string method;
  std::string ifNoneMatch;
};

// Gives the same scripted answer to each request and notes what it was asked. `mu_` guards only
// `seen_`, which the server's tasks fill while the test reads it; the script and the hash do not
// change after construction and are read without it.
class ScriptedOrigin {
 public:
  // The server starts serving inside its own constructor, so it has to be built after the members
  // that Serve uses. Members are built in the order of their declaration, not of this list.
  ScriptedOrigin(Script s, std::string etagHash)
      : script_(std::move(s)),
        hash_(std::move(etagHash)),
        server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {}

  std::string addr() const { return script_.down ? dead_ : server_.addr(); }
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    {
      // Noted before anything is answered, so a client that holds a response can already find its
      // request in seen().
      std::lock_guard l(mu_);
      seen_.push_back({r.method, r.header.Get("If-None-Match")});
    }
    const Script& s = script_;
    int64_t size = s.patternSize >= 0 ? s.patternSize : static_cast<int64_t>(s.body.size());
    if (s.framing == Framing::kTruncated) {
      // The writer is bypassed because the head and the body must contradict each other here; the
      // raw connection takes the bytes as they are.
      auto c = w.Hijack();
      if (!c.ok()) return;
      (void)(*c)->Write(
          std::string_view("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                           "100\r\n\r\n{\"part"));
      (void)(*c)->Close();
      return;
    }
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.Headers().Set("Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
    if (s.etag == Etag::kHash) w.Headers().Set("Etag", hash_);
    if (s.etag == Etag::kQuotedHash) w.Headers().Set("Etag", "\"" + hash_ + "\"");
    if (s.framing == Framing::kChunked) {
      w.Headers().Set("Transfer-Encoding", "chunked");
    } else {
      // Declared for a HEAD as well, where no body follows: a HEAD for kFresh says 20.
      w.Headers().Set("Content-Length", std::to_string(size));
    }
    w.WriteHeader(s.status);
    // HTTP allows no body after a HEAD or a 304; bytes sent here would be taken for the start of
    // another answer.
    if (r.method == "HEAD" || s.status == 304) return;
    if (s.patternSize < 0) {
      (void)w.Write(s.body);
      return;
    }
    // The chunk is refilled on each round because 256 KiB is not a multiple of 26: the second
    // chunk starts at offset 262144, which leaves 12, so its first byte is 'm' and not 'a'.
    std::string chunk(256 * 1024, '\0');
    for (int64_t off = 0; off < size;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(chunk.size(), size - off));
      for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(off + static_cast<int64_t>(i));
      // A failed write means the reader has gone, so the rest of the body is not made.
      if (!w.Write(std::string_view(chunk.data(), n))) return;
      off += static_cast<int64_t>(n);
    }
  }

  Script script_;
  std::string hash_;
  std::string dead_ = DeadAddr();
  std::mutex mu_;
  std::vector<Seen> seen_;
  LoopbackServer server_;  // last: stops before the script goes
};

// Reads a body to its end: the text when small, else checks it against the pattern.
struct ReadBody {
  // Grows only while it is shorter than 4096 bytes, so a body of 100 MiB is not gathered in
  // memory. Small bodies are held in full.
  std::string text;
  int64_t size = 0;
  bool pattern = true;  // every byte so far matches the pattern
  // False when the body ended with an error other than ErrEOF, such as a connection lost halfway.
  bool ok = true;
};
ReadBody ReadBodyOf(Reader& r) {
  ReadBody out;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = r.Read(MutableBytes(buf.data(), buf.size()));
    if (!n.ok()) {
      out.ok = Is(n.error(), ErrEOF);
      return out;
    }
    for (size_t i = 0; i < *n; ++i) {
      // The index counts from the start of the body, so `size` may be raised only after this loop.
      // Text bodies clear `pattern` too, which does no harm: it is looked at only where a pattern
      // is expected.
      if (buf[i] != static_cast<uint8_t>(PatternByte(out.size + static_cast<int64_t>(i)))) {
        out.pattern = false;
      }
    }
    if (out.text.size() < 4096) out.text.append(reinterpret_cast<char*>(buf.data()), *n);
    out.size += static_cast<int64_t>(*n);
  }
}

// Policies 3 and 4 compare lengths alone: this copy and kSameLength have 14 bytes, kFresh has 20.
// Serving kStored against kSameLength therefore shows that the old bytes were used.
const std::string kStored = "stored-copy-v1";
const std::string kSameLength = "stored-copy-v2";       // as long as kStored, other bytes
const std::string kFresh = "{\"fresh\":true,\"n\":1}";  // not as long as kStored
// The limit itself is the smallest size that is not stored; kBig - 1 is the largest that is.
constexpr int64_t kBig = kMaxStoredAnswer;

// One row of the table. The fields from `wantSize` on have defaults, so a row can stop early, and
// -1 fills the size fields that it must step over.
struct Case {
  const char* name;
  int policy;
  std::optional<std::string> stored;  // the copy in the cache before the request
  Script origin;
  // 503 is the status the front handler gives when Do returns an error, so it stands for "Do wrote
  // nothing".
  int wantStatus;
  std::string wantBody;  // for pattern bodies: ignored, see wantSize
  int64_t wantSize = -1;
  std::string wantType;                   // "" not checked
  std::optional<std::string> wantCached;  // nullopt: no entry afterwards
  int64_t wantCachedSize = -1;            // for pattern bodies
  std::string wantCheck;                  // method of the origin's first request, "" none
  // Whether the browser's answer is chunked; checked in both directions, so leaving it false
  // demands an answer that is not.
  bool wantChunked = false;
};

// The helpers from here to Truncated build scripts for the table. They set only what differs from
// the defaults of Script, so a row shows just the behaviour it is about.
Script Answer(std::string body, int status = 200) {
  Script s;
  s.status = status;
  s.body = std::move(body);
  return s;
}
Script Down() {
  Script s;
  s.down = true;
  return s;
}
Script Chunked(std::string body) {
  Script s = Answer(std::move(body));
  s.framing = Framing::kChunked;
  return s;
}
Script WithEtag(Etag e, std::string body) {
  Script s = Answer(std::move(body));
  s.etag = e;
  return s;
}
Script Pattern(int64_t size) {
  Script s;
  s.patternSize = size;
  return s;
}
Script Truncated() {
  Script s;
  s.framing = Framing::kTruncated;
  return s;
}

const std::string kJson = "application/json";
const std::string kText = "text/plain; charset=utf-8";

// The rows copy kStored, kFresh and the other strings, so those must stay defined above: globals
// in one source file are initialised in order of definition. As an example, "length: other length
// fetches anew" starts with 14 stored bytes, gets a GET answer declaring 20, and so expects kFresh
// both in the browser and in the cache.
const Case kCases[] = {
    // Policy 0 passes through and stores nothing.
    {"none: fresh", 0, std::nullopt, Answer(kFresh), 200, kFresh, -1, kText, std::nullopt},
    {"none: a copy is ignored", 0, kStored, Answer(kFresh), 200, kFresh, -1, kText, kStored},
    {"none: origin down", 0, std::nullopt, Down(), 503, "", -1, "", std::nullopt},
    {"none: chunked", 0, std::nullopt, Chunked(kFresh), 200, kFresh, -1, kText, std::nullopt, -1,
     "GET", true},
    // Policy 1 stores every answer with a body and replays it as JSON only on failure.
    {"on-failure: no copy", 1, std::nullopt, Answer(kFresh), 200, kFresh, -1, kText, kFresh},
    {"on-failure: copy replaced", 1, kStored, Answer(kFresh), 200, kFresh, -1, kText, kFresh},
    {"on-failure: origin down, copy", 1, kStored, Down(), 200, kStored, -1, kJson, kStored},
    {"on-failure: origin down, no copy", 1, std::nullopt, Down(), 503, "", -1, "", std::nullopt},
    {"on-failure: 500 is stored", 1, std::nullopt, Answer("boom", 500), 500, "boom", -1, kText,
     "boom"},
    {"on-failure: 500 replayed as 200", 1, "boom", Down(), 200, "boom", -1, kJson, "boom"},
    {"on-failure: empty body", 1, kStored, Answer(""), 200, "", -1, kText, kStored, -1, "GET",
     true},
    {"on-failure: chunked", 1, std::nullopt, Chunked(kFresh), 200, kFresh, -1, kText, kFresh, -1,
     "GET", true},
    // The origin breaks off mid-body: the older copy is the whole answer, one head only.
    {"on-failure: truncated, copy", 1, kStored, Truncated(), 200, kStored, -1, kJson, kStored},
    {"on-failure: truncated, no copy", 1, std::nullopt, Truncated(), 503, "", -1, "", std::nullopt},
    // Policy 2 revalidates with a HEAD carrying the copy's hash.
    {"hash: no copy", 2, std::nullopt, Answer(kFresh), 200, kFresh, -1, kText, kFresh, -1, "GET"},
    {"hash: no copy, chunked", 2, std::nullopt, Chunked(kFresh), 200, kFresh, -1, kText,
     std::nullopt, -1, "GET", true},
    {"hash: no copy, empty body", 2, std::nullopt, Answer(""), 200, "", -1, "", std::nullopt, -1,
     "GET", true},
    {"hash: no copy, 404 with a body is stored", 2, std::nullopt, Answer("gone", 404), 404, "gone",
     -1, kText, "gone"},
    {"hash: 304", 2, kStored, Answer("", 304), 200, kStored, -1, "text/plain; charset=utf-8",
     kStored, -1, "HEAD"},
    {"hash: Etag equals the hash", 2, kStored, WithEtag(Etag::kHash, kFresh), 200, kStored, -1, "",
     kStored, -1, "HEAD"},
    {"hash: quoted Etag counts as changed", 2, kStored, WithEtag(Etag::kQuotedHash, kFresh), 200,
     kFresh, -1, kText, kFresh, -1, "HEAD"},
    {"hash: 404 deletes the copy", 2, kStored, Answer("gone", 404), 404, "", -1, "", std::nullopt,
     -1, "HEAD"},
    {"hash: origin down serves the copy", 2, kStored, Down(), 200, kStored, -1, "", kStored},
    // Policy 3 revalidates with a GET and compares lengths.
    {"length: equal length serves the copy", 3, kStored, Answer(kSameLength), 200, kStored, -1, "",
     kStored, -1, "GET"},
    {"length: other length fetches anew", 3, kStored, Answer(kFresh), 200, kFresh, -1, kText,
     kFresh, -1, "GET"},
    {"length: 304", 3, kStored, Answer("", 304), 200, kStored, -1, "", kStored, -1, "GET"},
    {"length: 404 deletes the copy", 3, kStored, Answer("gone", 404), 404, "", -1, "", std::nullopt,
     -1, "GET"},
    {"length: origin down serves the copy", 3, kStored, Down(), 200, kStored, -1, "", kStored},
    {"length: exactly 100 MiB is not stored", 3, std::nullopt, Pattern(kBig), 200, "", kBig, "",
     std::nullopt},
    {"length: one byte less is stored", 3, std::nullopt, Pattern(kBig - 1), 200, "", kBig - 1, "",
     "", kBig - 1},
    // Policy 4 is policy 3 with the copy served as JSON.
    {"length-json: equal length", 4, kStored, Answer(kSameLength), 200, kStored, -1, kJson, kStored,
     -1, "GET"},
    {"length-json: origin down", 4, kStored, Down(), 200, kStored, -1, kJson, kStored},
    {"length-json: other length", 4, kStored, Answer(kFresh), 200, kFresh, -1, kText, kFresh, -1,
     "GET"},
    {"length-json: 404", 4, kStored, Answer("gone", 404), 404, "", -1, "", std::nullopt, -1, "GET"},
    // Any other policy writes nothing.
    {"unknown policy", 7, kStored, Answer(kFresh), 503, "Not support cache policy\n", -1, "",
     kStored},
};

// The hash function reads a seekable file, so the string is wrapped in a small in-memory one. The
// wrapper refers to `s` without copying it and ends with this call.
std::string HashOf(const std::string& s) {
  struct Seekable final : public ReadSeeker {
    explicit Seekable(const std::string& s) : data(s) {}
    Result<size_t> Read(MutableBytes buf) override {
      // ErrEOF comes only when nothing is left; a last short read first returns its bytes.
      if (pos >= data.size()) return ErrEOF;
      size_t n = std::min(buf.size(), data.size() - pos);
      std::copy_n(data.data() + pos, n, buf.data());
      pos += n;
      return n;
    }
    Result<int64_t> Seek(int64_t off, int whence) override {
      // With 14 bytes of data, an offset of -4 from the end gives position 10.
      int64_t base = whence == kSeekEnd       ? static_cast<int64_t>(data.size())
                     : whence == kSeekCurrent ? static_cast<int64_t>(pos)
                                              : 0;
      pos = static_cast<size_t>(base + off);
      return static_cast<int64_t>(pos);
    }
    const std::string& data;
    size_t pos = 0;
  } f(s);
  return *utils::FastHashFile(f, static_cast<int64_t>(s.size()));
}

// An ASSERT that fails leaves the whole function and ends the table, while a failed EXPECT lets
// the remaining rows run.
TEST(HttpCache, PolicyTable) {
  const std::string key = "DEV1/fileserve/a.txt";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new directory per row lets all rows share one key without seeing each other's entries.
    // Being declared first, it is removed after the servers and the cache are gone.
    TempDir dir;
    auto disk = device::NewDiskCache(dir / "tmp");
    auto cache = NewHttpCache(disk);
    if (c.stored) {
      // The earlier copy is written and closed before any request is made, so that Do finds a
      // complete entry.
      auto e = disk->Set(key);
      ASSERT_TRUE(e.ok());
      ASSERT_TRUE((*e)->Write(*c.stored).ok());
      ASSERT_TRUE((*e)->Close().ok());
    }
    ScriptedOrigin origin(c.origin, c.stored ? HashOf(*c.stored) : "");
    std::string originAddr = origin.addr();
    api::RequestOpener opener = [originAddr](const http::Request& r) {
      return RoundTripTo(originAddr, r);
    };
    // Declared after the cache, the origin and the opener, which its handler uses by reference, so
    // that it stops before they are destroyed.
    LoopbackServer front([&](http::ResponseWriter& w, http::Request& r) {
      // An error from Do leaves `w` untouched, so the handler can still send a head of its own.
      if (auto st = cache->Do(c.policy, key, opener, w, r); !st) {
        http::WriteError(w, st.error().message(), 503);
      }
    });
    auto resp = RoundTripTo(front.addr(), *http::NewRequest("GET", "/fileserve/DEV1/a.txt?x=1"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    ReadBody body = ReadBodyOf(*resp->body);
    (void)resp->body->Close();
    EXPECT_TRUE(body.ok);
    EXPECT_EQ(resp->status, c.wantStatus);
    if (c.wantSize >= 0) {
      EXPECT_EQ(body.size, c.wantSize);
      EXPECT_TRUE(body.pattern);
      // The declared length must reach the browser even when the answer is too big to store.
      EXPECT_EQ(resp->header.Get("Content-Length"), std::to_string(c.wantSize));
    } else if (c.wantStatus != 503) {  // a 503 carries the error's text
      EXPECT_EQ(body.text, c.wantBody);
    }
    if (!c.wantType.empty()) {
      EXPECT_EQ(resp->header.Get("Content-Type"), c.wantType);
    }
    // When a check finds the copy gone, the browser gets a bare 404 of length 0, although the
    // origin declared the four bytes of "gone". A 404 without an earlier copy is passed through
    // with its body, hence the test of `stored`.
    if (c.wantStatus == 404 && c.stored) {
      EXPECT_EQ(resp->header.Get("Content-Length"), "0");
    }
    EXPECT_EQ(resp->header.Get("Transfer-Encoding") == "chunked", c.wantChunked);

    auto seen = origin.seen();
    if (!c.wantCheck.empty()) {
      ASSERT_FALSE(seen.empty());
      // Only the first request is compared. Where the copy turns out to be stale, a fetch may
      // follow it.
      EXPECT_EQ(seen[0].method, c.wantCheck);
      if (c.wantCheck == "HEAD") {
        // The hash travels in double quotes, the form HTTP gives to entity tags, though a bare
        // Etag is what counts as equal in the answer.
        EXPECT_EQ(seen[0].ifNoneMatch, "\"" + HashOf(*c.stored) + "\"");
      }
    }

    auto after = disk->Get(key);
    if (!c.wantCached) {
      EXPECT_FALSE(after.ok()) << "an entry was left";
      continue;
    }
    ASSERT_TRUE(after.ok()) << "no entry";
    ReadBody stored = ReadBodyOf(**after);
    (void)(*after)->Close();
    if (c.wantCachedSize >= 0) {
      EXPECT_EQ(stored.size, c.wantCachedSize);
      EXPECT_TRUE(stored.pattern);
    } else {
      EXPECT_EQ(stored.text, *c.wantCached);
    }
  }
}

// A served copy honours the browser's range, as the content server does for files.
TEST(HttpCache, CopyServedWithRanges) {
  TempDir dir;
  auto disk = device::NewDiskCache(dir / "tmp");
  auto cache = NewHttpCache(disk);
  const std::string key = "DEV1/fileserve/a.txt";
  auto e = disk->Set(key);
  ASSERT_TRUE((*e)->Write(kStored).ok());
  ASSERT_TRUE((*e)->Close().ok());
  // A 304 confirms the copy, so the range below is cut from the 14 stored bytes.
  ScriptedOrigin origin(Answer("", 304), "");
  std::string originAddr = origin.addr();
  LoopbackServer front([&](http::ResponseWriter& w, http::Request& r) {
    api::RequestOpener opener = [originAddr](const http::Request& q) {
      return RoundTripTo(originAddr, q);
    };
    ASSERT_TRUE(cache->Do(api::kCacheHeadEtag, key, opener, w, r).ok());
  });
  auto req = http::NewRequest("GET", "/fileserve/DEV1/a.txt");
  // Both ends of a range are inclusive: offsets 7 to 10 of "stored-copy-v1" are the four letters
  // of "copy".
  req->header.Set("Range", "bytes=7-10");
  auto resp = RoundTripTo(front.addr(), *req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(ReadBodyOf(*resp->body).text, "copy");
  // The entry was written without headers, so this date can only have come with the origin's 304.
  EXPECT_EQ(resp->header.Get("Last-Modified"), "Mon, 02 Jan 2006 15:04:05 GMT");
  (void)resp->body->Close();
}

// Closing a stream body closes the stream first and reports the stream's result.
TEST(HttpCache, StreamBodyClosesTheConnection) {
  // Closing end `a` through the body shows at end `b` as a failed read.
  auto [a, b] = net::Pipe();
  auto body = NewStreamBody(http::NewStringBody("x"), a);
  EXPECT_TRUE(body->Close().ok());
  uint8_t buf[1];
  EXPECT_FALSE(b->Read(MutableBytes(buf, 1)).ok());
}

}  // namespace
}  // namespace larimo::httpcache
