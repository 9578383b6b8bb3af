// The bytes a client sends reach our HTTP server (request heads, chunked and sized bodies,
// multipart forms) from any peer: serving them must never crash or hang, whatever they are.
//
// Everything runs in memory on the fuzzing thread: the connection hands out the input and
// then ends, answers are dropped, and one server lives for the whole run. The first byte
// picks a valid head to put in front of the rest, so most inputs get past head parsing into
// body framing, multipart forms and route parameters.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/net/conn.h"
#include "lib/http/multipart.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

using namespace larimo;

namespace {

// A client that sends `input` and then closes; whatever the server writes is dropped.
class InputConn final : public net::Conn {
 public:
  explicit InputConn(std::string_view input) : input_(input) {}
  using Conn::Write;
  Result<size_t> Read(MutableBytes buf) override {
    if (closed_) return ErrClosed;
    if (off_ == input_.size()) return ErrEOF;
    if (buf.empty()) return size_t{0};
    size_t n = std::min(buf.size(), input_.size() - off_);
    std::copy_n(input_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }
  Status Write(Bytes) override { return closed_ ? Status(ErrClosed) : Ok(); }
  Status Close() override {
    closed_ = true;
    return Ok();
  }
  Status CloseWrite() override { return Ok(); }
  Status SetReadDeadline(MonoTime) override { return Ok(); }
  Status SetWriteDeadline(MonoTime) override { return Ok(); }
  std::string LocalAddr() const override { return "127.0.0.1:80"; }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }

 private:
  std::string_view input_;
  size_t off_ = 0;
  bool closed_ = false;
};

void Form(http::ResponseWriter& w, http::Request& r, const http::Params&) {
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
}

void Echo(http::ResponseWriter& w, http::Request& r, const http::Params&) {
  uint8_t buf[4096];
  while (true) {
    auto n = r.body->Read(MutableBytes(buf, sizeof(buf)));
    if (!n) break;
    if (!w.Write(Bytes(buf, *n))) break;
  }
}

http::Server& TheServer() {
  static http::Router* router = [] {
    auto* r = new http::Router;
    r->POST("/form/", Form);
    r->PUT("/echo", Echo);
    http::RouterGet(
        *r, "/x/:a/*b", [](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
          (void)w.Write(p.ByName("a") + p.ByName("b") + r.QueryFirst("q") + r.header.Get("Cookie"));
        });
    return r;
  }();
  static http::Server* server = new http::Server(router->AsHandler());
  return *server;
}

// Heads put in front of the input; the last one leaves the input as it is.
constexpr std::string_view kHeads[] = {
    "PUT /echo HTTP/1.1\r\nHost: f\r\nTransfer-Encoding: chunked\r\n\r\n",
    "POST /form/ HTTP/1.1\r\nHost: f\r\nContent-Type: multipart/form-data; boundary=B\r\n"
    "Transfer-Encoding: chunked\r\n\r\n",
    "POST /form/ HTTP/1.1\r\nHost: f\r\nContent-Type: multipart/form-data; boundary=B\r\n\r\n",
    "GET /x/",
    "GET /x/a/b HTTP/1.1\r\nHost: f\r\n",
    "",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view head = kHeads[data[0] % std::size(kHeads)];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string input;
  input.reserve(head.size() + rest.size() + 64);
  input.append(head);
  if (data[0] % std::size(kHeads) == 2) {
    // A sized multipart body: the length says where the form ends.
    input.resize(input.size() - 2);
    input += "Content-Length: " + std::to_string(rest.size()) + "\r\n\r\n";
  }
  input.append(rest);
  TheServer().ServeConn(std::make_shared<InputConn>(input));
  return 0;
}
