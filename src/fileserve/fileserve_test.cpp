// The file API over a loopback HTTP server, driven by libcurl.
#include "fileserve/fileserve.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/net/tcp.h"
#include "base/task.h"
#include "lib/http/server.h"
#include "testing/device/test_tree.h"

namespace larimo::fileserve {
namespace {

using device::testing::kDev;
using device::testing::Tree;
namespace stdfs = std::filesystem;

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case keys
};

size_t OnBody(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}
size_t OnHeader(char* p, size_t s, size_t n, void* out) {
  std::string line(p, s * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[key] = v;
  }
  return s * n;
}

class FileApi : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = NewFileRouter(tree_.explorer);
    server_ = std::make_unique<http::Server>(router_->AsHandler());
    auto l = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    base_ = "http://" + (*l)->Addr();
    Go("test-files", [s = server_.get(), l = *l] { (void)s->Serve(l); });
  }
  void TearDown() override {
    (void)server_->Close();
    EXPECT_TRUE(server_->WaitIdle(std::chrono::seconds(5)));
    EXPECT_TRUE(WaitTasksGone("test-files", std::chrono::seconds(5)));
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           std::vector<std::string> headers = {}, curl_mime* mime = nullptr) {
    Reply r;
    CURL* c = curl_easy_init();
    std::string url = base_ + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (mime) {
      curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    } else if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_slist* hs = nullptr;
    for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    CURLcode rc = curl_easy_perform(c);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(hs);
    curl_easy_cleanup(c);
    return r;
  }
  Reply Post(const std::string& path, const std::string& body) { return Do("POST", path, body); }

  static std::string Err(const std::string& text) {
    return "{\"error\":\"" + text + "\",\"scope\":\"filebasic\",\"success\":-10001}\n";
  }
  static constexpr const char* kOk = "{\"error\":\"\",\"success\":0}\n";

  Tree tree_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

std::string V(const std::string& rel) { return std::string(kDev) + "/" + rel; }

