/*
 * Checks the video frame code at three levels: the pure helpers, process handling with small shell
 * scripts, and whole thumbnails through the image cache. The scripts stand in for the tool, so
 * arguments, environment and deadline can be tested without it being installed. The RealTool tests
 * run the installed program on videos they generate themselves, and are skipped or failed when it
 * is absent, depending on the environment. Files live in temporary folders made for each test.
 */
#include "httpcache/ffmpeg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/task.h"
#include "device/disk_cache.h"
#include "httpcache/image_cache.h"
#include "testing/httpcache/test_images.h"
#include "testing/temp_dir.h"

namespace larimo::httpcache {
namespace {

using testutil::TempDir;

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// The temporary stream is closed at the end of its statement, before the program can be run. The
// explicit chmod then gives exactly `mode`, whatever the umask, which the group-writable case
// relies on.
void WriteProgram(const std::string& path, const std::string& text, mode_t mode = 0755) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// A missing file reads as an empty string, so a script that never ran shows up as a mismatch in
// the comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(FormatDurationSexagesimal, Texts) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    const char* want;
  };
  // The 10 s case guards the zero that belongs to the seconds, and 61 minutes checks the carry:
  // 3660 s is 1 hour, 1 minute and 0 seconds.
  const Case kCases[] = {
      {seconds(3), "0:00:03"},
      {seconds(20), "0:00:20"},
      {milliseconds(1500), "0:00:01.5"},
      {seconds(0), "0:00:00"},
      {seconds(10), "0:00:10"},
      {hours(2) + minutes(5) + seconds(7) + nanoseconds(1), "2:05:07.000000001"},
      {minutes(61), "1:01:00"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FormatDurationSexagesimal(c.d), c.want);
}

TEST(FindVideoTool, SearchOrderAndSafety) {
  TempDir t;
  const std::string script = "#!/bin/sh\nexit 0\n";
  WriteProgram(t / "unsafe/ffmpeg", script, 0775);  // group-writable
  WriteProgram(t / "plain/ffmpeg", script, 0644);   // not executable
  // A directory named like the program, which has to fail the regular-file check although its
  // execute bits are set.
  std::filesystem::create_directories(t / "dir/ffmpeg");
  WriteProgram(t / "good/ffmpeg", script);
  WriteProgram(t / "base/ffmpeg", script);
  WriteProgram(t / "exe/ffmpeg", script);
  std::filesystem::create_directories(t / "empty");
  struct Case {
    std::string path, base, exe, want;
  };
  // The first case passes over three unusable entries before the good one. The next two fall back
  // to the base folder and then to the executable's folder, and the last two find nothing.
  const Case kCases[] = {
      {t / "unsafe:" + t / "plain:" + t / "dir:" + t / "good", t / "base", t / "exe",
       t / "good/ffmpeg"},
      {t / "unsafe", t / "base", t / "exe", t / "base/ffmpeg"},
      {"", t / "empty", t / "exe", t / "exe/ffmpeg"},
      {"good", t / "empty", t / "empty", ""},  // a relative search entry is never used
      {"", t / "empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path + " | " + c.base + " | " + c.exe);
    EXPECT_EQ(FindVideoTool(c.path, c.base, c.exe), c.want);
  }
}

TEST(TranscodePipe, KillsAProgramPastItsDeadline) {
  TempDir t;
  // With exec the sleeping process takes over the shell's pid, so the kill reaches it directly. A
  // child of the shell would survive and keep the pipe open, and the read would go on waiting.
  WriteProgram(t / "hang", "#!/bin/sh\nexec sleep 600\n");
  auto frame =
      ImageFromVideo(t / "hang", t / "v.mp4", kVideoOffset, std::chrono::milliseconds(200));
  EXPECT_FALSE(frame.ok());
  // The frame call returns once the pipe closes, which can be before the waiting task has reaped
  // the process, so the end of that task is awaited separately.
  EXPECT_TRUE(WaitTasksGone("httpcache.transcode", std::chrono::seconds(10)));
}

TEST(TranscodePipe, StartFailureIsAnError) {
  // Here posix_spawn reports the failure, while the empty vector below is refused before a pipe is
  // even made.
  EXPECT_FALSE(TranscodePipe({"/nonexistent/ffmpeg", "-h"}).ok());
  EXPECT_FALSE(TranscodePipe({}).ok());
}

// A stand-in first on the search path records what it was asked and answers with a
// picture, so the arguments, the environment and the offset can be checked.
TEST(VideoThumbnail, ArgumentsAndOffsetOfTheTool) {
  TempDir t;
  ASSERT_TRUE(testing::WritePicture(t / "frame.jpg", 480, 270, ".jpg"));
  // "$@" leaves out the program's own name, so the recorded list starts at "-nostdin", one
  // argument to a line. The picture is sent last, after both record files are written.
  WriteProgram(t / "bin/ffmpeg", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + t / "args" +
                                     "'\necho \"$media_running_mode\" > '" + t / "env" +
                                     "'\nexec cat '" + t / "frame.jpg" + "'\n");
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("PATH", (t / "bin:" + saved).c_str(), 1);
  auto disk = device::NewDiskCache(t / "cache/tmp");
  auto images = NewImageCache(t / "data", disk, disk->CacheDir());
  setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(images->VideoTool(), t / "bin/ffmpeg");

  struct Case {
    const char* name;
    int64_t size;
    const char* offset;
  };
  // 900 MiB is 943,718,400 bytes, above the limit of 838,860,800, so the later offset applies. A
  // file of exactly the limit still gets 3 s.
  const Case kCases[] = {
      {"big.mp4", 900LL * 1024 * 1024, "0:00:20"},
      {"edge.mkv", kLargeVideoSize, "0:00:03"},
      {"small.avi", 10LL * 1024 * 1024, "0:00:03"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string video = t / c.name;
    { std::ofstream(video) << c.name; }
    // Extending the file this way sets its size without writing the data, so the 900 MiB case
    // takes hardly any disk space.
    ASSERT_EQ(truncate(video.c_str(), c.size), 0);  // sparse
    auto f = images->GetImage(video, c.name, 120, 90);
    ASSERT_TRUE(f.ok()) << f.error().text();
    (void)(*f)->Close();
    std::string want = std::string("-nostdin\n-ss\n") + c.offset +
                       "\n-protocol_whitelist\nfile\n-format_whitelist\n" +
                       std::string(kVideoFormats) + "\n-i\nfile:" + video +
                       "\n-frames:v\n1\n-vf\nscale=480:-2\n-f\nimage2pipe\npipe:\n";
    EXPECT_EQ(Slurp(t / "args"), want);
    EXPECT_EQ(Slurp(t / "env"), "run_ffmpeg\n");
  }
  // Stored: the tool is not asked again.
  std::filesystem::remove(t / "args");
  // The record file was just removed, so finding it again after this call would prove that the
  // tool had run.
  auto again = images->GetImage(t / "small.avi", "small.avi", 120, 90);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(std::filesystem::exists(t / "args"));

  // A video inside the cache folder is refused.
  std::filesystem::create_directories(disk->CacheDir());
  { std::ofstream(disk->CacheDir() + "/v.mp4") << "x"; }
  auto inCache = images->GetImage(disk->CacheDir() + "/v.mp4", "v.mp4", 120, 90);
  ASSERT_FALSE(inCache.ok());
  EXPECT_TRUE(Is(inCache.error(), ErrCachePath));
}

class RealTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // With both fallback folders empty, the search path is the sole source of the program.
    tool_ = FindVideoTool(path ? path : "", "", "");
    // In CI a missing tool fails the test, so these checks cannot drop out unnoticed; elsewhere it
    // is merely skipped.
    if (tool_.empty()) {
      if (InCi()) FAIL() << "ffmpeg is not installed";
      GTEST_SKIP() << "ffmpeg is not installed";
    }
  }
  // A video of `seconds` seconds, black until 2.5 s and white from then on.
  bool MakeVideo(const std::string& out, int seconds) {
    // Luma 235 and 16 are white and black in limited-range video, and chroma 128 is neutral. At 10
    // frames a second the switch at 2.5 s leaves the frame at 3 s well inside the white part.
    std::string cmd = tool_ + " -v error -nostdin -y -f lavfi -i color=c=black:s=160x120:r=10:d=" +
                      std::to_string(seconds) +
                      " -vf \"geq=lum='if(gte(T,2.5),235,16)':cb=128:cr=128\" -c:v mpeg4 "
                      "-pix_fmt yuv420p '" +
                      out + "'";
    return std::system(cmd.c_str()) == 0;
  }
  std::string tool_;
  TempDir t_;
};

TEST_F(RealTool, FrameAtThreeSecondsAndShortVideoFails) {
  // The grab is at 3 s: the four-second video has a frame there, while the two-second one has
  // already ended and must give an error.
  ASSERT_TRUE(MakeVideo(t_ / "four.mp4", 4));
  ASSERT_TRUE(MakeVideo(t_ / "two.mp4", 2));
  auto disk = device::NewDiskCache(t_ / "cache/tmp");
  ImageCache images(t_ / "data", disk, disk->CacheDir(), tool_);

  auto f = images.GetImage(t_ / "four.mp4", "four.mp4", 120, 120);
  ASSERT_TRUE(f.ok()) << f.error().text();
  std::string jpeg;
  uint8_t buf[8192];
  // Reads until the first error, which includes the ordinary end of the file; a cut-off picture
  // would be left for the JPEG check below to notice.
  for (auto n = (*f)->Read(MutableBytes(buf, sizeof buf)); n.ok();
       n = (*f)->Read(MutableBytes(buf, sizeof buf))) {
    jpeg.append(reinterpret_cast<char*>(buf), *n);
  }
  (void)(*f)->Close();
  int w = 0, h = 0;
  double mean = 0;
  ASSERT_TRUE(testing::JpegInfo(jpeg, &w, &h, &mean));
  EXPECT_EQ(w, 120);
  EXPECT_EQ(h, 120);
  EXPECT_GT(mean, 200.0);  // the white part: the frame after 2.5 s

  auto short_ = images.GetImage(t_ / "two.mp4", "two.mp4", 120, 120);
  EXPECT_FALSE(short_.ok());
}

// A playlist dressed up as a video must not make the tool read the file it names.
TEST_F(RealTool, PlaylistNamedAsVideoIsRefused) {
  ASSERT_TRUE(MakeVideo(t_ / "other.mp4", 4));
  std::ofstream(t_ / "list.mp4") << "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n"
                                 << t_ / "other.mp4"
                                 << "\n#EXT-X-ENDLIST\n";
  std::ofstream(t_ / "concat.mp4") << "ffconcat version 1.0\nfile '" << t_ / "other.mp4"
                                   << "'\n";
  for (const char* name : {"list.mp4", "concat.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ImageFromVideo(tool_, t_ / name, kVideoOffset).ok());
  }
  // The video that both lists point at works when named directly, so the refusals above are not
  // caused by an unusable file.
  EXPECT_TRUE(ImageFromVideo(tool_, t_ / "other.mp4", kVideoOffset).ok());
}

}  // namespace
}  // namespace larimo::httpcache
