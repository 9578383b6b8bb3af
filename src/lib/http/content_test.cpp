/*
 * Checks the answers of ServeContent and ServeFile from the outside: each test builds a request,
 * lets the function write into a ResponseRecorder, then compares the recorded code, headers and
 * body. The ServeContent tests mostly go through Serve(), which serves the same 36 bytes with a
 * fixed modification time and, by default, the Etag "v1", so the expected ranges and validators in
 * the tables all derive from those constants. The ServeFile test works on real files in a
 * temporary folder instead, because its redirects depend on what is on disk.
 */
#include "lib/http/content.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/http/multipart.h"
#include "lib/http/recorder.h"
#include "testing/temp_dir.h"

namespace larimo::http {
namespace {

using testutil::TempDir;

// A whole number of seconds, since HTTP dates carry nothing finer; the conditional cases below
// compare against exactly this second.
const WallTime kModTime = FromUnixMillis(1136214245000);           // Mon, 02 Jan 2006 15:04:05 GMT
// Changing the length changes every expected Content-Range and Content-Length below. Offsets read
// off easily: digits sit at 0-9, 'a' is at 10 and 'z' at 35.
const std::string kData = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes

// Runs one request through ServeContent on a fresh recorder, so nothing carries over between
// calls. Headers are stored with Set, so a key listed twice keeps its last value only.
ResponseRecorder Serve(std::string method, std::vector<std::pair<std::string, std::string>> headers,
                       std::string name = "file.txt", std::string etag = "\"v1\"") {
  auto r = NewRequest(method, "/" + name);
  EXPECT_TRUE(r.ok());
  for (auto& [k, v] : headers) r->header.Set(k, v);
  ResponseRecorder w;
  // Must come before ServeContent, which compares If-Match, If-None-Match and If-Range with the
  // Etag already on the response. An empty `etag` leaves the header out.
  if (!etag.empty()) w.Headers().Set("Etag", etag);
  BytesFile f(kData);
  ServeContent(w, *r, name, kModTime, f);
  return w;
}

TEST(ServeContent, WholeFileWithValidators) {
  auto w = Serve("GET", {});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, kData);
  EXPECT_EQ(w.header.Get("Content-Length"), "36");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header.Get("Last-Modified"), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(w.header.Get("Accept-Ranges"), "bytes");

  // HEAD announces the length GET would send, 36, while the body stays empty.
  w = Serve("HEAD", {});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.header.Get("Content-Length"), "36");
}

TEST(ServeContent, ContentTypeFromExtensionElseSniffed) {
  EXPECT_EQ(Serve("GET", {}, "x.html").header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Serve("GET", {}, "noext").header.Get("Content-Type"), "text/plain; charset=utf-8");
  // Built by hand because Serve() cannot preset a Content-Type. The caller's image/jpeg has to win
  // over both the .txt extension and the text content.
  auto r = NewRequest("GET", "/x");
  ResponseRecorder w;
  w.Headers().Set("Content-Type", "image/jpeg");
  BytesFile f(kData);
  ServeContent(w, *r, "x.txt", kModTime, f);
  EXPECT_EQ(w.header.Get("Content-Type"), "image/jpeg");
}

TEST(ServeContent, SingleRanges) {
  struct Case {
    const char* range;
    const char* content_range;
    const char* body;
  };
  // Ends are inclusive and cut to the last byte, 35: "34-100" gives 34-35, two bytes. A suffix
  // counts from the end, so "-4" starts at 36 - 4 = 32; one longer than the content, "-100",
  // starts at 0 and is still answered 206, not 200.
  const Case cases[] = {
      {"bytes=0-9", "bytes 0-9/36", "0123456789"},    {"bytes=30-", "bytes 30-35/36", "uvwxyz"},
      {"bytes=-4", "bytes 32-35/36", "wxyz"},         {"bytes=34-100", "bytes 34-35/36", "yz"},
      {"bytes=-100", "bytes 0-35/36", kData.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto w = Serve("GET", {{"Range", c.range}});
    EXPECT_EQ(w.code, 206);
    EXPECT_EQ(w.header.Get("Content-Range"), c.content_range);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(w.body.size()));
  }
}

TEST(ServeContent, BadAndUnsatisfiableRanges) {
  auto w = Serve("GET", {{"Range", "bytes=40-50"}});
  EXPECT_EQ(w.code, 416);
  EXPECT_EQ(w.header.Get("Content-Range"), "bytes */36");
  // A suffix of zero bytes selects nothing, so it counts as unsatisfiable rather than as an empty
  // 206.
  w = Serve("GET", {{"Range", "bytes=-0"}});
  EXPECT_EQ(w.code, 416);
  w = Serve("GET", {{"Range", "bytes=5-2"}});
  EXPECT_EQ(w.code, 416);
  EXPECT_EQ(w.body, "invalid range\n");
  w = Serve("GET", {{"Range", "items=0-1"}});
  EXPECT_EQ(w.code, 416);
  // Overlapping ranges that add up to more than the file are served as the whole.
  w = Serve("GET", {{"Range", "bytes=0-30,1-30"}});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, kData);
}

