#include "lib/http/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace larimo::http {
namespace {

const Error ErrLineDown = NewError("line down");

// A connection's read side that hands out the given pieces one per read (cut to the
// reader's buffer), then ends with `end`.
class Pieces final : public Reader {
 public:
  Pieces(std::deque<std::string> pieces, Error end)
      : pieces_(std::move(pieces)), end_(std::move(end)) {}
  Result<size_t> Read(MutableBytes buf) override {
    if (pieces_.empty()) return end_;
    std::string& p = pieces_.front();
    size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return n;
  }

 private:
  std::deque<std::string> pieces_;
  Error end_;
};

// An answer's body as it reads with a small buffer: the bytes, and the error that ended it.
std::pair<std::string, Error> ReadThrough(Body& body, size_t bufBytes) {
  std::string got;
  std::vector<uint8_t> buf(bufBytes);
  for (int guard = 0; guard < 100000; ++guard) {
    auto n = body.Read(MutableBytes(buf.data(), buf.size()));
    if (!n.ok()) return {got, n.error()};
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return {got, NewError("never ends")};
}

// Bodies come out whole and end where their framing says, however the bytes arrive: a
// declared length is never read past (the next answer's bytes stay unread) and a body cut
// short reports it.
TEST(ClientBody, EndsWhereTheFramingSays) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    Error end;  // what the connection gives after the pieces
    std::string body;
    const Error* err;  // how the body ends
  };
  const Case cases[] = {
      {"all with the head, and the next answer after it",
       {head + "0123456789HTTP/1.1 200 OK\r\n"},
       ErrEOF,
       "0123456789",
       &ErrEOF},
      {"head alone, body in pieces", {head, "0123", "45", "6789"}, ErrEOF, "0123456789", &ErrEOF},
      {"part with the head, the rest later",
       {head + "0123", "456789"},
       ErrEOF,
       "0123456789",
       &ErrEOF},
      {"cut short by the end", {head + "0123", "45"}, ErrEOF, "012345", &ErrUnexpectedEOF},
      {"cut short by a failure", {head + "0123"}, ErrLineDown, "0123", &ErrLineDown},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n",
        "2\r\nef\r\n0\r\n\r\n"},
       ErrEOF,
       "abcdef",
       &ErrEOF},
      {"to the connection's end", {"HTTP/1.1 200 OK\r\n\r\nabc", "def"}, ErrEOF, "abcdef", &ErrEOF},
  };
  for (const Case& c : cases) {
    for (size_t bufBytes : {size_t{3}, size_t{64 * 1024}}) {
      SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(bufBytes));
      auto resp = ReadResponse(std::make_shared<Pieces>(c.pieces, c.end), "GET");
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      auto [body, err] = ReadThrough(*resp->body, bufBytes);
      EXPECT_EQ(body, c.body);
      EXPECT_TRUE(Is(err, *c.err)) << err.message();
      // The end is kept: reading again gives it again.
      uint8_t more[8];
      auto again = resp->body->Read(MutableBytes(more, sizeof more));
      ASSERT_FALSE(again.ok());
      EXPECT_TRUE(Is(again.error(), *c.err)) << again.error().message();
    }
  }
}

}  // namespace
}  // namespace larimo::http
