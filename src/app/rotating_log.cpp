/*
 * Appends log data to one live file and, before a write would pass the size limit, moves that file
 * aside under a time-stamped name and starts a new one. Write takes the mutex, opens the file if
 * none is open, rotates if needed and then writes; the Locked methods run under that same mutex
 * and share fd_ and size_. Rotation goes in a fixed order: close, rename, reopen, compress the
 * copy, then clear out old copies. The directory itself is the only record of the copies: their
 * times are read back from the names that BackupName gave them.
 */
#include "app/rotating_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

namespace larimo::app {
namespace {

constexpr mode_t kDirMode = 0700;  // the data folder holds credentials: owner only
constexpr mode_t kFileMode = 0644;

// "/d/larimo.log" gives "/d", "/larimo.log" gives "/" (the one slash is kept), and a bare
// "larimo.log" gives ".".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}
std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
// "larimo.log" -> ("larimo", ".log")
std::pair<std::string, std::string> SplitExt(const std::string& name) {
  auto dot = name.rfind('.');
  // A dot in first place starts a hidden name, not an extension: ".log" is all stem.
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// write may take only part of the data, so the loop goes on with the rest. After an error, the
// part already taken stays in the file.
Status WriteAll(int fd, Bytes data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write log");
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

// Compresses `src` into `src.gz` (through a temporary name) and removes `src`.
Status Gzip(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError(errno, "open " + src);
  std::string tmp = src + ".gz.tmp";
  gzFile out = gzopen(tmp.c_str(), "wb");
  if (out == nullptr) {
    ::close(in);
    return Errorf("gzopen {} failed", tmp);
  }
  char buf[64 * 1024];
  Status st;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = ErrnoError(errno, "read " + src);
      break;
    }
    if (n == 0) break;
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != n) {
      st = Errorf("gzwrite {} failed", tmp);
      break;
    }
  }
  ::close(in);
  // gzclose writes out what zlib still buffers, so the copy counts as complete only once it
  // succeeds. An earlier error is kept in preference to this one.
  if (gzclose(out) != Z_OK && st.ok()) st = Errorf("gzclose {} failed", tmp);
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), (src + ".gz").c_str()) != 0) {
    // errno is saved first because unlink may overwrite it.
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError(e, "rename " + tmp);
  }
  ::unlink(src.c_str());
  return Ok();
}

}  // namespace

RotatingLog::RotatingLog(RotatingLogOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : &SystemClock()) {}

RotatingLog::~RotatingLog() { Close().IgnoreError(); }  // Close never fails

std::string RotatingLog::BackupName(const std::string& path, WallTime t) {
  auto [stem, ext] = SplitExt(BaseOf(path));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The division rounds towards zero, so times before 1970 need a step down to keep the
  // milliseconds positive: ms = -1 gives secs 0, then -1, and millis 999.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  if (ms < 0 && ms % 1000 != 0) secs -= 1;
  int millis = static_cast<int>(((ms % 1000) + 1000) % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string name =
      fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, ext);
  std::string dir = DirOf(path);
  return dir == "." && path.find('/') == std::string::npos ? name : dir + "/" + name;
}

Status RotatingLog::OpenLocked() {
  std::error_code ec;
  std::filesystem::path dir(DirOf(opts_.path));
  // The mode is set only on a folder made here; one that already exists keeps its own.
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errorf("can't make directories for new logfile: {}", ec.message());
    ::chmod(dir.c_str(), kDirMode);
  }
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return ErrnoError(errno, "open " + opts_.path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError(e, "stat " + opts_.path);
  }
  // The descriptor is kept only once the size is known too. Starting from the size on disk makes
  // content from an earlier run count towards the limit.
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

Status RotatingLog::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // With fd_ at -1, a failure further down leaves a state from which the next Write simply opens
    // the file again.
    fd_ = -1;
  }
  std::string backup = BackupName(opts_.path, clock_->WallNow());
  // A live file that has vanished (ENOENT) leaves nothing to move, and rotation goes on with a new
  // file.
  if (::rename(opts_.path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return ErrnoError(errno, "can't rename log file");
  }
  if (auto st = OpenLocked(); !st) return st;
  // A copy that cannot be compressed stays as it is.
  if (opts_.compress) Gzip(backup).IgnoreError();

  // Runs after compression, so the newest copy is seen under its final name.
  CleanupLocked();
  return Ok();
}

void RotatingLog::CleanupLocked() {
  auto [stem, ext] = SplitExt(BaseOf(opts_.path));
  std::string prefix = stem + "-";
  std::string dir = DirOf(opts_.path);
  struct Backup {
    WallTime t;
    std::string path;
  };
  std::vector<Backup> backups;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(prefix.size());
    std::string stamp;
    // The 3 is the length of ".gz". For "larimo-2025-12-17T03-04-05.006.log.gz" the rest has 30
    // characters; less 4 for ".log" and 3 for ".gz", the 23 of the time stamp remain.
    if (rest.size() > ext.size() + 3 && rest.ends_with(ext + ".gz")) {
      stamp = rest.substr(0, rest.size() - ext.size() - 3);
    } else if (rest.size() > ext.size() && rest.ends_with(ext)) {
      stamp = rest.substr(0, rest.size() - ext.size());
    } else {
      continue;
    }
    std::tm tm{};
    int millis = 0;
    // All seven numbers must be read, so a file such as "larimo-old.log" is passed over and never
    // removed.
    if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis) != 7) {
      continue;
    }
    // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, matching the
    // gmtime_r in BackupName.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    WallTime t =
        std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
    backups.push_back({t, dir + "/" + name});
  }
  ::closedir(d);
  // Newest first, so the index of a copy is the number of copies ahead of it: with maxBackups 1,
  // index 0 stays and index 1 goes.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.t > b.t; });
  WallTime cutoff = clock_->WallNow() - opts_.maxAge;
  for (size_t i = 0; i < backups.size(); ++i) {
    // A limit of zero or less turns that check off, for the count and the age alike.
    bool tooMany = opts_.maxBackups > 0 && i >= static_cast<size_t>(opts_.maxBackups);
    bool tooOld = opts_.maxAge > Duration::zero() && backups[i].t < cutoff;
    if (tooMany || tooOld) ::unlink(backups[i].path.c_str());
  }
}

Status RotatingLog::Write(Bytes data) {
  std::lock_guard<std::mutex> l(mu_);
  // True on the first write, after Close, and after a rotation that failed halfway.
  if (fd_ < 0) {
    if (auto st = OpenLocked(); !st) return st;
  }
  // With a limit of 10, 6 + 4 bytes still fit, while 3 more would make 13 and rotate first. An
  // empty file is never rotated, so a single write larger than the limit goes into it whole.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > opts_.maxBytes) {
    if (auto st = RotateLocked(); !st) return st;
  }
  auto st = WriteAll(fd_, data);
  size_ += static_cast<int64_t>(data.size());
  return st;
}

Status RotatingLog::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return Ok();
}

}  // namespace larimo::app