TEST(ServeContent, MultipleRangesAsByteranges) {
  // The blank after the first comma is deliberate: list items may have space around them. The last
  // item, "-2", resolves to 34-35.
  auto w = Serve("GET", {{"Range", "bytes=0-1, 10-12,-2"}});
  ASSERT_EQ(w.code, 206);
  EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(w.body.size()));
  Request parsed;
  parsed.header.Set("Content-Type", w.header.Get("Content-Type"));
  // An ASSERT, since the substr(20) below relies on this prefix and would throw on a value shorter
  // than 20 characters.
  ASSERT_TRUE(parsed.header.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
  // "multipart/byteranges" is 20 characters long, so the cut keeps "; boundary=..." and only the
  // media type changes. The body can then be parsed with the boundary the server chose.
  parsed.header.Set("Content-Type",
                    "multipart/mixed" + parsed.header.Get("Content-Type").substr(20));
  parsed.body = NewStringBody(w.body);
  auto mr = NewMultipartReader(parsed);
  ASSERT_TRUE(mr.ok()) << mr.error().message();
  std::vector<std::pair<std::string, std::string>> parts;
  while (true) {
    // ErrEOF is the one accepted way out of the loop; any other error, such as from a badly closed
    // body, fails the test.
    auto p = (*mr)->NextPart();
    if (!p) {
      EXPECT_TRUE(Is(p.error(), ErrEOF)) << p.error().message();
      break;
    }
    StringWriter out;
    ASSERT_TRUE(Copy(out, **p).ok());
    EXPECT_EQ((*p)->header.Get("Content-Type"), "text/plain; charset=utf-8");
    parts.push_back({(*p)->header.Get("Content-Range"), out.out});
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"bytes 0-1/36", "01"}, {"bytes 10-12/36", "abc"}, {"bytes 34-35/36", "yz"}};
  EXPECT_EQ(parts, want);
}

TEST(ServeContent, Conditionals) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* method;
    int code;
  };
  // Every case runs against Etag "v1" and kModTime. If-None-Match compares weakly, so W/"v1" hits,
  // while If-Match compares strongly, so the same value misses. A hit on If-None-Match means 304
  // for GET but 412 for POST. An If-Range miss is no error: the range is dropped and the whole
  // content goes out as 200. Its date must equal the modification time, so even one second later,
  // 15:04:06, misses.
  const Case cases[] = {
      {"if-none-match hit", {{"If-None-Match", "\"x\", \"v1\""}}, "GET", 304},
      {"if-none-match weak hit", {{"If-None-Match", "W/\"v1\""}}, "GET", 304},
      {"if-none-match star", {{"If-None-Match", "*"}}, "GET", 304},
      {"if-none-match miss", {{"If-None-Match", "\"v2\""}}, "GET", 200},
      {"if-none-match hit on POST", {{"If-None-Match", "\"v1\""}}, "POST", 412},
      {"if-match hit", {{"If-Match", "\"v1\""}}, "GET", 200},
      {"if-match miss", {{"If-Match", "\"v2\""}}, "GET", 412},
      {"if-match weak never matches", {{"If-Match", "W/\"v1\""}}, "GET", 412},
      {"modified since: same second",
       {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       "GET",
       304},
      {"modified since: earlier",
       {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:04 GMT"}},
       "GET",
       200},
      {"modified since: unreadable", {{"If-Modified-Since", "soon"}}, "GET", 200},
      {"unmodified since: later",
       {{"If-Unmodified-Since", "Tue, 03 Jan 2006 00:00:00 GMT"}},
       "GET",
       200},
      {"unmodified since: earlier",
       {{"If-Unmodified-Since", "Sun, 01 Jan 2006 00:00:00 GMT"}},
       "GET",
       412},
      {"if-none-match beats modified-since",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       "GET",
       200},
      {"if-range etag hit", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, "GET", 206},
      {"if-range etag miss", {{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}}, "GET", 200},
      {"if-range date hit",
       {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       "GET",
       206},
      {"if-range date miss",
       {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 02 Jan 2006 15:04:06 GMT"}},
       "GET",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(c.method, c.headers);
    EXPECT_EQ(w.code, c.code);
    if (c.code == 304) {
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.header.Has("Content-Length"));
      EXPECT_FALSE(w.header.Has("Last-Modified"));  // the Etag validates
    }
  }
}

TEST(ServeFile, FilesFoldersAndTheirRedirects) {
  TempDir dir;
  dir.Write("a.html", "<p>hi</p>");
  dir.Write("sub/index.html", "<html>index</html>");
  // The name has no extension, so image/png can only come from sniffing the PNG signature at the
  // start of the content.
  dir.Write("sub/noext", "\x89PNG\r\n\x1A\n0000");
  // `url` and `file` are passed apart because ServeFile decides redirects from the request path
  // but opens the path it is given; "/a.html/" below still points at the file "/a.html".
  auto serve = [&](std::string url, std::string file) {
    auto r = NewRequest("GET", url);
    ResponseRecorder w;
    ServeFile(w, *r, dir.path() + file);
    return w;
  };
  auto w = serve("/a.html", "/a.html");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "<p>hi</p>");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(serve("/sub/noext", "/sub/noext").header.Get("Content-Type"), "image/png");
  // The folder path has no trailing slash; the one in the URL is what makes the index come back
  // directly instead of a redirect.
  EXPECT_EQ(serve("/sub/", "/sub").body, "<html>index</html>");
  w = serve("/sub", "/sub");
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.header.Get("Location"), "/sub/");
  // Redirected although the file exists, so that the index has one address, the folder's. The
  // relative target shows up in Location resolved against the request path, as "/sub/".
  w = serve("/sub/index.html", "/sub/index.html");
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.header.Get("Location"), "/sub/");
  w = serve("/a.html/", "/a.html");
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.header.Get("Location"), "/a.html");
  w = serve("/missing", "/missing");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace larimo::http
