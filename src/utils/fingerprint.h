// File fingerprints that devices compare byte for byte: the MD5 of a file's content, or
// for files over 20 MiB an MD5 over 17 sampled blocks with the file's size stamped over
// the first digest bytes. Two devices must agree on every byte, so the sampling is fixed.
//
// Each function moves the file's position; the file must not be used by another task
// meanwhile. Fingerprints are 32 lower-case hexadecimal digits.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace larimo::utils {

inline constexpr int64_t kHashBlockSize = 128 * 1024;         // bytes per sample
inline constexpr int kHashBlocks = 17;                        // samples per large file
inline constexpr int64_t kWholeHashLimit = 20 * 1024 * 1024;  // bytes; up to this, hash all

// The size of `file`: its position after seeking to the end; the file is then left at its
// start. 0 when the seek to the end fails.
int64_t GetFileSize(ReadSeeker& file);

// MD5 of everything from the start of `file` to its end. The file is left at its end.
Result<std::string> HashFile(ReadSeeker& file);

// The fingerprint devices compare. `size` 0 means "measure it by seeking to the end"; a
// size of at most 20 MiB (or negative) gives HashFile. Large files are sampled and the file
// is put back at its start. A file shorter than `size` is an error (ErrUnexpectedEOF in
// the chain), as are failing reads and seeks.
Result<std::string> FastHashFile(ReadSeeker& file, int64_t size);

// FastHashFile with `feature` absorbed before any file byte, keying a variant (a thumbnail
// size) on the file. Files of at most 20 MiB give HashFile and ignore `feature`. The file
// is not put back at its start.
Result<std::string> FeatureHashFile(ReadSeeker& file, int64_t size, std::string_view feature);

// Any open file that reads and seeks like a ReadSeeker without deriving from it (such as
// the file-system layer's File) is taken through this borrowed view.
template <typename F>
concept SeekableFile = !std::derived_from<F, ReadSeeker> && requires(F & f, MutableBytes b) {
  { f.Read(b) } -> std::same_as<Result<size_t>>;
  { f.Seek(int64_t{0}, 0) } -> std::same_as<Result<int64_t>>;
};

template <SeekableFile F>
class ReadSeekerRef final : public ReadSeeker {
 public:
  explicit ReadSeekerRef(F& file) : file_(file) {}
  Result<size_t> Read(MutableBytes buf) override { return file_.Read(buf); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return file_.Seek(offset, whence); }

 private:
  F& file_;
};

template <SeekableFile F>
int64_t GetFileSize(F& file) {
  ReadSeekerRef<F> ref(file);
  return GetFileSize(static_cast<ReadSeeker&>(ref));
}
template <SeekableFile F>
Result<std::string> HashFile(F& file) {
  ReadSeekerRef<F> ref(file);
  return HashFile(static_cast<ReadSeeker&>(ref));
}
template <SeekableFile F>
Result<std::string> FastHashFile(F& file, int64_t size) {
  ReadSeekerRef<F> ref(file);
  return FastHashFile(static_cast<ReadSeeker&>(ref), size);
}
template <SeekableFile F>
Result<std::string> FeatureHashFile(F& file, int64_t size, std::string_view feature) {
  ReadSeekerRef<F> ref(file);
  return FeatureHashFile(static_cast<ReadSeeker&>(ref), size, feature);
}

}  // namespace larimo::utils
