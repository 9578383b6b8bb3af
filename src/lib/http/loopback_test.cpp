// Our server on loopback TCP over a temp folder, driven by libcurl through CurlClient.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/net/tcp.h"
#include "base/task.h"
#include "lib/http/content.h"
#include "lib/http/curl_client.h"
#include "lib/http/multipart.h"
#include "lib/http/server.h"

namespace larimo::http {
namespace {

namespace fs = std::filesystem;

// Bytes i % 251, so any slice is easy to check.
std::string Pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) % 251);
  return s;
}

// A body of `n` pattern bytes produced as it is read; fails after `fail_after` bytes
// when that is set.
class PatternBody final : public Body {
 public:
  explicit PatternBody(size_t n, size_t fail_after = SIZE_MAX) : n_(n), fail_after_(fail_after) {}
  Result<size_t> Read(MutableBytes buf) override {
    if (pos_ >= fail_after_) return NewError("source broke");
    if (pos_ >= n_) return ErrEOF;
    size_t k = std::min({buf.size(), n_ - pos_, fail_after_ - pos_});
    std::string s = Pattern(k, pos_);
    std::memcpy(buf.data(), s.data(), k);
    pos_ += k;
    return k;
  }

 private:
  size_t n_;
  size_t fail_after_;
  size_t pos_ = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/http_loopback_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/big.bin", std::ios::binary) << Pattern(kBig);

    RouterGet(router_, "/files/*filepath", [this](ResponseWriter& w, Request& r, const Params& p) {
      w.Headers().Set("Etag", "\"v1\"");
      ServeFile(w, r, dir_ + CleanPath(p.ByName("filepath")));
    });
    router_.POST("/upload/:name", [this](ResponseWriter& w, Request& r, const Params& p) {
      std::ofstream out(dir_ + "/" + p.ByName("name"), std::ios::binary);
      uint8_t buf[64 * 1024];
      size_t total = 0;
      while (true) {
        auto n = r.body->Read(MutableBytes(buf, sizeof(buf)));
        if (!n) {
          if (!Is(n.error(), ErrEOF)) return WriteError(w, n.error().message(), 400);
          break;
        }
        out.write(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(*n));
        total += *n;
      }
      (void)w.Write(fmt::format("{} {}", total, r.contentLength));
    });
    router_.POST("/form/", [this](ResponseWriter& w, Request& r, const Params&) {
      auto mr = NewMultipartReader(r);
      if (!mr) return WriteError(w, mr.error().message(), 400);
      std::string dest;
      int files = 0;
      while (true) {
        auto part = (*mr)->NextPart();
        if (!part) {
          if (!Is(part.error(), ErrEOF)) return WriteError(w, part.error().message(), 400);
          break;
        }
        StringWriter data;
        if (auto n = Copy(data, **part); !n) return WriteError(w, n.error().message(), 400);
        if ((*part)->FormName() == "destination") {
          dest = data.out;
        } else if (!(*part)->FileName().empty()) {
          fs::create_directories(dir_ + "/" + dest);
          std::ofstream(dir_ + "/" + dest + "/" + (*part)->FileName(), std::ios::binary)
              << data.out;
          ++files;
        }
      }
      (void)w.Write(fmt::format("stored {}", files));
    });
    router_.POST("/slow/", [this](ResponseWriter&, Request& r, const Params&) {
      uint8_t buf[4096];
      while (r.body->Read(MutableBytes(buf, sizeof(buf))).ok()) body_started_.Set();
      if (r.Context()->Done().WaitFor(std::chrono::seconds(5))) ctx_done_.Set();
    });

    server_ = std::make_unique<Server>(router_.AsHandler());
    auto l = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    addr_ = (*l)->Addr();
    net::ListenerPtr listener = *l;
    Go("test-serve", [this, listener] { (void)server_->Serve(listener); });
  }

  void TearDown() override {
    (void)server_->Close();
    EXPECT_TRUE(server_->WaitIdle(std::chrono::seconds(5)));
    EXPECT_TRUE(WaitTasksGone("test-", std::chrono::seconds(5)));
    fs::remove_all(dir_);
  }

  Response Do(std::string method, std::string path,
              std::vector<std::pair<std::string, std::string>> headers = {}, BodyPtr body = nullptr,
              int64_t length = 0) {
    auto req = NewRequest(method, "http://" + addr_ + path, body);
    EXPECT_TRUE(req.ok());
    req->contentLength = body ? length : 0;
    for (auto& [k, v] : headers) req->header.Add(k, v);
    auto resp = client_.Do(*req);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    return resp.ok() ? std::move(*resp) : Response{};
  }

  static std::string Body(Response& r) {
    StringWriter w;
    auto n = Copy(w, *r.body);
    EXPECT_TRUE(n.ok()) << n.error().message();
    (void)r.body->Close();
    return w.out;
  }

  static constexpr size_t kBig = 3 * 1024 * 1024 + 7;
  std::string dir_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::string addr_;
  CurlClient client_{CurlOptions{.http2 = false}};
  Signal body_started_, ctx_done_;
};

