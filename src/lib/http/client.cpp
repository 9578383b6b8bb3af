/*
 * Sends one HTTP/1.1 request over a byte stream and parses the answer, leaving the framing to
 * Beast. RoundTrip writes the request to its end before it reads the head, then hands the
 * connection to the answer's body. ReadResponse moves its parser and read buffer into ClientBody,
 * since the buffer may already hold the first body bytes. Failures come back as the project's own
 * Error values, because ConnStream remembers what Beast's codes cannot carry.
 */
#include "lib/http/client.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <vector>

#include "lib/http/conn_stream.h"
#include "lib/http/server.h"

namespace larimo::http {
namespace {

namespace bhttp = boost::beast::http;
using internal::ConnStream;

constexpr size_t kBodyChunkBytes = 64 * 1024;

// Beast sees just a generic code when the connection fails, so the Error kept by the stream wins
// and callers can still match it with Is. Without one, Beast itself found the fault, such as a
// malformed head, and its message is used.
Error StreamError(const ConnStream& s, const boost::system::error_code& ec) {
  if (s.last_error()) return s.last_error();
  return Errorf("http: {}", ec.message());
}

// The read side of a stream that only writes a request.
class NoReader final : public Reader {
 public:
  Result<size_t> Read(MutableBytes) override { return ErrEOF; }
};

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// The body of an answer, read through the parser from the caller's stream. A body of a
// declared length, the common large case, is read straight into the caller's buffer: the
// parser would only copy it once more on its way.
class ClientBody final : public Body {
 public:
  ClientBody(std::shared_ptr<Reader> src, std::unique_ptr<Parser> parser,
             std::unique_ptr<boost::beast::flat_buffer> buf)
      : src_(std::move(src)),
        stream_(src_.get(), nullptr),
        parser_(std::move(parser)),
        buf_(std::move(buf)) {
    if (!parser_->is_done() && !parser_->chunked() && parser_->content_length()) {
      left_ = static_cast<int64_t>(*parser_->content_length());
    }
  }

  Result<size_t> Read(MutableBytes out) override {
    if (closed_) return NewError("http: read on closed response body");
    if (err_) return err_;
    if (left_ >= 0) return ReadDeclared(out);
    if (parser_->is_done()) return ErrEOF;
    // With no room the parser could deliver nothing, and the loop below leaves only on bytes, an
    // end or an error.
    if (out.empty()) return size_t{0};
    while (true) {
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      boost::system::error_code ec;
      bhttp::read_some(stream_, *buf_, *parser_, ec);
      // The parser lowers body.size by what it stores, so the difference is the byte count. A turn
      // that consumed just chunk framing gives 0 and goes round again.
      size_t got = out.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      // need_buffer means that the caller's buffer is full, which is a normal stop here.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof) {
        // A body that runs until the connection ends has ended.
        if (got > 0) return got;
        if (parser_->is_done()) return ErrEOF;
        err_ = ErrUnexpectedEOF;
        return err_;
      }
      if (ec) {
        if (got > 0) return got;
        err_ = StreamError(stream_, ec);
        // A cut inside a chunked body is a parse error to Beast, but the stream recorded ErrEOF.
        // Passed on as it is, that would look like a complete body.
        if (Is(err_, ErrEOF)) err_ = ErrUnexpectedEOF;
        return err_;
      }
      if (got > 0) return got;
      if (parser_->is_done()) return ErrEOF;
    }
  }

  Status Close() override {
    closed_ = true;
    return Ok();
  }

