#include "utils/fingerprint.h"

#include <array>
#include <memory>
#include <vector>

#include "base/error.h"
#include "utils/md5.h"

namespace larimo::utils {
namespace {

// Reads this large keep whole-file hashing as fast as the digest itself, and the buffer
// small enough to come from the heap's free lists rather than a fresh mapping per file.
constexpr size_t kWholeReadSize = 64 * 1024;  // bytes

// Reads exactly `n` bytes from the file's position into the digest. A file that ends first
// would give a digest of fewer bytes than the peer reads, so that is an error.
Status AbsorbExactly(ReadSeeker& file, Md5& md5, std::vector<uint8_t>& buf, size_t n,
                     int64_t offset) {
  if (buf.size() < n) buf.resize(n);
  MutableBytes dst(buf.data(), n);
  if (auto st = ReadFull(file, dst); !st) {
    if (Is(st.error(), ErrEOF)) return Wrapf(ErrUnexpectedEOF, "hash sample at {}", offset);
    return Wrapf(st.error(), "hash sample at {}", offset);
  }
  md5.Update(dst.data(), dst.size());
  return Ok();
}

Status SeekTo(ReadSeeker& file, int64_t offset) {
  auto pos = file.Seek(offset, kSeekStart);
  if (!pos) return Wrapf(pos.error(), "hash seek to {}", offset);
  if (*pos != offset) return Errorf("hash seek to {}: landed at {}", offset, *pos);
  return Ok();
}

Result<std::string> SampledHash(ReadSeeker& file, int64_t size, std::string_view feature,
                                bool rewind) {
  if (size == 0) {
    auto end = file.Seek(0, kSeekEnd);
    if (!end) return end.error();
    size = *end;
  }
  if (size <= kWholeHashLimit) return HashFile(file);

  const int64_t d = size - kHashBlocks * kHashBlockSize;
  const int64_t step = d / kHashBlocks;
  const int64_t r = d - kHashBlocks * step;

  Md5 md5;
  md5.Update(feature.data(), feature.size());
  std::vector<uint8_t> buf(static_cast<size_t>(r + kHashBlockSize));

  LARIMO_RETURN_IF_ERROR(SeekTo(file, 0));
  LARIMO_RETURN_IF_ERROR(AbsorbExactly(file, md5, buf, static_cast<size_t>(r + kHashBlockSize), 0));
  for (int i = 1; i < kHashBlocks; ++i) {
    const int64_t offset = r + step + i * (step + kHashBlockSize);
    LARIMO_RETURN_IF_ERROR(SeekTo(file, offset));
    LARIMO_RETURN_IF_ERROR(
        AbsorbExactly(file, md5, buf, static_cast<size_t>(kHashBlockSize), offset));
  }
  if (rewind) (void)file.Seek(0, kSeekStart);

  // The size, as an unsigned LEB128 varint, overwrites the first digest bytes so that
  // files of different sizes never share a fingerprint.
  std::array<uint8_t, 16> digest = md5.Final();
  uint64_t v = static_cast<uint64_t>(size);
  size_t i = 0;
  while (v >= 0x80) {
    digest[i++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  digest[i] = static_cast<uint8_t>(v);
  return Hex(digest);
}

}  // namespace

int64_t GetFileSize(ReadSeeker& file) {
  auto end = file.Seek(0, kSeekEnd);
  if (!end) return 0;
  (void)file.Seek(0, kSeekStart);
  return *end;
}

Result<std::string> HashFile(ReadSeeker& file) {
  if (auto pos = file.Seek(0, kSeekStart); !pos) return pos.error();
  Md5 md5;
  // Left uninitialised: every byte hashed was read into it first.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kWholeReadSize);
  for (;;) {
    auto n = file.Read(MutableBytes(buf.get(), kWholeReadSize));
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      return n.error();
    }
    md5.Update(buf.get(), *n);
  }
  return Hex(md5.Final());
}

Result<std::string> FastHashFile(ReadSeeker& file, int64_t size) {
  return SampledHash(file, size, {}, /*rewind=*/true);
}

Result<std::string> FeatureHashFile(ReadSeeker& file, int64_t size, std::string_view feature) {
  return SampledHash(file, size, feature, /*rewind=*/false);
}

}  // namespace larimo::utils