TEST_F(Loopback, DownloadsWholeAndRanges) {
  auto r = Do("GET", "/files/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentLength, static_cast<int64_t>(kBig));
  EXPECT_TRUE(Body(r) == Pattern(kBig));

  r = Do("GET", "/files/big.bin", {{"Range", "bytes=1000000-1000099"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header.Get("Content-Range"), fmt::format("bytes 1000000-1000099/{}", kBig));
  EXPECT_TRUE(Body(r) == Pattern(100, 1000000));

  r = Do("GET", "/files/big.bin", {{"Range", "bytes=0-9,-5"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.header.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
  std::string body = Body(r);
  EXPECT_NE(body.find("Content-Range: bytes 0-9/"), std::string::npos);
  EXPECT_NE(body.find(Pattern(5, kBig - 5)), std::string::npos);

  r = Do("GET", "/files/big.bin", {{"Range", "bytes=99999999-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header.Get("Content-Range"), fmt::format("bytes */{}", kBig));
  Body(r);
}

TEST_F(Loopback, ConditionalsAndHead) {
  auto r = Do("GET", "/files/big.bin", {{"If-None-Match", "\"v1\""}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(Body(r), "");
  r = Do("GET", "/files/big.bin", {{"If-Match", "\"v2\""}});
  EXPECT_EQ(r.status, 412);
  Body(r);
  r = Do("GET", "/files/big.bin",
         {{"If-Modified-Since",
           FormatHTTPDate(std::chrono::system_clock::now() + std::chrono::hours(1))}});
  EXPECT_EQ(r.status, 304);
  Body(r);
  r = Do("GET", "/files/big.bin", {{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r).size(), kBig);
  r = Do("HEAD", "/files/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(kBig));
  EXPECT_EQ(Body(r), "");
}

TEST_F(Loopback, RedirectsMethodNotAllowedAndOptions) {
  auto r = Do("GET", "/files");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header.Get("Location"), "/files/");
  Body(r);
  r = Do("POST", "/form", {}, NewStringBody(""), 0);
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header.Get("Location"), "/form/");
  Body(r);
  r = Do("GET", "/form/");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header.Get("Allow"), "OPTIONS, POST");
  Body(r);
  r = Do("OPTIONS", "/files/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Allow"), "GET, HEAD, OPTIONS");
  Body(r);
}

TEST_F(Loopback, ChunkedUpload) {
  auto r = Do("POST", "/upload/up.bin", {}, std::make_shared<PatternBody>(kBig), -1);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r), fmt::format("{} -1", kBig));
  EXPECT_TRUE(ReadFile(dir_ + "/up.bin") == Pattern(kBig));
}

TEST_F(Loopback, MultipartUploadOfTwoFiles) {
  std::string b = "----larimo0123";
  std::string form =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"destination\"\r\n\r\nin\r\n";
  form += "--" + b +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"one.bin\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" +
          Pattern(200000) + "\r\n";
  form += "--" + b +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"two.txt\"\r\n\r\n"
          "second file\r\n";
  form += "--" + b + "--\r\n";
  size_t n = form.size();
  auto r = Do("POST", "/form/", {{"Content-Type", "multipart/form-data; boundary=" + b}},
              NewStringBody(form), static_cast<int64_t>(n));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r), "stored 2");
  EXPECT_TRUE(ReadFile(dir_ + "/in/one.bin") == Pattern(200000));
  EXPECT_EQ(ReadFile(dir_ + "/in/two.txt"), "second file");
}

TEST_F(Loopback, ClientThatLeavesMidBodyEndsTheHandlersContext) {
  auto req = NewRequest("POST", "http://" + addr_ + "/slow/",
                        std::make_shared<PatternBody>(10 << 20, 1 << 20));
  ASSERT_TRUE(req.ok());
  req->contentLength = 10 << 20;
  auto resp = client_.Do(*req);
  EXPECT_FALSE(resp.ok());  // our body source broke, so curl dropped the connection
  EXPECT_TRUE(body_started_.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx_done_.WaitFor(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace larimo::http
