/*
 * Checks a URL, then starts an opener program on it and waits for it to end. The checks come
 * first, so a refused URL starts nothing. Only refusals come back as errors; a failed start is
 * logged and counts as Ok.
 */
#include "lib/openurl/openurl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "lib/logger/logger.h"

extern char** environ;

namespace larimo::openurl {
namespace {

logger::Logger& Log() {
  static logger::Logger l = logger::Facility("openurl", "Opening URLs in the browser");
  return l;
}

bool HasWebScheme(std::string_view url) {
  auto startsWith = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      // Schemes are case-insensitive, so the URL's letters are folded; the prefix must be given in
      // lower case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return startsWith("http://") || startsWith("https://");
}

bool HasControl(std::string_view url) {
  // Unsigned, so the bytes of UTF-8 text count as 128 and up and not as negative values below
  // 0x20.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Status OpenURL(std::string_view url) { return OpenURLWith(kOpener, url); }

Status OpenURLWith(const char* program, std::string_view url) {
  if (!HasWebScheme(url)) return NewError("refusing to open url: not an http or https address");
  if (HasControl(url)) return NewError("refusing to open url: control character in address");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener's chatter is not ours to show.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // The view need not end in a NUL and argv wants writable text, hence the copy.
  std::string arg(url);
  char* argv[] = {const_cast<char*>(program), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not read here.
  if (rc != 0) {
    Log().Infof("open {}: cannot start {}: {}", url, program, ErrnoError(rc).message());
    return Ok();
  }
  int status = 0;
  // A signal can interrupt the wait, which is then resumed. Waiting also reaps the child, so no
  // zombie stays.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Ok();
}

}  // namespace larimo::openurl
