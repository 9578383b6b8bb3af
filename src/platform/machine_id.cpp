/*
 * Reads a small file into a bounded buffer and returns its text with the blanks at both ends cut
 * off. The digits are not checked, so other text within the size limit passes as an id too.
 */
#include "platform/machine_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace larimo::platform {
namespace {

// The file holds 32 hexadecimal digits and a line end; anything far larger is not one.
constexpr size_t kMaxMachineIdFile = 4096;  // bytes

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<std::string> MachineId(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  // The spare byte reveals a file over the limit: 4096 bytes pass, while a longer file fills all
  // 4097.
  std::string text(kMaxMachineIdFile + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      // Kept now because close may change errno.
      int err = errno;
      ::close(fd);
      return ErrnoError(err, "read " + path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > kMaxMachineIdFile) return Errorf("read {}: too large for a machine id", path);
  text.resize(got);
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  if (begin == end) return Errorf("read {}: empty machine id", path);
  return text.substr(begin, end - begin);
}

}  // namespace larimo::platform
