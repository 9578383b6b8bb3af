#include "lib/http/curl_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/net/tcp.h"
#include "base/net/tls.h"
#include "base/task.h"
#include "lib/http/server.h"
#include "testing/certs/certs.h"

extern char** environ;

namespace larimo::http {
namespace {

namespace fs = std::filesystem;

int Run(std::vector<std::string> args, const std::string& cwd = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int RunWait(std::vector<std::string> args) {
  int pid = Run(std::move(args));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A throwaway CA and a TLS file server (openssl s_server) whose certificate it signed for
// "api.larimo.test", on a loopback port.
class TlsServer {
 public:
  TlsServer() {
    char tmpl[] = "/tmp/http_tls_XXXXXX";
    dir = mkdtemp(tmpl);
    std::string d = dir + "/";
    std::ofstream(d + "hello.txt") << "hello over tls";
    std::ofstream(d + "ext.cnf") << "subjectAltName=DNS:api.larimo.test\n";
    ok = RunWait({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "ca.key", "-out",
                  d + "ca.pem", "-days", "1", "-subj", "/CN=larimo test CA"}) == 0 &&
         RunWait({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", d + "srv.key", "-out", d + "srv.csr", "-subj",
                  "/CN=api.larimo.test"}) == 0 &&
         RunWait({"openssl", "x509", "-req", "-in", d + "srv.csr", "-CA", d + "ca.pem", "-CAkey",
                  d + "ca.key", "-CAcreateserial", "-out", d + "srv.pem", "-days", "1", "-extfile",
                  d + "ext.cnf"}) == 0;
    if (!ok) return;
    auto l = net::ListenTCP("127.0.0.1:0");
    if (!l) return;
    port = (*l)->Port();
    (void)(*l)->Close();
    pid = Run({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
               "-cert", d + "srv.pem", "-key", d + "srv.key", "-WWW"},
              dir);
    ok = false;
    for (int i = 0; i < 200 && pid > 0; ++i) {
      if (net::DialTCP("127.0.0.1:" + std::to_string(port), std::chrono::seconds(1)).ok()) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TlsServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  std::string dir;
  int port = 0;
  int pid = -1;
  bool ok = false;
};

TEST(CurlClient, TrustsOnlyTheNamedBundleAndHonoursTheAddressOverride) {
  TlsServer tls;
  ASSERT_TRUE(tls.ok);
  auto req = NewRequest("GET", fmt::format("https://api.larimo.test:{}/hello.txt", tls.port));
  ASSERT_TRUE(req.ok());
  auto resolve = [](const std::string& host) {
    return host == "api.larimo.test" ? std::string("127.0.0.1") : std::string();
  };

  CurlClient trusting(CurlOptions{.caFile = tls.dir + "/ca.pem", .resolve = resolve});
  auto resp = trusting.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  StringWriter w;
  ASSERT_TRUE(Copy(w, *resp->body).ok());
  EXPECT_EQ(w.out, "hello over tls");
  (void)resp->body->Close();

  // The system's roots do not know the throwaway CA.
  CurlClient system(CurlOptions{.resolve = resolve});
  EXPECT_FALSE(system.Do(*req).ok());
}

// A loopback server whose handler the test supplies.
struct Local {
  explicit Local(HandlerFunc h) : server(std::move(h)) {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    addr = (*l)->Addr();
    net::ListenerPtr listener = *l;
    Go("test-serve", [this, listener] { (void)server.Serve(listener); });
  }
  ~Local() {
    (void)server.Close();
    EXPECT_TRUE(server.WaitIdle(std::chrono::seconds(5)));
    EXPECT_TRUE(WaitTasksGone("test-", std::chrono::seconds(5)));
  }
  Server server;
  std::string addr;
};

TEST(CurlClient, SendsOnlyTheCallersHeaders) {
  Local srv([](ResponseWriter& w, Request& r) {
    std::string names;
    for (const auto& [k, v] : r.header) names += k + ";";
    StringWriter body;
    (void)Copy(body, *r.body);
    (void)w.Write(names + " " + body.out);
  });
  CurlClient client(CurlOptions{});
  auto req = NewRequest("POST", "http://" + srv.addr + "/x", NewStringBody(std::string(2000, 'b')));
  req->contentLength = 2000;
  req->header.Set("SESSIONID", "s");
  req->header.Set("CHANNEL", "c");
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  StringWriter w;
  ASSERT_TRUE(Copy(w, *resp->body).ok());
  EXPECT_EQ(w.out, "Channel;Content-Length;Sessionid; " + std::string(2000, 'b'));
}

TEST(CurlClient, TimeLimitCoversTheWholeExchange) {
  Signal release;
  Local srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/body") {
      (void)w.Write("head");
      (void)w.Flush();
    }
    release.WaitFor(std::chrono::seconds(5));
  });
  CurlClient client(CurlOptions{.timeout = std::chrono::milliseconds(300)});

  auto req = NewRequest("GET", "http://" + srv.addr + "/head");
  auto resp = client.Do(*req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.error(), ErrTimeout)) << resp.error().message();

  req = NewRequest("GET", "http://" + srv.addr + "/body");
  resp = client.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  StringWriter w;
  auto n = Copy(w, *resp->body);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), ErrTimeout)) << n.error().message();
  EXPECT_EQ(w.out, "head");
  release.Set();
}

