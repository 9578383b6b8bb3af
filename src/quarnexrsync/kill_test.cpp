// kill -9 of the sending or the receiving process at a random point of a transfer, then a
// retry: the result is byte-exact and the retry continues from the receiver's journal.
// Both ends are processes of the test driver rsync_endpoint, linked over loopback TCP.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testing/quarnexrsync/test_util.h"
#include "testing/temp_dir.h"

#ifndef RSYNC_KILL_FILE_MIB
#define RSYNC_KILL_FILE_MIB 40
#endif

namespace larimo::quarnexrsync {
namespace {

using testing::RandomBytes;
using testing::ReadFile;
namespace stdfs = std::filesystem;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kFileBytes = size_t{RSYNC_KILL_FILE_MIB} * kMiB;

extern "C" char** environ;

// A driver process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> all = {RSYNC_ENDPOINT};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~Child() {
    Kill();
    if (stdin_ >= 0) close(stdin_);
    fclose(out_);
  }
  // The next line of output without its newline; empty at the end.
  std::string Line() {
    char buf[512];
    if (fgets(buf, sizeof buf, out_) == nullptr) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap();
  }
  int Wait() { return Reap(); }
  void Say(std::string_view line) {
    std::string s(line);
    s += '\n';
    if (write(stdin_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
  }

 private:
  int Reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
};

struct Receiver {
  std::unique_ptr<Child> child;
  std::string addr;
  Receiver(const std::string& root) {
    child = std::make_unique<Child>(std::vector<std::string>{"receive", root, "u1"});
    std::string line = child->Line();
    EXPECT_EQ(line.rfind("listening ", 0), 0u) << line;
    addr = line.substr(10);
  }
};

// Runs a sender to the end; its "done ..." or "error ..." line.
std::string SendAll(const std::string& addr, const std::string& src, const std::string& dst) {
  Child s({"send", addr, src, dst});
  std::string last, line;
  while (!(line = s.Line()).empty()) last = line;
  s.Wait();
  return last;
}

long long Field(const std::string& done, const std::string& key) {
  auto at = done.find(key + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(done.substr(at + key.size() + 1));
}

enum class Victim { kSender, kReceiver };

// Runs the sender `args` against `r` and kills `victim` once the sender reported `killAt`
// bytes sent. A killed receiver leaves the sender failing (its exit status goes to
// `senderStatus`) and is started again on `root`; a killed sender leaves the receiver's
// exchange to end on its own, which is waited for.
void SendAndKill(const std::vector<std::string>& args, Victim victim, uint64_t killAt,
                 const std::string& root, std::unique_ptr<Receiver>& r, int* senderStatus) {
  Child s(args);
  std::string line;
  bool killed = false;
  while (!(line = s.Line()).empty()) {
    if (line.rfind("sent ", 0) == 0 && std::stoull(line.substr(5)) >= killAt) {
      (victim == Victim::kSender ? s : *r->child).Kill();
      killed = true;
      break;
    }
  }
  ASSERT_TRUE(killed) << "the transfer ended before the kill point: " << line;
  if (victim == Victim::kReceiver) {
    while (!(line = s.Line()).empty()) {
    }
    *senderStatus = s.Wait();
    r = std::make_unique<Receiver>(root);
  } else {
    r->child->Say("wait");
    while ((line = r->child->Line()) != "idle") ASSERT_FALSE(line.empty());
  }
}

void KillAndResume(Victim victim, bool delta, uint64_t seed) {
  testutil::TempDir dir;
  dir.Mkdir("src");
  dir.Mkdir("root");
  std::mt19937_64 rng(seed);
  const std::string src = dir / "src/file", dst = dir / "root/file";
  std::string data = RandomBytes(rng, kFileBytes + 1234);
  uint64_t expectSent = data.size();
  if (delta) {
    // The base differs from the source in every eighth block: about an eighth travels.
    std::string base = data;
    for (size_t b = 3; b * 4096 < base.size(); b += 8) base[b * 4096 + 7] ^= 0x5A;
    testing::WriteFile(dst, base);
    expectSent = data.size() / 8;
  }
  testing::WriteFile(src, data);
  // A random point between a fifth and four fifths of the way.
  const uint64_t killAt = expectSent / 5 + rng() % (expectSent * 3 / 5);

  auto r = std::make_unique<Receiver>(dir / "root");
  int senderStatus = 0;
  SendAndKill({"send", r->addr, src, dst}, victim, killAt, dir / "root", r, &senderStatus);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  if (victim == Victim::kReceiver) {
    EXPECT_NE(senderStatus, 0);
  }
  ASSERT_TRUE(stdfs::exists(dst + ".ops"));

  const std::string done = SendAll(r->addr, src, dst);
  ASSERT_EQ(done.rfind("done ", 0), 0u) << done;
  const long long start = Field(done, "start");
  const long long resent = delta ? Field(done, "literal") : Field(done, "direct");
  std::printf("killed %s at %llu of ~%llu bytes; retry resumed at %lld, re-sent %lld bytes\n",
              victim == Victim::kSender ? "sender" : "receiver",
              static_cast<unsigned long long>(killAt), static_cast<unsigned long long>(expectSent),
              start, resent);
  EXPECT_GT(start, 0) << "the retry started from zero";
  EXPECT_EQ(Field(done, "delta"), delta ? 1 : 0);
  EXPECT_TRUE(ReadFile(dst) == data) << "the result differs from the source";
  EXPECT_FALSE(stdfs::exists(dst + ".ops"));
  EXPECT_FALSE(stdfs::exists(dst + ".syn"));
}

struct Case {
  const char* name;
  Victim victim;
  bool delta;
};
const Case kCases[] = {
    {"sender, new file", Victim::kSender, false},
    {"receiver, new file", Victim::kReceiver, false},
    {"sender, delta", Victim::kSender, true},
    {"receiver, delta", Victim::kReceiver, true},
};

// The long variant is its own suite, so that test names say which file size they run.
#if RSYNC_KILL_FILE_MIB >= 1024
#define KILL_SUITE KillAndResumeOneGiB
#else
#define KILL_SUITE KillAndResume
#endif

TEST(KILL_SUITE, EitherEndAtARandomPoint) {
  const uint64_t seed = std::random_device()();
  std::printf("seed %llu, file %zu MiB\n", static_cast<unsigned long long>(seed),
              kFileBytes / kMiB);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KillAndResume(c.victim, c.delta, seed + (&c - kCases));
  }
}

#if RSYNC_KILL_FILE_MIB < 1024
// A folder of kFolderFiles files of about kFolderFileBytes each.
constexpr size_t kFolderFiles = 24;
constexpr size_t kFolderFileBytes = kMiB;
constexpr size_t kSenderWorkers = 5;  // files a folder's sender has in flight at most

std::vector<std::string> SideFiles(const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".ops" || ext == ".syn") out.push_back(e.path().string());
  }
  return out;
}

