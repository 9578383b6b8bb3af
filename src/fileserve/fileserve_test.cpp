// The file API over a loopback HTTP server, driven by libcurl.
#include "fileserve/fileserve.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "base/net/tcp.h"
#include "base/task.h"
#include "lib/http/server.h"
#include "testing/device/test_tree.h"

namespace larimo::fileserve {
namespace {

using device::testing::kDev;
using device::testing::Tree;
namespace stdfs = std::filesystem;

// One answer as libcurl delivered it. If the transfer brings no response, `status` stays 0.
struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case keys
};

// libcurl may hand over one body in several pieces, so each piece is appended. Returning anything
// but `s * n` would make libcurl abort the transfer.
size_t OnBody(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}
size_t OnHeader(char* p, size_t s, size_t n, void* out) {
  std::string line(p, s * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string key = line.substr(0, colon);
    // `tolower` is undefined for negative values, which a plain `char` can hold, hence the cast.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[key] = v;
  }
  return s * n;
}

// Each test gets its own file tree, router and server on a loopback port, and reaches the code
// under test over HTTP. The server runs in the task group "test-files", which TearDown waits for,
// so no task outlives the objects it uses.
class FileApi : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = NewFileRouter(tree_.explorer);
    server_ = std::make_unique<http::Server>(router_->AsHandler());
    // Port 0 lets the system choose a free port; `Addr()` then gives the real one for `base_`.
    auto l = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    base_ = "http://" + (*l)->Addr();
    // The task holds a copy of the listener handle but only a raw pointer to the server, so
    // `server_` must not be destroyed before this task has ended.
    Go("test-files", [s = server_.get(), l = *l] { (void)s->Serve(l); });
  }
  void TearDown() override {
    (void)server_->Close();
    // Close comes first because Serve runs until the server is closed. Only then can the requests
    // run out and the task end, each within five seconds.
    EXPECT_TRUE(server_->WaitIdle(std::chrono::seconds(5)));
    EXPECT_TRUE(WaitTasksGone("test-files", std::chrono::seconds(5)));
  }

  // Sends one request on a fresh handle, so no option or connection carries over between calls. A
  // failed transfer is a non-fatal test failure and still returns what arrived. Redirects are not
  // followed, so callers see the 301 or 307 itself. `mime` stays the caller's to free, and `body`
  // is sent only for a POST without `mime`.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           std::vector<std::string> headers = {}, curl_mime* mime = nullptr) {
    Reply r;
    CURL* c = curl_easy_init();
    std::string url = base_ + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a body
    // that a HEAD answer never has.
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (mime) {
      curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    } else if (method == "POST") {
      // libcurl keeps this pointer without copying, so `body` must live until the transfer is
      // over. The explicit size lets a body hold zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_slist* hs = nullptr;
    for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
    // The list is used during the transfer and may be freed only after it. With no extra headers
    // `hs` is null, which leaves libcurl's defaults.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    // Without this libcurl would resolve "/../" itself, and the dot-dot paths of the tests would
    // never reach the server.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    CURLcode rc = curl_easy_perform(c);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(hs);
    curl_easy_cleanup(c);
    return r;
  }
  Reply Post(const std::string& path, const std::string& body) { return Do("POST", path, body); }

  // The exact error envelope, with its closing newline. `text` goes in unescaped, so it must hold
  // no quote or backslash.
  static std::string Err(const std::string& text) {
    return "{\"error\":\"" + text + "\",\"scope\":\"filebasic\",\"success\":-10001}\n";
  }
  static constexpr const char* kOk = "{\"error\":\"\",\"success\":0}\n";

  // Members are destroyed in reverse order: the server goes first, then the router it got its
  // handler from, then the tree with the explorer.
  Tree tree_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

// Puts the device name before a path, so "private/a.txt" becomes kDev + "/private/a.txt", the form
// the API takes.
std::string V(const std::string& rel) { return std::string(kDev) + "/" + rel; }

