// A session process killed with SIGKILL in the middle of a cycle, with edits on both sides,
// and started again: the restarted session carries on from its saved files, and both folders
// end as the edits and the mode imply, with nothing of the stopped cycle left behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lib/logger/child_for_test.h"
#include "ostrel/pkg/session/controller.h"
#include "ostrel/pkg/sync/hasher.h"
#include "ostrel/pkg/sync/modes.h"

extern char** environ;

namespace larimo::ostrel::session {
namespace {

namespace stdfs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Longest wait for the child to reach the point where it is killed.
constexpr int kStopWaitMs = 30'000;

void Write(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string Sha1(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  auto h = sync::NewSHA1Hasher();
  h->Write(Bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return h->Sum();
}

std::string Sha1Of(std::string_view data) {
  auto h = sync::NewSHA1Hasher();
  h->Write(Bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return h->Sum();
}

// Every path under `root` (work files included, so leftovers show) to its content's digest,
// "/" for folders.
Tree Hashed(const stdfs::path& root) {
  Tree out;
  if (!stdfs::exists(root)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    out[stdfs::relative(e.path(), root).string()] = e.is_directory() ? "/" : Sha1(e.path());
  }
  return out;
}

// Contents to the digests Hashed gives.
Tree Expect(std::initializer_list<std::pair<const std::string, std::string>> files) {
  Tree out;
  for (const auto& [path, content] : files) out[path] = content == "/" ? "/" : Sha1Of(content);
  return out;
}

// Starts the probe with its standard output on a pipe; the caller reads and reaps.
struct Child {
  pid_t pid = -1;
  int out = -1;

  Child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> a = {SESSION_PROBE};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid, SESSION_PROBE, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }

  // Reads until a line starting with `prefix` arrives; answers the line, or "" at the end of
  // the output or after the time limit.
  std::string WaitForLine(std::string_view prefix) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
    for (;;) {
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return "";
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[256];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // Kills with SIGKILL and reaps; answers whether the signal ended it.
  bool Kill() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::string buffer;
};

struct ModeCase {
  sync::SynchronizationMode mode;
  Tree alpha, beta;  // both folders after the edits are synchronized
  bool conflict;
};

// The edits of every case, made after the first cycle.
void EditBothSides(const std::string& alpha, const std::string& beta) {
  Write(alpha + "/a.txt", "A2");
  Write(alpha + "/alpha-new.txt", "AN");
  stdfs::remove(alpha + "/keep.txt");
  Write(alpha + "/both.txt", "alpha2");
  Write(beta + "/b.txt", "B2");
  Write(beta + "/beta-new.txt", "BN");
  stdfs::remove(beta + "/sub/deep.txt");
  Write(beta + "/both.txt", "beta2");
}

const ModeCase& Case(sync::SynchronizationMode mode) {
  // Alpha starts with a.txt, both.txt, keep.txt and sub/deep.txt; beta with b.txt and an
  // equal both.txt.
  static const ModeCase kCases[] = {
      {sync::SynchronizationModeTwoWaySafe,
       Expect({{"a.txt", "A2"},
               {"alpha-new.txt", "AN"},
               {"both.txt", "alpha2"},
               {"b.txt", "B2"},
               {"beta-new.txt", "BN"},
               {"sub", "/"}}),
       Expect({{"a.txt", "A2"},
               {"alpha-new.txt", "AN"},
               {"both.txt", "beta2"},
               {"b.txt", "B2"},
               {"beta-new.txt", "BN"},
               {"sub", "/"}}),
       true},
      {sync::SynchronizationModeTwoWayResolved,
       Expect({{"a.txt", "A2"},
               {"alpha-new.txt", "AN"},
               {"both.txt", "alpha2"},
               {"b.txt", "B2"},
               {"beta-new.txt", "BN"},
               {"sub", "/"}}),
       Expect({{"a.txt", "A2"},
               {"alpha-new.txt", "AN"},
               {"both.txt", "alpha2"},
               {"b.txt", "B2"},
               {"beta-new.txt", "BN"},
               {"sub", "/"}}),
       false},
      // Beta's own files stay on beta; its deletion of alpha's file is undone.
      {sync::SynchronizationModeOneWaySafe,
       Expect({{"a.txt", "A2"},
               {"alpha-new.txt", "AN"},
               {"both.txt", "alpha2"},
               {"sub", "/"},
               {"sub/deep.txt", "deep"}}),
       Expect({{"a.txt", "A2"},
               {"alpha-new.txt", "AN"},
               {"both.txt", "beta2"},
               {"b.txt", "B2"},
               {"beta-new.txt", "BN"},
               {"sub", "/"},
               {"sub/deep.txt", "deep"}}),
       true},
      {sync::SynchronizationModeOneWayReplica,
       Expect({{"a.txt", "A2"},
               {"alpha-new.txt", "AN"},
               {"both.txt", "alpha2"},
               {"sub", "/"},
               {"sub/deep.txt", "deep"}}),
       Expect({{"a.txt", "A2"},
               {"alpha-new.txt", "AN"},
               {"both.txt", "alpha2"},
               {"sub", "/"},
               {"sub/deep.txt", "deep"}}),
       false},
  };
  for (const ModeCase& c : kCases) {
    if (c.mode == mode) return c;
  }
  std::abort();
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/session-crash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Runs the probe to its end; answers its "conflicts" line.
  std::string RunToEnd(const std::vector<std::string>& args) {
    auto r = testing_child::RunChild(SESSION_PROBE, args, {});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t at = r.out.find("conflicts ");
    return at == std::string::npos ? "" : r.out.substr(at, r.out.find('\n', at) - at);
  }

  std::string dir_;
};

struct CrashCase {
  sync::SynchronizationMode mode;
  CyclePoint point;
  const char* name;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class KilledCycle : public CrashTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(KilledCycle, ResumesFromSavedStateAndConverges) {
  const CrashCase& c = GetParam();
  const std::string home = dir_ + "/home", alpha = dir_ + "/alpha", beta = dir_ + "/beta";
  stdfs::create_directories(home);
  Write(alpha + "/a.txt", "A");
  Write(alpha + "/both.txt", "same");
  Write(alpha + "/keep.txt", "K");
  Write(alpha + "/sub/deep.txt", "deep");
  Write(beta + "/b.txt", "B");
  Write(beta + "/both.txt", "same");
  RunToEnd({home, "create", alpha, beta, std::to_string(static_cast<int>(c.mode))});
  EditBothSides(alpha, beta);

  {
    Child child({home, "flush", std::to_string(static_cast<int>(c.point))});
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.WaitForLine("stopped"), "stopped " + std::to_string(c.point));
    ASSERT_TRUE(child.Kill());
  }

  const ModeCase& want = Case(c.mode);
  EXPECT_EQ(RunToEnd({home, "flush"}), want.conflict ? "conflicts 1" : "conflicts 0");
  EXPECT_EQ(Hashed(alpha), want.alpha);
  EXPECT_EQ(Hashed(beta), want.beta);
  // The next cycle finds nothing more to do, and the staging area is empty.
  RunToEnd({home, "flush"});
  EXPECT_EQ(Hashed(alpha), want.alpha);
  EXPECT_EQ(Hashed(beta), want.beta);
  EXPECT_EQ(Hashed(home + "/.sync2way/staging"), Tree{});
}

// Killed with everything staged and nothing applied, with alpha's side applied and beta's
// not (only two-way modes change alpha), and with both applied but the archive not saved.
const CrashCase kCrashCases[] = {
    {sync::SynchronizationModeTwoWaySafe, CyclePointStaged, "TwoWaySafeStaged"},
    {sync::SynchronizationModeTwoWaySafe, CyclePointAlphaTransitioned, "TwoWaySafeAlphaApplied"},
    {sync::SynchronizationModeTwoWaySafe, CyclePointTransitioned, "TwoWaySafeBothApplied"},
    {sync::SynchronizationModeTwoWayResolved, CyclePointStaged, "TwoWayResolvedStaged"},
    {sync::SynchronizationModeTwoWayResolved, CyclePointAlphaTransitioned,
     "TwoWayResolvedAlphaApplied"},
    {sync::SynchronizationModeTwoWayResolved, CyclePointTransitioned, "TwoWayResolvedBothApplied"},
    {sync::SynchronizationModeOneWaySafe, CyclePointStaged, "OneWaySafeStaged"},
    {sync::SynchronizationModeOneWaySafe, CyclePointTransitioned, "OneWaySafeBothApplied"},
    {sync::SynchronizationModeOneWayReplica, CyclePointStaged, "OneWayReplicaStaged"},
    {sync::SynchronizationModeOneWayReplica, CyclePointTransitioned, "OneWayReplicaBothApplied"},
};

INSTANTIATE_TEST_SUITE_P(Modes, KilledCycle, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace larimo::ostrel::session