// kill -9 of either end during a folder copy, then the copy again: the tree arrives
// byte-exact, the files that had arrived cost no data again, the cut ones resume, and no
// journal is left behind.
void KillDuringFolderCopy(Victim victim, uint64_t seed) {
  testutil::TempDir dir;
  dir.Mkdir("root");
  std::mt19937_64 rng(seed);
  const stdfs::path src = dir / "src/tree";
  const std::string dst = dir / "root/tree";
  uint64_t total = 0;
  for (size_t i = 0; i < kFolderFiles; ++i) {
    const std::string name = "part" + std::to_string(i / 8) + "/f" + std::to_string(i) + ".bin";
    stdfs::create_directories((src / name).parent_path());
    std::string data = RandomBytes(rng, kFolderFileBytes + i * 37);
    total += data.size();
    testing::WriteFile((src / name).string(), data);
  }
  stdfs::create_directories(src / "empty");
  const uint64_t killAt = total / 3 + rng() % (total / 3);

  auto r = std::make_unique<Receiver>(dir / "root");
  int senderStatus = 0;
  SendAndKill({"senddir", r->addr, src.string(), dst, "u1"}, victim, killAt, dir / "root", r,
              &senderStatus);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_FALSE(SideFiles(dir / "root").empty()) << "no journal of the cut files";

  Child again({"senddir", r->addr, src.string(), dst, "u1"});
  std::string done, line;
  while (!(line = again.Line()).empty()) done = line;
  again.Wait();
  ASSERT_EQ(done.rfind("done ", 0), 0u) << done;
  const long long resent = Field(done, "bytes");
  std::printf("killed %s at %llu of %llu bytes; the copy again sent %lld bytes\n",
              victim == Victim::kSender ? "sender" : "receiver",
              static_cast<unsigned long long>(killAt), static_cast<unsigned long long>(total),
              resent);
  // At most the files the workers held at the kill go again in full.
  const uint64_t bound =
      total - killAt + (kSenderWorkers + 1) * (kFolderFileBytes + kFolderFiles * 37);
  EXPECT_LT(static_cast<uint64_t>(resent), bound);
  EXPECT_LT(static_cast<uint64_t>(resent), total);

  std::vector<std::string> want, got;
  for (const auto& e : stdfs::recursive_directory_iterator(src)) {
    const std::string rel = stdfs::relative(e.path(), src).generic_string();
    want.push_back(rel + (e.is_directory() ? "/" : "=" + ReadFile(e.path().string())));
  }
  for (const auto& e : stdfs::recursive_directory_iterator(dst)) {
    const std::string rel = stdfs::relative(e.path(), dst).generic_string();
    got.push_back(rel + (e.is_directory() ? "/" : "=" + ReadFile(e.path().string())));
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(want == got) << "the copied tree differs from the source";
  EXPECT_TRUE(SideFiles(dir / "root").empty());
}

TEST(KillAndResume, FolderCopyEitherEnd) {
  const uint64_t seed = std::random_device()();
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  for (Victim v : {Victim::kSender, Victim::kReceiver}) {
    SCOPED_TRACE(v == Victim::kSender ? "sender" : "receiver");
    KillDuringFolderCopy(v, seed + static_cast<int>(v));
  }
}
#endif

}  // namespace
}  // namespace larimo::quarnexrsync