TEST_F(FileApi, JsonRoutes) {
  tree_.Write("private/a.txt", "abc");
  tree_.Write("private/d/x", "x");
  struct Case {
    std::string route;
    std::string body;
    std::string want;  // exact answer, or a prefix ending in "*"
  };
  // The cases share one tree and build on each other, so their order matters: copy puts a.txt into
  // share, move takes it from there to private/d, compress packs that folder into share/d.zip,
  // decompress unpacks it to share/u, and remove deletes share/u. The second createFolder fails
  // because the first succeeded. Mode 448 is octal 0700.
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
    // A failed call also answers 200; success or failure is told by the body alone.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // For "{\"error\":\"mkdir*" the first 15 bytes are compared and the star is dropped. `substr`
    // accepts a shorter body, which then fails the comparison instead of throwing.
    if (c.want.back() == '*') {
      EXPECT_EQ(r.body.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  // This file went through two steps, copied to share and then moved here, so its content proves
  // both.
  EXPECT_EQ(tree_.Read("private/d/a.txt"), "abc");
  EXPECT_EQ(tree_.Read("cache/a.txt"), "abc");
  EXPECT_TRUE(stdfs::is_directory(tree_.Root("private") + "/new"));
  EXPECT_FALSE(stdfs::exists(tree_.Root("share") + "/u"));
}

// The whole answer of the list route, byte for byte, for a folder of odd names: escapes
// of quotes, backslashes, control characters, HTML characters, line separators and bytes
// that are not UTF-8; members left out when empty or zero; folders, files and a link;
// each order and the folder filter.
TEST_F(FileApi, ListAnswerIsExact) {
  // One directory entry with the values expected for it. `mode` holds the whole JSON member with
  // its comma, so an empty string stands for a member left out, as for the file with permission 0.
  // 2147484141 is 2^31 plus 493 (octal 0755) on a folder; 134218239 is 2^27 plus 511 (octal 0777)
  // on the link.
  struct Item {
    std::string raw;   // name on disk
    std::string json;  // name as the answer writes it
    char kind;         // 'f' file, 'd' folder, 'l' link to the first item
    mode_t perm;
    std::string content;
    int64_t ms;  // modification time, Unix milliseconds
    std::string icon, mode, rights;
  };
  const std::string dir = "private/odd";
  // Keyed by a letter that the expected orders below refer to.
  const std::map<char, Item> kItems = {
      {'A',
       {"q\"uote.txt", "q\\\"uote.txt", 'f', 0644, "abc", 1600000001123, "doc", "\"mode\":420,",
        "-rw-r--r--"}},
      {'B',
       {"back\\slash.JPG", "back\\\\slash.JPG", 'f', 0600, "abcd", 1600000002000, "image",
        "\"mode\":384,", "-rw-------"}},
      {'C',
       {"ctl\x01\x1f\t\r\n.mp3", "ctl\\u0001\\u001f\\t\\r\\n.mp3", 'f', 0640, "", 1600000003999,
        "music", "\"mode\":416,", "-rw-r-----"}},
      {'D',
       {"\xc3\xbc-\xe6\x97\xa5\xe6\x9c\xac.MP4", "\xc3\xbc-\xe6\x97\xa5\xe6\x9c\xac.MP4", 'f', 0444,
        "12", 1600000004500, "video", "\"mode\":292,", "-r--r--r--"}},
      {'E',
       {"bad\xff\xc3.zip", "bad\xef\xbf\xbd\xef\xbf\xbd.zip", 'f', 0604, "xyz", 1600000005001,
        "archive", "\"mode\":388,", "-rw----r--"}},
      {'F',
       {"<a&b>.doc", "\\u003ca\\u0026b\\u003e.doc", 'f', 0, "abcde", 1600000006010, "doc", "",
        "----------"}},
      {'G',
       {"sep\xe2\x80\xa8\xe2\x80\xa9", "sep\\u2028\\u2029", 'f', 0755, "x", 1600000007200, "other",
        "\"mode\":493,", "-rwxr-xr-x"}},
      {'H',
       {"Dir \"x\"", "Dir \\\"x\\\"", 'd', 0755, "", 1600000008300, "dir", "\"mode\":2147484141,",
        "drwxr-xr-x"}},
      {'I',
       {"b.d", "b.d", 'd', 0700, "", 1600000009400, "dir", "\"mode\":2147484096,", "drwx------"}},
      {'J',
       {"link\\", "link\\\\", 'l', 0, "", 1600000010500, "other", "\"mode\":134218239,",
        "Lrwxrwxrwx"}},
      {'K',
       {".hidden", ".hidden", 'f', 0644, "abcdefgh", 1600000000050, "other", "\"mode\":420,",
        "-rw-r--r--"}},
  };
  const std::string folder = tree_.Root(dir);
  stdfs::create_directories(folder);
  // The pipe appears in none of the expected orders, so the exact comparison fails if the list
  // route ever reports it.
  ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);
  for (const auto& [key, it] : kItems) {
    std::string path = folder + "/" + it.raw;
    if (it.kind == 'f') {
      tree_.Write(dir + "/" + it.raw, it.content);
      // The mode is set after writing because the umask would alter a mode given at creation, and
      // files of mode 0 or 0444 could not be opened for writing afterwards.
      ASSERT_EQ(::chmod(path.c_str(), it.perm), 0);
    } else if (it.kind == 'd') {
      ASSERT_EQ(::mkdir(path.c_str(), it.perm), 0);
      ASSERT_EQ(::chmod(path.c_str(), it.perm), 0);
    } else {
      // The target is a bare name, so the link resolves inside the same folder.
      ASSERT_EQ(::symlink(kItems.at('A').raw.c_str(), path.c_str()), 0);
    }
    // Splits milliseconds into seconds and nanoseconds: 1600000001123 gives 1600000001 s and
    // 123000000 ns. Both access and modification time get the value.
    const timespec times[2] = {{it.ms / 1000, (it.ms % 1000) * 1000000},
                               {it.ms / 1000, (it.ms % 1000) * 1000000}};
    // This comes after the content is written, which would change the time again. NOFOLLOW stamps
    // the link itself; otherwise the link's time would land on item A and break the date order.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << it.json;
  }
  // Builds the JSON object expected for one item. The link counts as "file", and `lstat` gives its
  // own size, the length of its target name, not that of item A. Folder sizes depend on the file
  // system, so they are read from disk too.
  auto entry = [&](char key) {
    const Item& it = kItems.at(key);
    struct stat st;
    EXPECT_EQ(::lstat((folder + "/" + it.raw).c_str(), &st), 0);
    time_t secs = it.ms / 1000;
    struct tm tm {};
    // The answer gives local time. Server and test share one process and so one time zone, which
    // lets the test pass in any zone.
    localtime_r(&secs, &tm);
    char local[32];
    std::strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S", &tm);
    return "{\"fileType\":\"" + std::string(it.kind == 'd' ? "dir" : "file") +
           "\",\"iconType\":\"" + it.icon + "\"," + it.mode + "\"modifiedTick\":\"" +
           std::to_string(it.ms) + "\",\"modifiedTime\":\"" + local + "\",\"name\":\"" + it.json +
           "\",\"rights\":\"" + it.rights + "\",\"rootPath\":\"/private/odd/" + it.json +
           "\",\"size\":\"" + std::to_string(st.st_size) + "\"}";
  };
  struct Case {
    std::string order, filter;
    std::string want;  // item keys in answer order
  };
  // By name, folders come first and bytes decide, so "Dir" precedes "b.d". Size runs from large to
  // small with folders last: J has 10 bytes, K 8, F 5, and equal sizes come in reverse name order,
  // A before E. Date runs from newest to oldest. File type sorts by extension without regard to
  // case and does not group folders: H, J and G have none, then .d, .doc, .hidden, .JPG.
  const Case kCases[] = {
      {"", "", "HIKFBECJAGD"},     {"filename", "", "HIKFBECJAGD"}, {"size", "", "JKFBAEDGCIH"},
      {"date", "", "JIHGFEDCBAK"}, {"filetype", "", "HJGIFKBCDAE"}, {"filename", "dir", "HI"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.order + "/" + c.filter);
    std::string want = "{\"result\":{\"entries\":[";
    for (size_t i = 0; i < c.want.size(); ++i) {
      if (i > 0) want += ',';
      want += entry(c.want[i]);
    }
    want += "]},\"success\":0}\n";
    std::string body = "{\"path\":\"" + V(dir) + "\"";
    // Empty values are left out of the request, so the first case checks the default order, which
    // equals "filename".
    if (!c.order.empty()) body += ",\"order\":\"" + c.order + "\"";
    if (!c.filter.empty()) body += ",\"filter\":\"" + c.filter + "\"";
    body += "}";
    Reply r = Post("/api/file/basic/list/", body);
    EXPECT_EQ(r.status, 200);
    // Both sides count bytes, not characters, so names with multi-byte letters must be measured
    // correctly.
    EXPECT_EQ(r.headers["content-length"], std::to_string(want.size()));
    EXPECT_EQ(r.body, want);
  }
  // An empty folder still answers a list.
  EXPECT_EQ(Post("/api/file/basic/list/", "{\"path\":\"" + V(dir + "/b.d") + "\"}").body,
            "{\"result\":{\"entries\":[]},\"success\":0}\n");
}

TEST_F(FileApi, StoreRoutesAndRouterBehaviour) {
  EXPECT_EQ(Post("/api/file/image/timeline/", "{\"rootName\":\"share\",\"filter\":\"doc\"}").body,
            Err("not support"));
  EXPECT_EQ(Do("GET", "/api/recent/actionGroup/list/").body, Err("not supported"));
  // The unreadable page size is not reported; the answer is the same as for a valid request.
  EXPECT_EQ(Do("GET", "/api/star/action/list/?pageSize=x").body, Err("not supported"));
  EXPECT_EQ(Post("/api/recent/action/list/", "{}").body, Err("not supported"));
  EXPECT_EQ(Post("/api/star/action/add/", "{\"path\":\"" + V("private/a") + "\"}").body,
            Err("not supported"));
  EXPECT_EQ(Do("DELETE", "/api/recent/actionGroup/5/").body, Err("not supported"));
  // The id is parsed first, so "abc" gives a number error where 5 gives "not supported". Only the
  // first 21 bytes are compared.
  EXPECT_EQ(Do("DELETE", "/api/recent/actionGroup/abc/").body.substr(0, 21),
            "{\"error\":\"strconv.Par");
  EXPECT_EQ(Do("GET", "/api/file/basic/list/").status, 405);
  Reply redirect = Post("/api/file/basic/list", "{}");
  // A 307 makes the client repeat the same method and body, so a POST without the final slash is
  // not turned into a GET.
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.headers["location"], "/api/file/basic/list/");
}