 private:
  // What read with the head comes first, then the stream, never past the declared end.
  Result<size_t> ReadDeclared(MutableBytes out) {
    if (left_ == 0) return ErrEOF;
    if (out.empty()) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<int64_t>(left_, out.size()));
    size_t n = 0;
    if (buf_->size() > 0) {
      // Bytes past the declared length stay in the buffer: with left_ at 4 and 10 bytes buffered,
      // 4 are copied and consumed.
      n = std::min(want, buf_->size());
      std::memcpy(out.data(), static_cast<const uint8_t*>(buf_->data().data()), n);
      buf_->consume(n);
    } else {
      auto got = src_->Read(MutableBytes(out.data(), want));
      if (!got.ok()) {
        // left_ is above zero here, so an end of the source means a body cut short. The error is
        // kept in err_ and repeated by later reads.
        err_ = Is(got.error(), ErrEOF) ? ErrUnexpectedEOF : got.error();
        return err_;
      }
      n = *got;
    }
    left_ -= static_cast<int64_t>(n);
    return n;
  }

  // Declared before stream_, which borrows its raw pointer during construction.
  std::shared_ptr<Reader> src_;
  ConnStream stream_;
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<boost::beast::flat_buffer> buf_;
  int64_t left_ = -1;  // bytes of a declared length still to come; -1: the parser frames
  Error err_;
  bool closed_ = false;
};

// Makes closing the body close the connection too; the status returned is the connection's.
class ClosingBody final : public Body {
 public:
  ClosingBody(BodyPtr inner, net::ConnPtr conn)
      : inner_(std::move(inner)), conn_(std::move(conn)) {}
  Result<size_t> Read(MutableBytes buf) override { return inner_->Read(buf); }
  Status Close() override {
    (void)inner_->Close();
    return conn_->Close();
  }

 private:
  BodyPtr inner_;
  net::ConnPtr conn_;
};

}  // namespace

Status WriteRequestOrThrow(Writer& w, const Request& r);

Status WriteRequest(Writer& w, const Request& r) {
  // Beast refuses some values (an overlong field, a malformed method) by throwing.
  try {
    return WriteRequestOrThrow(w, r);
  } catch (const std::exception& e) {
    return Errorf("http: writing the request: {}", e.what());
  }
}

Status WriteRequestOrThrow(Writer& w, const Request& r) {
  NoReader none;
  ConnStream stream(&none, &w);
  bhttp::request<bhttp::buffer_body> m;
  m.method_string(r.method);
  m.target(r.RequestURI());
  m.version(11);
  if (!r.host.empty()) m.set(bhttp::field::host, r.host);
  for (const auto& [key, values] : r.header) {
    // These come from r.host and r.contentLength instead; insert below appends, so copying them
    // would send a second field.
    if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding") continue;
    for (const auto& v : values) {
      // A line break in a value would start a new header line. The check comes before the first
      // write, so nothing has been sent on this return.
      if (v.find_first_of("\r\n") != std::string::npos) {
        return Errorf("http: invalid header field value for \"{}\"", key);
      }
      m.insert(key, v);
    }
  }
  bool has_body = r.contentLength != 0;
  if (r.contentLength > 0) {
    m.content_length(static_cast<uint64_t>(r.contentLength));
  } else if (r.contentLength < 0) {
    m.chunked(true);
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    m.content_length(0);
  }
  bhttp::request_serializer<bhttp::buffer_body> sr{m};
  boost::system::error_code ec;
  if (!has_body) {
    m.body().data = nullptr;
    m.body().size = 0;
    m.body().more = false;
    bhttp::write(stream, sr, ec);
    if (ec) return StreamError(stream, ec);
    return Ok();
  }
  std::vector<uint8_t> chunk(kBodyChunkBytes);
  int64_t sent = 0;
  m.body().data = nullptr;
  m.body().more = true;
  bhttp::write_header(stream, sr, ec);
  if (ec) return StreamError(stream, ec);
  while (true) {
    auto n = r.body->Read(MutableBytes(chunk.data(), chunk.size()));
    if (!n) {
      if (!Is(n.error(), ErrEOF)) return Wrap(n.error(), "http: reading request body");
      break;
    }
    if (*n == 0) continue;
    sent += static_cast<int64_t>(*n);
    // Checked before the write, so no more than the declared length goes out: a declared 5 with a
    // first read of 8 fails with just the head sent.
    if (r.contentLength >= 0 && sent > r.contentLength) {
      return NewError("http: ContentLength smaller than the body");
    }
    m.body().data = chunk.data();
    m.body().size = *n;
    m.body().more = true;
    bhttp::write(stream, sr, ec);
    // need_buffer reports that this piece is written and the serializer waits for the next.
    if (ec && ec != bhttp::error::need_buffer) return StreamError(stream, ec);
  }
  if (r.contentLength >= 0 && sent != r.contentLength) {
    return Errorf("http: ContentLength={} with Body length {}", r.contentLength, sent);
  }
  m.body().data = nullptr;
  m.body().size = 0;
  // With more false the serializer can finish; for a chunked body this write sends the closing
  // chunk.
  m.body().more = false;
  bhttp::write(stream, sr, ec);
  if (ec && ec != bhttp::error::need_buffer) return StreamError(stream, ec);
  return Ok();
}

