// The bytes a client sends reach our HTTP server (request heads, chunked and sized bodies,
// multipart forms) from any peer: serving them must never crash or hang, whatever they are.
#include <cstdint>
#include <string>

#include "base/net/pipe.h"
#include "base/task.h"
#include "lib/http/multipart.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

using namespace larimo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Router router;
  router.POST("/form/", [](http::ResponseWriter& w, http::Request& r, const http::Params&) {
    auto mr = http::NewMultipartReader(r);
    if (!mr) return http::WriteError(w, mr.error().message(), 400);
    uint8_t buf[4096];
    while (true) {
      auto p = (*mr)->NextPart();
      if (!p) break;
      (void)(*p)->FormName();
      (void)(*p)->FileName();
      while ((*p)->Read(MutableBytes(buf, sizeof(buf))).ok()) {
      }
    }
    (void)w.Write("ok");
  });
  http::RouterGet(router, "/x/:a/*b",
                  [](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
                    (void)w.Write(p.ByName("a") + p.ByName("b") + r.QueryFirst("q"));
                  });
  router.PUT("/echo", [](http::ResponseWriter& w, http::Request& r, const http::Params&) {
    uint8_t buf[4096];
    while (true) {
      auto n = r.body->Read(MutableBytes(buf, sizeof(buf)));
      if (!n) break;
      if (!w.Write(Bytes(buf, *n))) break;
    }
  });
  http::Server server(router.AsHandler());
  auto [client, server_end] = net::Pipe();
  std::string input(reinterpret_cast<const char*>(data), size);
  WaitGroup wg;
  wg.Add();
  Go("fuzz-client", [&, c = client] {
    (void)c->Write(input);
    (void)c->CloseWrite();
    wg.Done();
  });
  wg.Add();
  Go("fuzz-drain", [&, c = client] {
    uint8_t buf[4096];
    while (c->Read(MutableBytes(buf, sizeof(buf))).ok()) {
    }
    wg.Done();
  });
  server.ServeConn(server_end);
  (void)client->Close();
  wg.Wait();
  return 0;
}
