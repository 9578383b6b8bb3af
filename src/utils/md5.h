// MD5 digests (OpenSSL), for file fingerprints and block signatures. A hasher belongs to
// one task at a time; Reset makes it ready for the next message without a new allocation,
// which keeps per-block digests of a file cheap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace larimo::utils {

using Md5Digest = std::array<uint8_t, 16>;

class Md5 {
 public:
  Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // Starts a new message.
  void Reset();
  void Update(const void* data, size_t n);
  // The digest of everything absorbed since the last Reset; the hasher is then reset.
  Md5Digest Final();
  // Reset, one message, Final.
  Md5Digest Sum(const void* data, size_t n);

 private:
  struct Free {
    void operator()(void* c) const;
  };
  void* ctx() const { return ctx_.get(); }
  std::unique_ptr<void, Free> ctx_;
};

// 32 lower-case hexadecimal digits.
std::string Hex(const Md5Digest& digest);

}  // namespace larimo::utils