// The client connections a test server has seen, by their address.
struct Peers {
  std::mutex mu;
  std::set<std::string> seen;
  void Note(const std::string& addr) {
    std::lock_guard lk(mu);
    seen.insert(addr);
  }
  // How many were seen since the last call.
  size_t Take() {
    std::lock_guard lk(mu);
    const size_t n = seen.size();
    seen.clear();
    return n;
  }
};

// Posts `body` to `url` (with `pad` bytes in an "X-Pad" header when not 0) and returns the
// answer's body, or the error's text.
std::string Post(CurlClient& client, const std::string& url, std::string body, size_t pad = 0) {
  const auto size = static_cast<int64_t>(body.size());
  auto req = NewRequest("POST", url, NewStringBody(std::move(body)));
  if (!req) return "bad request";
  req->contentLength = size;
  if (pad != 0) req->header.Set("X-Pad", std::string(pad, 'p'));
  auto resp = client.Do(*req);
  if (!resp) return resp.error().message();
  StringWriter w;
  auto n = Copy(w, *resp->body);
  (void)resp->body->Close();
  return n.ok() ? w.out : n.error().message();
}

// Runs `rounds` exchanges on each of `tasks` tasks at once; `exchange(task, round)` says
// whether its answer was right. Returns the number of wrong answers.
int WrongAnswersFromTasks(int tasks, int rounds, const std::function<bool(int, int)>& exchange) {
  std::atomic<int> wrong{0};
  WaitGroup wg;
  wg.Add(tasks);
  for (int t = 0; t < tasks; ++t) {
    Go("test-exchanges", [&, t] {
      for (int i = 0; i < rounds; ++i) {
        if (!exchange(t, i)) ++wrong;
      }
      wg.Done();
    });
  }
  wg.Wait();
  return wrong.load();
}

// Exchanges reuse the connections of earlier ones, one after another and many at once:
// the server sees no more connections than there were exchanges in flight.
TEST(CurlClient, ExchangesReuseConnections) {
  Peers peers;
  Local srv([&](ResponseWriter& w, Request& r) {
    peers.Note(r.remoteAddr);
    StringWriter body;
    (void)Copy(body, *r.body);
    (void)w.Write(body.out);
  });
  CurlClient client(CurlOptions{});
  auto exchange = [&](const std::string& text) {
    return Post(client, "http://" + srv.addr + "/echo", text);
  };

  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(exchange("one " + std::to_string(i)), "one " + std::to_string(i));
  EXPECT_EQ(peers.Take(), 1u);

  constexpr int kTasks = 8;
  EXPECT_EQ(WrongAnswersFromTasks(kTasks, 25,
                                  [&](int t, int i) {
                                    std::string text = fmt::format("{}/{}", t, i);
                                    return exchange(text) == text;
                                  }),
            0);
  // The connection of the first exchanges may be among them.
  EXPECT_LE(peers.Take(), static_cast<size_t>(kTasks) + 1);
}

// The server above behind TLS, with throwaway certificates for 127.0.0.1.
struct TlsLocal {
  explicit TlsLocal(HandlerFunc h) : server(std::move(h)) {
    auto certs = testcerts::Cached("curl-client-test");
    EXPECT_TRUE(certs.ok()) << certs.error().message();
    if (!certs) return;
    caFile = certs->ca_cert;
    net::TlsConfig cfg;
    cfg.cert_file = certs->server_cert;
    cfg.key_file = certs->server_key;
    auto ctx = net::NewTlsContext(cfg, net::TlsRole::kServer);
    EXPECT_TRUE(ctx.ok());
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    if (!ctx || !l) return;
    listener = *l;
    addr = listener->Addr();
    Go("test-tls-accept", [this, ctx = *ctx] {
      for (;;) {
        auto c = listener->Accept();
        if (!c) return;
        Go("test-tls-conn", [this, ctx, conn = *c] {
          (void)conn->SetDeadline(net::DeadlineIn(std::chrono::seconds(5)));
          auto t = net::TlsServer(conn, ctx);
          if (!t) return;
          (void)(*t)->SetDeadline(MonoTime{});
          server.ServeConn(*t);
        });
      }
    });
  }
  ~TlsLocal() {
    if (listener) (void)listener->Close();
    (void)server.Close();
    EXPECT_TRUE(server.WaitIdle(std::chrono::seconds(5)));
    EXPECT_TRUE(WaitTasksGone("test-", std::chrono::seconds(5)));
  }
  Server server;
  net::ListenerPtr listener;
  std::string addr;
  std::string caFile;
};

