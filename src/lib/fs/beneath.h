// Opening a path beneath a folder without ever leaving it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace larimo::fs {

// Opens `rel` relative to the folder `dirfd` as openat(2) would, except that neither ".."
// nor a symbolic link on the way may lead out of that folder (absolute link targets are
// refused too): the kernel's RESOLVE_BENEATH, or the same resolution one element at a time
// where openat2 is missing. Returns the descriptor, or -1 with errno set (EXDEV for a path
// that would leave the folder).
int OpenBeneath(int dirfd, const std::string& rel, int flags, uint32_t mode);

namespace internal {
// True once openat2 proved missing: paths are then resolved one element at a time, with
// the same refusals. Tests set it to run that path.
extern std::atomic<bool> resolveByElements;
}  // namespace internal

}  // namespace larimo::fs
