/*
 * Implements the digest interface on OpenSSL's EVP functions, with one context per object that is
 * reused from digest to digest.
 */
#include "ostrel/pkg/sync/hasher.h"

#include <openssl/evp.h>

#include "base/error.h"

namespace larimo::ostrel::sync {

namespace {

class SHA1Hasher final : public Hasher {
 public:
  SHA1Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) Fatal("EVP_MD_CTX_new failed");
    // Makes Write usable straight after construction.
    Reset();
  }
  ~SHA1Hasher() override { EVP_MD_CTX_free(ctx_); }
  // The raw context pointer has one owner; a copy would free it twice.
  SHA1Hasher(const SHA1Hasher&) = delete;
  SHA1Hasher& operator=(const SHA1Hasher&) = delete;

  void Reset() override {
    if (EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1) Fatal("SHA-1 init failed");
  }
  void Write(Bytes data) override {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) Fatal("SHA-1 update failed");
  }
  // Finalizing ends the digest, so Reset must come before the next Write. The result is raw bytes,
  // possibly with zeros, hence the explicit length.
  std::string Sum() override {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, out, &n) != 1) Fatal("SHA-1 final failed");
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::unique_ptr<Hasher> NewSHA1Hasher() { return std::make_unique<SHA1Hasher>(); }

}  // namespace larimo::ostrel::sync