// Over TLS the head and a body read ahead are copied into libcurl's upload buffer: bodies
// on both sides of the buffer's size, behind a large head, arrive whole; and exchanges,
// one after another and many at once, keep to as many connections as were in flight.
TEST(CurlClient, TlsExchangesArriveWholeOnReusedConnections) {
  Peers peers;
  TlsLocal srv([&](ResponseWriter& w, Request& r) {
    peers.Note(r.remoteAddr);
    StringWriter body;
    auto n = Copy(body, *r.body);
    (void)w.Write(fmt::format("{} {} {}", n.ok() ? body.out.size() : 0,
                              body.out == std::string(body.out.size(), 'z'),
                              r.header.Get("X-Pad").size()));
  });
  ASSERT_FALSE(srv.addr.empty());
  CurlClient client(CurlOptions{.caFile = srv.caFile});
  auto exchange = [&](size_t size, size_t pad) {
    return Post(client, "https://" + srv.addr + "/echo", std::string(size, 'z'), pad);
  };

  for (size_t pad : {size_t{1}, size_t{3000}}) {
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{2000}, size_t{12 * 1024}, size_t{16 * 1024 - 400},
          size_t{16 * 1024}, size_t{16 * 1024 + 1}, size_t{100 * 1024}}) {
      EXPECT_EQ(exchange(size, pad), fmt::format("{} true {}", size, pad));
    }
  }
  EXPECT_EQ(peers.Take(), 1u);

  constexpr int kTasks = 6;
  EXPECT_EQ(WrongAnswersFromTasks(kTasks, 20,
                                  [&](int t, int i) {
                                    size_t size = static_cast<size_t>(t * 1000 + i);
                                    return exchange(size, 10) == fmt::format("{} true 10", size);
                                  }),
            0);
  EXPECT_LE(peers.Take(), static_cast<size_t>(kTasks) + 1);
}

// A loopback listener that takes one connection, keeps what its first read returns, and
// answers with an empty 200.
struct FirstRead {
  FirstRead() {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener = *l;
    addr = listener->Addr();
    Go("test-first-read", [this] {
      auto c = listener->Accept();
      if (!c) return;
      std::string buf(64 * 1024, '\0');
      auto n = (*c)->Read(MutableBytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      if (n) got = buf.substr(0, *n);
      (void)(*c)->Write(AsBytes(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")));
      read.Set();
      done.WaitFor(std::chrono::seconds(5));
      (void)(*c)->Close();
    });
  }
  ~FirstRead() {
    done.Set();
    (void)listener->Close();
    EXPECT_TRUE(WaitTasksGone("test-", std::chrono::seconds(5)));
  }
  net::ListenerPtr listener;
  std::string addr;
  std::string got;
  Signal read;
  Signal done;
};

// A small body of known length goes out with the head in one write, so the server's first
// read holds the whole request: the bytes are those of the head and body sent apart.
TEST(CurlClient, ASmallBodyGoesOutWithTheHeadInOneWrite) {
  FirstRead srv;
  CurlClient client(CurlOptions{});
  std::string body(2000, 'b');
  auto req = NewRequest("POST", "http://" + srv.addr + "/x", NewStringBody(body));
  req->contentLength = static_cast<int64_t>(body.size());
  req->header.Set("SESSIONID", "s");
  req->header.Set("Content-Type", "application/json");
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  (void)resp->body->Close();
  ASSERT_TRUE(srv.read.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(srv.got, "POST /x HTTP/1.1\r\nHost: " + srv.addr +
                         "\r\nContent-Type: application/json\r\nSessionid: s\r\n"
                         "Content-Length: 2000\r\n\r\n" +
                         body);
}

// Bodies of every size reach the server whole, those read ahead and those streamed, and a
// body that ends before its stated length fails the request at once.
TEST(CurlClient, BodiesOfEverySizeArriveWhole) {
  Local srv([](ResponseWriter& w, Request& r) {
    StringWriter body;
    auto n = Copy(body, *r.body);
    (void)w.Write(fmt::format("{} {} {}", r.method, n.ok() ? body.out.size() : 0,
                              body.out == std::string(body.out.size(), 'z')));
  });
  CurlClient client(CurlOptions{});
  struct Case {
    std::string method;
    int64_t size;
    int64_t contentLength;  // as the caller states it; -1: unknown
  };
  for (const Case& c : {Case{"POST", 0, 0}, Case{"PUT", 1, 1}, Case{"POST", 16 * 1024, 16 * 1024},
                        Case{"PATCH", 16 * 1024 + 1, 16 * 1024 + 1},
                        Case{"POST", 300 * 1024, 300 * 1024}, Case{"POST", 5000, -1}}) {
    SCOPED_TRACE(fmt::format("{} {} of {}", c.method, c.size, c.contentLength));
    auto req = NewRequest(c.method, "http://" + srv.addr + "/echo",
                          NewStringBody(std::string(static_cast<size_t>(c.size), 'z')));
    req->contentLength = c.contentLength;
    auto resp = client.Do(*req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    StringWriter w;
    ASSERT_TRUE(Copy(w, *resp->body).ok());
    (void)resp->body->Close();
    EXPECT_EQ(w.out, fmt::format("{} {} true", c.method, c.size));
  }

  auto shorter = NewRequest("POST", "http://" + srv.addr + "/echo", NewStringBody("abc"));
  shorter->contentLength = 10;
  auto resp = client.Do(*shorter);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.error(), ErrUnexpectedEOF)) << resp.error().message();
}

}  // namespace
}  // namespace larimo::http