TEST_F(FileApi, JsonRoutes) {
  tree_.Write("private/a.txt", "abc");
  tree_.Write("private/d/x", "x");
  struct Case {
    std::string route;
    std::string body;
    std::string want;  // exact answer, or a prefix ending in "*"
  };
  const std::vector<Case> kCases = {
      {"list", "", "{\"error\":\"param invalid: *"},
      {"list", "{\"path\":\"" + V("private/d") + "\"}",
       "{\"result\":{\"entries\":[{\"fileType\":\"file\",*"},
      {"list", "{\"path\":\"/\"}", Err("not supported")},
      {"list", "{\"path\":\"/PC-FFFFFFFF/private\"}", Err("device not matched")},
      {"list", "{\"path\":\"" + V("private/../../x") + "\"}", Err("device not matched")},
      {"hash", "{\"path\":\"" + V("private/a.txt") + "\"}", "{\"error\":\"param invalid: *"},
      {"hash", "{\"path\":\"" + V("private/a.txt") + "\",\"hashType\":\"md5\"}",
       "{\"result\":{\"hashValue\":\"900150983cd24fb0d6963f7d28e17f72\"},\"success\":0}\n"},
      {"hash", "{\"path\":\"" + V("private/d") + "\",\"hashType\":\"md5\"}",
       Err("dir hash not support")},
      {"copy",
       "{\"paths\":[\"" + V("private/a.txt") + "\"],\"destination\":\"" + V("share") + "\"}",
       "{\"result\":{\"jobs\":null},\"success\":0}\n"},
      {"download",
       "{\"paths\":[\"" + V("private/a.txt") + "\"],\"destination\":\"" + V("cache") + "\"}",
       "{\"result\":{\"jobs\":null},\"success\":0}\n"},
      {"copy",
       "{\"paths\":[\"" + V("private/a.txt") + "\"],\"destination\":\"" + V("private") + "\"}",
       Err("cannot copy the file to itself")},
      {"move",
       "{\"paths\":[\"" + V("share/a.txt") + "\"],\"destination\":\"" + V("private/d") + "\"}",
       "{\"result\":{\"jobs\":null},\"success\":0}\n"},
      {"createFolder", "{\"path\":\"" + V("private/new") + "\"}", kOk},
      {"createFolder", "{\"path\":\"" + V("private/new") + "\"}", "{\"error\":\"mkdir*"},
      {"chmod", "{\"paths\":[\"" + V("private/new") + "\"],\"mode\":448}",
       "{\"error\":\"param invalid: *"},
      {"chmod", "{\"paths\":[\"" + V("private/new") + "\"],\"mode\":448,\"recursive\":false}", kOk},
      {"checkModTime", "{\"path\":\"" + V("private/a.txt") + "\",\"modifiedTick\":\"x\"}",
       "{\"error\":\"param invalid: *"},
      {"checkModTime", "{\"path\":\"" + V("private/a.txt") + "\",\"modifiedTick\":\"0\"}",
       "{\"result\":{\"needModified\":true},\"success\":0}\n"},
      {"compress",
       "{\"paths\":[\"" + V("private/d") + "\"],\"destination\":\"" + V("share") +
           "\",\"singleFileName\":\"d.zip\"}",
       kOk},
      {"compress",
       "{\"paths\":[\"" + V("private/d") + "\"],\"destination\":\"" + V("share") +
           "\",\"singleFileName\":\"d.rar\"}",
       Err("not support file format, only zip,tar,gz,tgz,bz2,tbz2,xz,txz,lz4,tlz4,sz supported")},
      {"decompress",
       "{\"path\":\"" + V("share/d.zip") + "\",\"destination\":\"" + V("share/u") + "\"}", kOk},
      {"decompress", "{\"path\":\"" + V("share/d.zip") + "\"}", "{\"error\":\"param invalid: *"},
      {"remove", "{\"paths\":[\"" + V("share/u") + "\"]}", kOk},
      {"remove", "{\"paths\":[\"" + V("share") + "\"]}", Err("not supported")},
      {"timeline", "{\"rootName\":\"private\"}", Err("not support")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.route + " " + c.body);
    Reply r = Post("/api/file/basic/" + c.route + "/", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    if (c.want.back() == '*') {
      EXPECT_EQ(r.body.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  EXPECT_EQ(tree_.Read("private/d/a.txt"), "abc");
  EXPECT_EQ(tree_.Read("cache/a.txt"), "abc");
  EXPECT_TRUE(stdfs::is_directory(tree_.Root("private") + "/new"));
  EXPECT_FALSE(stdfs::exists(tree_.Root("share") + "/u"));
}

TEST_F(FileApi, StoreRoutesAndRouterBehaviour) {
  EXPECT_EQ(Post("/api/file/image/timeline/", "{\"rootName\":\"share\",\"filter\":\"doc\"}").body,
            Err("not support"));
  EXPECT_EQ(Do("GET", "/api/recent/actionGroup/list/").body, Err("not supported"));
  EXPECT_EQ(Do("GET", "/api/star/action/list/?pageSize=x").body, Err("not supported"));
  EXPECT_EQ(Post("/api/recent/action/list/", "{}").body, Err("not supported"));
  EXPECT_EQ(Post("/api/star/action/add/", "{\"path\":\"" + V("private/a") + "\"}").body,
            Err("not supported"));
  EXPECT_EQ(Do("DELETE", "/api/recent/actionGroup/5/").body, Err("not supported"));
  EXPECT_EQ(Do("DELETE", "/api/recent/actionGroup/abc/").body.substr(0, 21),
            "{\"error\":\"strconv.Par");
  EXPECT_EQ(Do("GET", "/api/file/basic/list/").status, 405);
  Reply redirect = Post("/api/file/basic/list", "{}");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.headers["location"], "/api/file/basic/list/");
}

TEST_F(FileApi, RawServing) {
  std::string content(1000, 'q');
  tree_.Write("private/photos/a..b.txt", content);
  tree_.Write("private/x & <y>/f", "f");
  ::symlink((tree_.dir / "outside").c_str(), (tree_.Root("private") + "/out").c_str());

  Reply r = Do("GET", "/fileserve" + V("private/photos/a..b.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(r.headers["content-security-policy"], "sandbox");
  std::string etag = r.headers["etag"];
  ASSERT_GT(etag.size(), 2u);
  EXPECT_EQ(etag.front(), '"');
  auto ev = tree_.Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(*ev[0].Data->at("action"), "view");

  EXPECT_EQ(
      Do("GET", "/fileserve" + V("private/photos/a..b.txt"), "", {"If-None-Match: " + etag}).status,
      304);
  EXPECT_EQ(tree_.Drain().size(), 1u);
  Reply range = Do("GET", "/fileserve" + V("private/photos/a..b.txt") + "?viewFrom=thumbnail", "",
                   {"Range: bytes=0-99"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body.size(), 100u);
  EXPECT_TRUE(tree_.Drain().empty());

  Reply dir = Do("GET", "/fileserve" + V("private/photos"));
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.headers["location"], "/fileserve" + V("private/photos/"));
  Reply page = Do("GET", "/fileserve" + V("private/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(">x &amp; &lt;y&gt;/</a>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("href=\"x%20&amp;%20%3Cy%3E/\""), std::string::npos) << page.body;
  Reply roots = Do("GET", "/fileserve" + std::string(kDev) + "/?deviceToken=t");
  EXPECT_NE(roots.body.find("<a href=\"private/?deviceToken=t\">private/</a>"), std::string::npos)
      << roots.body;

  struct Bad {
    std::string path;
    long status;
  };
  const Bad kBad[] = {
      {"/fileserve" + V("private/../x"), 400},
      {"/fileserve" + V("private/..%5Cx"), 400},
      {"/fileserve" + V("private/nothere"), 404},
      {"/fileserve/PC-FFFFFFFF/private/photos/a..b.txt", 500},
      {"/fileserve" + V("usb0/x"), 404},
      {"/fileserve" + V("private/out/secret"), 500},
      {"/fileserve/etc/passwd", 500},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.path);
    Reply x = Do("GET", b.path);
    EXPECT_EQ(x.status, b.status);
    EXPECT_EQ(x.body.find("secret"), std::string::npos);
    EXPECT_EQ(x.body.find("root:"), std::string::npos);
  }
}

curl_mime* Form(CURL* c, std::vector<std::pair<std::string, std::string>> fields,
                std::vector<std::pair<std::string, std::string>> files) {
  curl_mime* m = curl_mime_init(c);
  for (const auto& [k, v] : fields) {
    curl_mimepart* p = curl_mime_addpart(m);
    curl_mime_name(p, k.c_str());
    curl_mime_data(p, v.c_str(), v.size());
  }
  for (const auto& [name, data] : files) {
    curl_mimepart* p = curl_mime_addpart(m);
    curl_mime_name(p, "file");
    curl_mime_filename(p, name.c_str());
    curl_mime_data(p, data.c_str(), data.size());
  }
  return m;
}

TEST_F(FileApi, Upload) {
  CURL* c = curl_easy_init();
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  const std::vector<Case> kCases = {
      {{{"destination", V("private/up/deep")}, {"force", "TRUE"}, {"createdTime", "1600000000000"}},
       {{"one.txt", "1"}, {"two.txt", "22"}},
       kOk},
      {{{"destination", V("private")}}, {{"solo.txt", "s"}}, kOk},
      {{{"destination", V("private/missing")}}, {{"solo.txt", "s"}}, "{\"error\":\"open*"},
      {{{"destination", V("private")}}, {}, Err("EOF")},
      {{{"force", "true"}}, {}, Err("should be destination first")},
      {{{"destination", "   "}}, {}, Err("destination is empty")},
      {{{"destination", V("private")}}, {{"../evil.txt", "e"}}, Err("illegal file name")},
      {{{"destination", V("private/../../x")}}, {{"e.txt", "e"}}, Err("device not matched")},
  };
  for (const Case& k : kCases) {
    curl_mime* m = Form(c, k.fields, k.files);
    Reply r = Do("POST", "/api/file/basic/upload/", "", {}, m);
    curl_mime_free(m);
    if (k.want.back() == '*') {
      EXPECT_EQ(r.body.substr(0, k.want.size() - 1), k.want.substr(0, k.want.size() - 1)) << r.body;
    } else {
      EXPECT_EQ(r.body, k.want) << k.fields[0].second;
    }
  }
  curl_easy_cleanup(c);
  EXPECT_EQ(tree_.Read("private/up/deep/one.txt"), "1");
  EXPECT_EQ(tree_.Read("private/up/deep/two.txt"), "22");
  EXPECT_EQ(tree_.Read("private/solo.txt"), "s");
  struct stat st;
  ASSERT_EQ(::stat((tree_.Root("private") + "/up/deep/two.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_FALSE(stdfs::exists(tree_.dir / "roots/evil.txt"));
  EXPECT_FALSE(stdfs::exists(tree_.dir / "evil.txt"));
}

}  // namespace
}  // namespace larimo::fileserve
