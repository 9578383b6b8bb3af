/*
 * Controls log-in start through one desktop entry whose presence on disk is the whole on/off
 * state. The constructor settles the entry's path, so Exists, Enable and Disable act on the same
 * file and ask the disk each time. Enable writes a temporary file beside the entry and renames it
 * over the old one.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace larimo::platform {
namespace {

// A desktop-entry Exec argument: quoted, with the characters the format reserves escaped.
std::string QuoteExecArg(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A lone % starts a field code in Exec, so it is doubled: 50% becomes "50%%".
    if (c == '%') {
      out += "%%";
      continue;
    }
    // A line break would end the Exec line and start another key, so it is dropped.
    if (c == '\n' || c == '\r') continue;
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string AutoStartFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is passed over and HOME decides.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/autostart";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/autostart";
}

AutoStart::AutoStart(std::string name, std::string target, std::string folder)
    : target_(std::move(target)), folder_(folder.empty() ? AutoStartFolder() : std::move(folder)) {
  // Uses folder_, since the parameter may have been moved from.
  path_ = folder_ + "/" + name + ".desktop";
}

bool AutoStart::Exists() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0;
}

Status AutoStart::Enable() const {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return Errorf("create {}: {}", folder_, ec.message());
  std::string text =
      "[Desktop Entry]\nType=Application\nName=LarimoCloud\nExec=" + QuoteExecArg(target_) +
      "\nX-GNOME-Autostart-enabled=true\n";
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError(errno, "create " + tmp);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // The rename swaps the entry in one step, so a reader finds the old text or the new, not a part.
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError(e, "write " + path_);
  }
  return Ok();
}

Status AutoStart::Disable() const {
  // Removing an entry that is not there is reported as an error too.
  if (::unlink(path_.c_str()) != 0) return ErrnoError(errno, "remove " + path_);
  return Ok();
}

}  // namespace larimo::platform
