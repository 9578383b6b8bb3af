#include "lib/fs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/fs/unique_fd.h"

namespace larimo::fs {

std::atomic<bool> internal::resolveByElements{false};

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one resolution

// The same resolution as RESOLVE_BENEATH, one element at a time, for kernels without
// openat2: ".." may not climb above `dirfd`, absolute link targets are refused, and every
// element is opened with O_NOFOLLOW so a link swapped in meanwhile fails instead of being
// followed. Sets errno and returns -1 on failure.
namespace {

int OpenBeneathByElements(int dirfd, const std::string& rel, int flags, uint32_t mode) {
  std::vector<std::string> todo;  // elements still to resolve, the next one last
  auto push = [&](std::string_view path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      if (j > i) parts.emplace_back(path.substr(i, j - i));
      i = j + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(rel);
  std::vector<UniqueFd> stack;  // folders entered below `dirfd`
  auto cur = [&] { return stack.empty() ? dirfd : stack.back().get(); };
  int links = 0;
  const bool followLast = !(flags & O_NOFOLLOW);
  if (todo.empty()) todo.push_back(".");
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    const bool last = todo.empty();
    if (name == "." && !last) continue;
    if (name == "..") {
      if (stack.empty()) {
        errno = EXDEV;
        return -1;
      }
      stack.pop_back();
      if (last) todo.push_back(".");
      continue;
    }
    struct stat st;
    bool exists = fstatat(cur(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode) && (!last || followLast)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      char target[PATH_MAX];
      ssize_t n = readlinkat(cur(), name.c_str(), target, sizeof target - 1);
      if (n < 0) return -1;
      if (n == 0 || target[0] == '/') {
        errno = EXDEV;
        return -1;
      }
      push(std::string_view(target, static_cast<size_t>(n)));
      continue;
    }
    if (last) {
      for (;;) {
        int fd = openat(cur(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
      }
    }
    UniqueFd next(openat(cur(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    stack.push_back(std::move(next));
  }
  return -1;
}

}  // namespace

int OpenBeneath(int dirfd, const std::string& rel, int flags, uint32_t mode) {
  if (!internal::resolveByElements.load(std::memory_order_relaxed)) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
    how.resolve = kResolve;
    for (;;) {
      long fd = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == ENOSYS) {  // an older kernel, or a sandbox that hides the call
        internal::resolveByElements.store(true, std::memory_order_relaxed);
        break;
      }
      if (errno != EINTR && errno != EAGAIN) return -1;
    }
  }
  return OpenBeneathByElements(dirfd, rel, flags, mode);
}

}  // namespace larimo::fs
