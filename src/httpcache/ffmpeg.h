// Video frames through the external ffmpeg program. The program is run from an argument
// vector (never a shell), reads only the named local file through its "file" protocol and
// only from a video container format, and is killed when it outlives its deadline, so a
// crafted file can neither reach other files nor hold a task for ever.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "base/time.h"

namespace larimo::httpcache {

inline constexpr Duration kVideoToolDeadline = std::chrono::seconds(30);
inline constexpr int64_t kMaxFrameBytes = 32 * 1024 * 1024;  // bytes of one grabbed frame
inline constexpr int64_t kLargeVideoSize = 838'860'800;      // bytes; larger videos skip further in
inline constexpr Duration kVideoOffset = std::chrono::seconds(3);
inline constexpr Duration kLargeVideoOffset = std::chrono::seconds(20);

// Demuxers the program may pick for an input: video containers only, so a playlist or a
// concatenation list dressed up as a video cannot pull in other files.
inline constexpr std::string_view kVideoFormats = "mov,matroska,webm,avi,asf,flv,mpeg,mpegts,rm";

// Hours, then two-digit minutes and seconds, then nine digits of nanoseconds, with
// trailing zeros and then a trailing dot cut off: 3 s -> "0:00:03", 1.5 s -> "0:00:01.5".
std::string FormatDurationSexagesimal(Duration d);

// Whether `path` is a program we are willing to run: a regular executable file owned by
// root or by this user and writable by nobody else.
bool IsSafeProgram(const std::string& path);

// The ffmpeg program to run: the first safe "ffmpeg" in the directories of `searchPath`
// (colon-separated), else in `baseDir`, else in `exeDir` when that differs from `baseDir`;
// empty when none is found.
std::string FindVideoTool(std::string_view searchPath, const std::string& baseDir,
                          const std::string& exeDir);

// The folder of the running executable, empty when unknown.
std::string ExecutableDir();

// The argument vector that grabs one frame of `videoPath` at `offset`, scaled to 480
// pixels wide, as an image on the program's standard output.
std::vector<std::string> FrameArguments(const std::string& tool, const std::string& videoPath,
                                        Duration offset);

// The standard output of a running program. Closing (or dropping) it closes the pipe; the
// process itself is reaped by a task of its own.
class ProcessOutput final : public Reader {
 public:
  explicit ProcessOutput(int fd) : fd_(fd) {}
  ~ProcessOutput() override;
  ProcessOutput(const ProcessOutput&) = delete;
  ProcessOutput& operator=(const ProcessOutput&) = delete;
  Result<size_t> Read(MutableBytes buf) override;

 private:
  int fd_;
};

// Starts args[0] with args[1..] (at least the program is given), this process's
// environment plus "media_running_mode=run_ffmpeg", standard input and error on /dev/null
// and no other inherited descriptors. A task waits for the process, kills it once
// `deadline` has passed and logs "command failed:" at debug level when it ends in failure.
Result<std::unique_ptr<ProcessOutput>> TranscodePipe(const std::vector<std::string>& args,
                                                     Duration deadline = kVideoToolDeadline);

// The bytes of the one image the tool writes for the frame at `offset` (at most
// kMaxFrameBytes); an error when it cannot be started or writes nothing.
Result<std::string> ImageFromVideo(const std::string& tool, const std::string& videoPath,
                                   Duration offset, Duration deadline = kVideoToolDeadline);

}  // namespace larimo::httpcache
