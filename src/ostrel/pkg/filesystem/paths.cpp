/*
 * Resolves user-given paths to absolute ones and builds the data directory below the home setting.
 * Both ways go through one process-wide home value, filled from the environment or the account
 * database on first use unless it was set before, and guarded by a mutex. Normalize expands the
 * tilde first and only then looks at whether the path is absolute, since an expansion normally
 * changes that answer. Failures are wrapped with the step that failed.
 */
#include "ostrel/pkg/filesystem/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "lib/fs/basicfs.h"
#include "lib/fs/filesystem.h"

namespace larimo::ostrel::filesystem {

namespace {

std::mutex homeMu;
std::string* homeSetting = nullptr;  // guarded by homeMu; made on first use

// HOME wins when it is set and not empty; otherwise the account entry of the real user id is used.
// With neither, the result is empty.
std::string UserHome() {
  if (const char* h = getenv("HOME"); h != nullptr && *h != '\0') return h;
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return {};
}

Result<std::string> TildeExpand(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  size_t sep = path.find_first_of("/\\");
  // For "~root/x" the separator is at 5, giving user "root" and rest "x"; for "~/x" it is at 1,
  // giving an empty user, which means the home setting.
  std::string_view user = path.substr(1, sep == std::string_view::npos ? sep : sep - 1);
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
  std::string home;
  if (user.empty()) {
    home = HomeDirectory();
  } else {
    std::vector<char> buf(16384);
    struct passwd pw, *found = nullptr;
    int e = getpwnam_r(std::string(user).c_str(), &pw, buf.data(), buf.size(), &found);
    if (e != 0 || found == nullptr) {
      return Wrap(e != 0 ? ErrnoError(e) : NewError("unknown user " + std::string(user)),
                  "unable to lookup user");
    }
    home = found->pw_dir;
  }
  return fs::JoinPath(home, rest);
}

}  // namespace

// Returns a copy made under the lock, so a later SetHomeDirectory cannot change it under the
// caller. The mutex is not recursive: do not call this while holding it.
std::string HomeDirectory() {
  std::lock_guard<std::mutex> lock(homeMu);
  if (homeSetting == nullptr) homeSetting = new std::string(UserHome());
  return *homeSetting;
}

void SetHomeDirectory(std::string path) {
  std::lock_guard<std::mutex> lock(homeMu);
  if (homeSetting == nullptr) homeSetting = new std::string();
  *homeSetting = std::move(path);
}

Result<std::string> Normalize(std::string_view path) {
  auto expanded = TildeExpand(path);
  if (!expanded.ok()) return Wrap(expanded.error(), "unable to perform tilde expansion");
  std::string p = std::move(expanded).value();
  if (p.empty() || p[0] != '/') {
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) {
      return Wrap(ErrnoError(errno, "getwd"), "unable to compute absolute path");
    }
    p = fs::JoinPath(cwd.data(), p);
  }
  return fs::CleanPath(p);
}

Result<std::string> Ostrel(bool create, std::initializer_list<std::string_view> components) {
  std::string root = fs::JoinPath(HomeDirectory(), kDataDirectoryName);
  std::string path = root;
  for (std::string_view c : components) path = fs::JoinPath(path, c);
  if (create) {
    // Each missing level, from the top down.
    std::string partial;
    // Starting at 1 skips the leading slash: "/a/b" makes "/a" at 2 and "/a/b" at 4, the end of
    // the path.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
      if (pos != path.size() && path[pos] != '/') continue;
      partial = path.substr(0, pos);
      if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return Wrap(fs::PathError("mkdir", partial, errno), "unable to create subpath");
      }
    }
    // EEXIST above is also what mkdir reports for a plain file of that name, so the final path is
    // checked to be a directory.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Wrap(fs::PathError("mkdir", path, ENOTDIR), "unable to create subpath");
    }
    if (Status st2 = MarkHidden(root); !st2.ok()) {
      return Wrap(st2.error(), "unable to hide Ostrel directory");
    }
  }
  return path;
}

Status MarkHidden(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) {
    return Wrap(fs::PathError("lstat", p, errno), "unable to get file attributes");
  }
  size_t slash = p.find_last_of('/');
  std::string_view base = slash == std::string::npos ? p : std::string_view(p).substr(slash + 1);
  if (base.empty() || base[0] != '.') {
    return Wrap(NewError("name does not begin with a dot"), "unable to set file attributes");
  }
  return Ok();
}

}  // namespace larimo::ostrel::filesystem
