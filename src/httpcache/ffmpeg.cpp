/*
 * Grabs a still image from a video by running an external program and reading its standard output
 * through a pipe. ImageFromVideo builds the arguments, has TranscodePipe start the process, and
 * collects the output up to a size limit. Meanwhile a separate task in WaitProcess enforces the
 * deadline and reaps the child, so the reader learns of the end through the pipe closing and not
 * from the exit status. The lookup functions choose which program may be run.
 */
#include "httpcache/ffmpeg.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/error.h"
#include "base/task.h"
#include "lib/logger/logger.h"

extern char** environ;

namespace larimo::httpcache {
namespace {

const logger::Logger& Log() {
  static const logger::Logger kLog = logger::Facility("httpcache", "httpcache logging");
  return kLog;
}

// Takes the error number as an argument because posix_spawn returns its error instead of setting
// errno.
Error ErrnoError(std::string_view what, int err) {
  return NewError(fmt::format("{}: {}", what, std::strerror(err)));
}

// Waits for `pid` to end, killing it once `deadline` has passed, and reaps it.
void WaitProcess(pid_t pid, Duration deadline, const std::string& program) {
  // A pidfd becomes readable when the process ends, which lets poll wait for the exit with a time
  // limit.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    // The end is fixed once on the steady clock, so a poll restarted after a signal does not
    // lengthen the wait.
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // The child has not been reaped yet, so its pid cannot have passed to another process.
        kill(pid, SIGKILL);
        break;
      }
      pollfd p{pidfd, POLLIN, 0};
      // The cap keeps the millisecond count within poll's int; a wait that ends early just goes
      // round the loop again.
      int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) break;
    }
    close(pidfd);
  }
  int status = 0;
  // Runs after a kill as well, since a child that is never waited for would stay a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::string why = WIFSIGNALED(status) ? fmt::format("signal: {}", WTERMSIG(status))
                                        : fmt::format("exit status {}", WEXITSTATUS(status));
  Log().Debugln("command failed:", program, why);
}

}  // namespace

std::string FormatDurationSexagesimal(Duration d) {
  int64_t ns = d.count();
  int64_t total = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // For 10 s this gives "0:00:10.000000000". Cutting zeros stops at the dot, and the dot goes in a
  // second pass, so the zero of the "10" survives.
  std::string s =
      fmt::format("{}:{:02}:{:02}.{:09}", total / 3600, total / 60 % 60, total % 60, frac);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool IsSafeProgram(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the type, owner and mode checked below are those of the
  // target.
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return access(path.c_str(), X_OK) == 0;
}

std::string FindVideoTool(std::string_view searchPath, const std::string& baseDir,
                          const std::string& exeDir) {
  size_t i = 0;
  // With "<=" the text after a trailing colon counts as an empty element. For "/a:/b" the start
  // goes 0, 3, then 6, which is past the size of 5.
  while (i <= searchPath.size()) {
    size_t j = searchPath.find(':', i);
    if (j == std::string_view::npos) j = searchPath.size();
    std::string dir(searchPath.substr(i, j - i));
    i = j + 1;
    // An empty element means the working directory: never a place to take a program from.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/ffmpeg";
    if (IsSafeProgram(candidate)) return candidate;
  }
  if (!baseDir.empty()) {
    std::string candidate = baseDir + "/ffmpeg";
    if (IsSafeProgram(candidate)) return candidate;
  }
  if (!exeDir.empty() && exeDir != baseDir) {
    std::string candidate = exeDir + "/ffmpeg";
    if (IsSafeProgram(candidate)) return candidate;
  }
  return "";
}

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().string();
}

std::vector<std::string> FrameArguments(const std::string& tool, const std::string& videoPath,
                                        Duration offset) {
  // "-ss" stands before "-i" so that it seeks in the input. The "file:" prefix keeps a path with a
  // colon from being read as another protocol, and -2 derives an even height from the aspect
  // ratio.
  return {tool,
          "-nostdin",
          "-ss",
          FormatDurationSexagesimal(offset),
          "-protocol_whitelist",
          "file",
          "-format_whitelist",
          std::string(kVideoFormats),
          "-i",
          "file:" + videoPath,
          "-frames:v",
          "1",
          "-vf",
          "scale=480:-2",
          "-f",
          "image2pipe",
          "pipe:"};
}

ProcessOutput::~ProcessOutput() {
  if (fd_ >= 0) close(fd_);
}

Result<size_t> ProcessOutput::Read(MutableBytes buf) {
  // A zero-length read returns 0, which would be mistaken for the end of the output below.
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF;
    if (errno != EINTR) return ErrnoError("read pipe", errno);
  }
}

Result<std::unique_ptr<ProcessOutput>> TranscodePipe(const std::vector<std::string>& args,
                                                     Duration deadline) {
  if (args.empty()) return NewError("no program to run");
  std::vector<char*> argv;
  // The pointers borrow from `args`, which must stay unchanged until posix_spawn returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string mode = "media_running_mode=run_ffmpeg";
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  envp.push_back(mode.data());
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the dup2
  // copy on descriptor 1 does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The actions run in the order added: the pipe must already be on descriptor 1 before everything
  // from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end open, the reader would never see the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return ErrnoError("start " + args[0], rc);
  }
  // The task gets copies because it can outlive `args` and this call.
  Go("httpcache.transcode",
     [pid, deadline, program = args[0]] { WaitProcess(pid, deadline, program); });
  return std::make_unique<ProcessOutput>(fds[0]);
}

Result<std::string> ImageFromVideo(const std::string& tool, const std::string& videoPath,
                                   Duration offset, Duration deadline) {
  LARIMO_ASSIGN_OR_RETURN(auto out,
                          TranscodePipe(FrameArguments(tool, videoPath, offset), deadline));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    auto n = out->Read(MutableBytes(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF)) break;
      return n.error();
    }
    // Checked before appending, so `data` never exceeds the limit: exactly 32 MiB passes, one byte
    // more fails. Returning drops `out` and closes the read end.
    if (static_cast<int64_t>(data.size() + *n) > kMaxFrameBytes) {
      return NewError("video frame too big");
    }
    data.append(buf, *n);
  }
  if (data.empty()) return NewError("no video frame at the offset");
  return data;
}

}  // namespace larimo::httpcache