TEST_F(FileApi, RawServing) {
  std::string content(1000, 'q');
  // The name contains two dots but no ".." element, so it must be served and not refused.
  tree_.Write("private/photos/a..b.txt", content);
  tree_.Write("private/x & <y>/f", "f");
  ::symlink((tree_.dir / "outside").c_str(), (tree_.Root("private") + "/out").c_str());

  Reply r = Do("GET", "/fileserve" + V("private/photos/a..b.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(r.headers["content-security-policy"], "sandbox");
  std::string etag = r.headers["etag"];
  // A failed hash would give a tag of just two quotes, so more than two characters means a hash is
  // present.
  ASSERT_GT(etag.size(), 2u);
  EXPECT_EQ(etag.front(), '"');
  // One plain GET records one "view". Draining here lets the next count start from zero.
  auto ev = tree_.Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(*ev[0].Data->at("action"), "view");

  EXPECT_EQ(
      Do("GET", "/fileserve" + V("private/photos/a..b.txt"), "", {"If-None-Match: " + etag}).status,
      304);
  // The 304 answer still counts as a view, because the click is recorded before the tag is
  // compared.
  EXPECT_EQ(tree_.Drain().size(), 1u);
  // Both ends of a range are included, so 0-99 is 100 bytes. A view from a thumbnail records no
  // event.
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
  // The link is percent-encoded first and HTML-escaped second: "&" survives the first step and
  // becomes "&amp;" in the second, while "<" is already "%3C".
  EXPECT_NE(page.body.find("href=\"x%20&amp;%20%3Cy%3E/\""), std::string::npos) << page.body;
  Reply roots = Do("GET", "/fileserve" + std::string(kDev) + "/?deviceToken=t");
  // The query of the page is repeated on its links, so a token passed there is still present after
  // a click.
  EXPECT_NE(roots.body.find("<a href=\"private/?deviceToken=t\">private/</a>"), std::string::npos)
      << roots.body;

  struct Bad {
    std::string path;
    long status;
  };
  // A ".." element gives 400 before anything is opened, and a backslash (%5C) separates elements
  // as well. A missing file or root gives 404. A foreign device, or a link that leads out of the
  // root, gives 500.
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
    // Error bodies must carry neither the requested path nor file content; "root:" is how
    // /etc/passwd usually begins.
    EXPECT_EQ(x.body.find("secret"), std::string::npos);
    EXPECT_EQ(x.body.find("root:"), std::string::npos);
  }
}

// Puts all text fields before all files, since FileUpload reads the destination first. The caller
// frees the result with curl_mime_free.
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
    // The file name is what makes the server treat a part as a file; the part name "file" is not
    // looked at.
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
  // In the first case the two options fill both turns of FileUpload's option loop, so both files
  // are stored by its last loop. In the second, solo.txt is met inside the option loop.
  // "private/missing" fails because `force` is absent, and a form that ends after its destination
  // answers "EOF".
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
    // Do only borrows the form, so it is freed here, after the transfer.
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
  // The form gave 1600000000000 milliseconds, which is 1600000000 seconds.
  EXPECT_EQ(st.st_mtime, 1600000000);
  // The refused name "../evil.txt" must leave no file in the folders above the destination.
  EXPECT_FALSE(stdfs::exists(tree_.dir / "roots/evil.txt"));
  EXPECT_FALSE(stdfs::exists(tree_.dir / "evil.txt"));
}

}  // namespace
}  // namespace larimo::fileserve
