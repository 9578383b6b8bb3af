// Helpers of the conn tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/net/conn.h"

namespace larimo::conn {

// The seed-stretch salt both ends of a test connection use.
inline constexpr std::string_view kSalt = "larimo.cfb.salt!";

// A fixed 56-byte key block.
inline std::string Block() {
  std::string b(56, '\0');
  for (size_t i = 0; i < b.size(); i++) b[i] = char(i * 13 + 5);
  return b;
}

// A connection that records what goes on the wire and counts write calls.
class Tap final : public net::Conn {
 public:
  // With `forward` false, writes are only recorded.
  explicit Tap(net::ConnPtr c, bool forward = true) : c_(std::move(c)), forward_(forward) {}
  Result<size_t> Read(MutableBytes b) override { return c_->Read(b); }
  Status Write(Bytes d) override {
    writes++;
    wire.insert(wire.end(), d.begin(), d.end());
    return forward_ ? c_->Write(d) : Ok();
  }
  Status Close() override { return c_->Close(); }
  Status CloseWrite() override { return c_->CloseWrite(); }
  Status SetReadDeadline(MonoTime t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(MonoTime t) override { return c_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  int writes = 0;
  std::vector<uint8_t> wire;

 private:
  net::ConnPtr c_;
  bool forward_;
};

}  // namespace larimo::conn
