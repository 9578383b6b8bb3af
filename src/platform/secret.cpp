/*
 * Seals texts with AES-256-GCM and opens them again. Protect loads or makes the folder's key,
 * draws a nonce, encrypts, and packs nonce, cipher text and tag behind the marker; Unprotect takes
 * that layout apart and gives out the text only if the tag matches. The key is not cached, so
 * calls share state through the key file alone, and a marked value can be opened only where that
 * file already exists.
 */
#include "platform/secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/random.h"

namespace larimo::platform {
namespace {

constexpr size_t kKeyBytes = 32;
// Twelve bytes is the nonce length OpenSSL assumes for GCM, so no call is needed to set it.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Frees the cipher context on every way out, early error returns included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Result<std::string> ReadKey(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the key path is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  // One byte more than a key, so that a longer file reads as 33 bytes and is refused instead of
  // being cut to 32.
  std::string key(kKeyBytes + 1, '\0');
  ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeyBytes)) return Errorf("bad key file {}", path);
  key.resize(kKeyBytes);
  return key;
}

// The folder's key, made when missing. Two processes racing to make it agree through
// O_EXCL: the loser reads the winner's key.
Result<std::string> LoadKey(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("create {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0700);
  std::string path = dir + "/" + kSecretKeyFile;
  // A key file that exists but cannot be used is not replaced: link fails on the taken name
  // further down, and the second ReadKey returns the error.
  if (auto k = ReadKey(path); k.ok()) return k;
  std::string key = SecureRandomBytes(kKeyBytes);
  // The process id keeps the temporary files of two processes apart.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError(errno, "create " + tmp);
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  // Flushed before link gives the file its final name, so that the name does not appear ahead of
  // the key bytes.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  // link() fails when another process made the key first; then its key counts.
  if (!ok || ::link(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    // Reached after a failed write as well; then this returns another process's key or the reason
    // there is none.
    return ReadKey(path);
  }
  ::unlink(tmp.c_str());
  return key;
}

std::string Base64(std::string_view in) {
  // Four characters for every three bytes begun, plus the zero byte that EVP_EncodeBlock appends:
  // 28 bytes need 4 * 10 + 1 = 41, cut to 40 below.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Unbase64(std::string_view in) {
  // Base64 comes in groups of four, and the upper bound keeps the length within an int.
  if (in.size() % 4 != 0 || in.size() > (1u << 20)) return NewError("bad protected value");
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return NewError("bad protected value");
  // EVP_DecodeBlock counts padding as data: "TQ==" gives 3, and taking off the two "=" leaves the
  // one real byte.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

bool IsProtected(std::string_view value) {
  // sizeof counts the closing zero byte, hence the - 1. A value shorter than the marker compares
  // unequal.
  return value.substr(0, sizeof(kProtectedMarker) - 1) == kProtectedMarker;
}

Result<std::string> Protect(const std::string& dataDir, std::string_view plain) {
  LARIMO_ASSIGN_OR_RETURN(std::string key, LoadKey(dataDir));
  // Must be new for each message: a nonce used twice under one key breaks GCM.
  std::string nonce = SecureRandomBytes(kNonceBytes);
  std::string out(plain.size() + 16, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  unsigned char tag[kTagBytes];
  // The order matters: the tag can be read only after the final step. The chain stops at the first
  // call that fails.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) != 1) {
    return NewError("protect failed");
  }
  out.resize(static_cast<size_t>(len + fin));
  return std::string(kProtectedMarker) +
         Base64(nonce + out + std::string(reinterpret_cast<char*>(tag), kTagBytes));
}

Result<std::string> Unprotect(const std::string& dataDir, std::string_view value) {
  if (!IsProtected(value)) return std::string(value);
  LARIMO_ASSIGN_OR_RETURN(std::string raw, Unbase64(value.substr(sizeof(kProtectedMarker) - 1)));
  // Twelve bytes of nonce and sixteen of tag make 28, the size of a sealed empty text. The check
  // also keeps ctLen below from wrapping around.
  if (raw.size() < kNonceBytes + kTagBytes) return NewError("bad protected value");
  std::string dir = dataDir + "/" + kSecretKeyFile;
  // Reads the key without making one, as a new key could not open an existing value.
  LARIMO_ASSIGN_OR_RETURN(std::string key, ReadKey(dir));
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  size_t ctLen = raw.size() - kNonceBytes - kTagBytes;
  std::string out(ctLen + 16, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  unsigned char tag[kTagBytes];
  // Copied out because the control call takes a pointer to non-const data.
  std::copy(p + kNonceBytes + ctLen, p + raw.size(), tag);
  // The tag is set before the final step, which compares it. Until that succeeds the bytes in out
  // are unverified, and on failure they are dropped.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), p) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        p + kNonceBytes, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) !=
          1) {
    return NewError("unprotect failed");
  }
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace larimo::platform