Result<Response> ReadResponse(std::shared_ptr<Reader> src, std::string_view method) {
  auto buf = std::make_unique<boost::beast::flat_buffer>();
  // Each read of the connection asks for what the buffer has room for: without room made
  // here, a body streams through reads of about a kilobyte each.
  buf->reserve(kBodyChunkBytes);
  ConnStream stream(src.get(), nullptr);
  while (true) {
    // Each head needs a new parser, but buf is kept: bytes of the final answer may have arrived
    // together with a 1xx.
    auto parser = std::make_unique<Parser>();
    parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser->body_limit(boost::none);
    // An answer to HEAD may declare a length for a body that is not sent; without skip the parser
    // would expect it.
    if (method == "HEAD") parser->skip(true);
    boost::system::error_code ec;
    bhttp::read_header(stream, *buf, *parser, ec);
    if (ec) {
      if (ec == bhttp::error::end_of_stream) return ErrUnexpectedEOF;
      Error e = StreamError(stream, ec);
      if (Is(e, ErrEOF)) return ErrUnexpectedEOF;
      return e;
    }
    const auto& m = parser->get();
    int status = static_cast<int>(m.result_int());
    if (status >= 100 && status < 200 && status != 101) continue;
    Response resp;
    resp.status = status;
    resp.reason = std::string(m.reason());
    resp.protoMajor = static_cast<int>(m.version() / 10);
    resp.protoMinor = static_cast<int>(m.version() % 10);
    for (const auto& f : m) {
      resp.header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                      std::string(f.value()));
    }
    resp.close = !m.keep_alive();
    if (method == "HEAD" || status == 204 || status == 304 || parser->is_done()) {
      resp.contentLength =
          parser->content_length() ? static_cast<int64_t>(*parser->content_length()) : -1;
      // A HEAD answer keeps the declared length, say 1234, while a finished GET answer such as a
      // 204 reports 0.
      if (method != "HEAD" && parser->is_done()) resp.contentLength = 0;
      if (method == "HEAD" && !parser->content_length()) resp.contentLength = -1;
      resp.body = NoBody();
      return resp;
    }
    resp.contentLength =
        parser->content_length() ? static_cast<int64_t>(*parser->content_length()) : -1;
    resp.body = std::make_shared<ClientBody>(std::move(src), std::move(parser), std::move(buf));
    return resp;
  }
}

Result<Response> RoundTrip(net::ConnPtr conn, const Request& r) {
  if (auto st = WriteRequest(*conn, r); !st) {
    (void)conn->Close();
    return st.error();
  }
  auto resp = ReadResponse(conn, r.method);
  if (!resp) {
    (void)conn->Close();
    return resp.error();
  }
  // Bodyless answers are wrapped too, so Close releases the connection in each case.
  resp->body = std::make_shared<ClosingBody>(resp->body, conn);
  return resp;
}

}  // namespace larimo::http
