/*
 * Passes the body through one 64 KiB buffer into both the digest and a temporary file, so the
 * download is never held whole in memory. The target's name is untouched until the final rename,
 * so an early return needs no undo beyond TempFile's destructor.
 */
#include "platform/update_apply.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace larimo::platform {

const Error& ErrUpdateChecksum = *new Error(NewError("update checksum mismatch"));
const Error& ErrUpdateTooLarge = *new Error(NewError("update too large"));

namespace {

// Reads errno, so call it straight after the failing call, before another one can change it.
Error Sys(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Removes the new file unless it was put in place.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// write may take fewer bytes than asked: if 4096 of 65536 go out, the loop goes on with the other
// 61440. A call interrupted by a signal is repeated.
Status WriteAll(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Sys("write", path);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace

Status ApplyUpdate(Reader& body, std::span<const uint8_t> sha256, const std::string& target) {
  // Refused before any file is made; the 32-byte memcmp below also relies on this length.
  if (sha256.size() != 32) return ErrUpdateChecksum;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Sys("stat", target);
  std::filesystem::path dir = std::filesystem::path(target).parent_path();
  // A bare file name has an empty parent, which would otherwise turn the pattern's folder into
  // nothing.
  if (dir.empty()) dir = ".";

  TempFile tmp;
  std::string pattern =
      (dir / ("." + std::filesystem::path(target).filename().string() + ".new-XXXXXX")).string();
  tmp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (tmp.fd < 0) return Sys("create", pattern);
  // mkostemp has filled in the X's in place. The path is set only now, so a failed create leaves
  // it empty and nothing is unlinked.
  tmp.path = pattern;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return NewError("sha256 unavailable");
  }
  std::vector<uint8_t> buf(64 * 1024);
  int64_t total = 0;
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      return Wrap(n.error(), "download");
    }
    // Counted before the write, so the chunk that passes the limit never reaches the disk; exactly
    // 512 MiB is still accepted.
    total += static_cast<int64_t>(*n);
    if (total > kMaxUpdateBytes) return ErrUpdateTooLarge;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    LARIMO_RETURN_IF_ERROR(WriteAll(tmp.fd, buf.data(), *n, tmp.path));
  }
  uint8_t got[EVP_MAX_MD_SIZE];
  unsigned int gotLen = 0;
  EVP_DigestFinal_ex(md.get(), got, &gotLen);
  if (gotLen != 32 || std::memcmp(got, sha256.data(), 32) != 0) return ErrUpdateChecksum;

  // The new file gets the old one's permission bits, at least executable by its owner.
  mode_t mode = (st.st_mode & 07777) | S_IRUSR | S_IXUSR;
  // mkostemp creates the file as 0600, so the mode must be set: an old 0750 stays 0750, while 0644
  // becomes 0744.
  if (::fchmod(tmp.fd, mode) != 0) return Sys("chmod", tmp.path);
  // Must precede the rename, or a crash could leave the target's name on a file whose data was
  // never stored.
  if (::fsync(tmp.fd) != 0) return Sys("sync", tmp.path);
  if (::close(tmp.fd) != 0) {
    // Linux releases the descriptor even when close fails, so the destructor must not close that
    // number again.
    tmp.fd = -1;
    return Sys("close", tmp.path);
  }
  tmp.fd = -1;
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) return Sys("rename", target);
  tmp.keep = true;
  // The rename is durable once the folder is synced; the swap has happened either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace larimo::platform
