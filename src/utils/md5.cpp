/*
 * Wraps an OpenSSL digest context that is ready for input from construction on, because Final and
 * Sum both leave it freshly initialised. An OpenSSL failure goes to Fatal, so callers get no error
 * to check.
 */
#include "utils/md5.h"

#include <openssl/evp.h>

#include "base/error.h"

namespace larimo::utils {
namespace {

// Fetched once: a fetch per digest would cost more than hashing a 4 KiB block.
const EVP_MD* Md5Algorithm() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (m == nullptr) Fatal("md5: digest not available");
    return m;
  }();
  return md;
}

}  // namespace

void Md5::Free::operator()(void* c) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(c)); }

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx()), Md5Algorithm(), nullptr) != 1) {
    Fatal("md5: cannot initialise digest");
  }
}

void Md5::Reset() {
  // A null type keeps the algorithm chosen in the constructor; only the hash state starts over.
  if (EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx()), nullptr, nullptr) != 1)
    Fatal("md5: reset failed");
}

void Md5::Update(const void* data, size_t n) {
  // Skipping empty input lets data be null when n is 0.
  if (n != 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx()), data, n) != 1)
    Fatal("md5: update failed");
}

Md5Digest Md5::Final() {
  Md5Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx()), out.data(), &len) != 1 ||
      len != out.size()) {
    Fatal("md5: final failed");
  }
  // A finalised context takes no more updates until it is initialised again.
  Reset();
  return out;
}

Md5Digest Md5::Sum(const void* data, size_t n) {
  Reset();
  Update(data, n);
  return Final();
}

std::string Hex(const Md5Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    // High half first: 0x4f becomes "4f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace larimo::utils
