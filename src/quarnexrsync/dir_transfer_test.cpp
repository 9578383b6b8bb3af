// Folder transfers between a sender and a receiver in the same process over in-memory
// pipes, through a real task manager: the path list on the wire, ".gitignore" reading,
// copy, move and mirror of a tree, and the refusals of the receiver.
#include "quarnexrsync/dir_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/net/pipe.h"
#include "lib/fs/basicfs.h"
#include "quarnexrsync/gitignore.h"
#include "quarnexrsync/job.h"
#include "quarnexrsync/rsync.h"
#include "quarnexrsync/task_manager.h"
#include "testing/quarnexrsync/test_util.h"
#include "testing/rsynclab/loopback.h"
#include "testing/temp_dir.h"

namespace larimo::quarnexrsync {
namespace {

using namespace std::chrono_literals;
using testing::RandomBytes;
using testing::ReadFile;
namespace stdfs = std::filesystem;

// Pins the exact bytes of writePaths, then feeds the same bytes to readPaths. The channel holds 10
// records, so the three sends and the close finish before anything consumes them.
TEST(PathList, RecordsOnTheWire) {
  auto [a, b] = net::Pipe();
  PathChan in(10);
  in.Send({"/d", kPathDir, 0x800001EDu});
  in.Send({"/d/f", kPathFile, 0644});
  in.Send({"", kPathEnd, 0});
  in.Close();
  std::vector<uint8_t> wire;
  // Reads concurrently, so that writePaths has a consumer if the pipe makes a write wait for one.
  std::thread reader([&, b = b] {
    uint8_t buf[256];
    for (;;) {
      auto n = b->Read(MutableBytes(buf, sizeof buf));
      if (!n || *n == 0) break;
      wire.insert(wire.end(), buf, buf + *n);
    }
  });
  std::vector<uint8_t> buf(kPathBufferSize);
  auto count = writePaths(*a, in, buf);
  (void)a->Close();
  // The close before this ends the reader's loop. The join must come before `wire` is looked at,
  // because the thread appends to it without a lock.
  reader.join();
  ASSERT_TRUE(count.ok());
  // Three records went in, but the end record is written without being counted.
  EXPECT_EQ(*count, 2);
  // The length covers the 6 fixed bytes and the path: "/d" gives 6 + 2 = 8, "/d/f" gives 6 + 4 =
  // 10, and the empty path 6. Octal 0644 is 0x1A4, hence A4 01.
  const std::vector<uint8_t> want = {
      8,  0, 1, 0, 0xED, 0x01, 0, 0x80, '/', 'd',            // folder, mode 0x800001ED
      10, 0, 0, 0, 0xA4, 0x01, 0, 0,    '/', 'd', '/', 'f',  // file, mode 0644
      6,  0, 3, 0, 0,    0,    0, 0,                         // end record
      0,  0};
  EXPECT_EQ(wire, want);

  // Reading the same bytes back.
  auto [c, d] = net::Pipe();
  // This end is not closed after the write, so readPaths has to stop at the zero length and not at
  // an end of stream.
  std::thread writer([&, c = c] { (void)c->Write(Bytes(want.data(), want.size())); });
  std::vector<pathInfo> got;
  ASSERT_TRUE(readPaths(*d, buf, [&](pathInfo p) {
                got.push_back(std::move(p));
                return Ok();
              }).ok());
  writer.join();
  // Unlike the count of writePaths, the callback does get the end record; that is how a receiver
  // can tell a complete list from a broken walk.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (pathInfo{"/d", kPathDir, 0x800001EDu}));
  EXPECT_EQ(got[1], (pathInfo{"/d/f", kPathFile, 0644}));
  EXPECT_TRUE(got[2].IsEnd());
}

TEST(PathList, MalformedLengthsAreRefused) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string_view err;
  };
  // Lengths are little-endian: 01 40 is 0x4001 = 16385, above the 12288 byte buffer. A length of 5
  // cannot hold the 6 fixed bytes. The last case announces 8 bytes but closes after 2.
  const Case cases[] = {
      {{0x01, 0x40}, "readPaths buffer overflow"},  // 16385 > the buffer
      {{5, 0, 0, 0, 0, 0, 0}, "path record too short"},
      {{8, 0, 0, 0}, "unexpected EOF"},
  };
  for (const Case& k : cases) {
    auto [a, b] = net::Pipe();
    std::thread writer([&, a = a] {
      (void)a->Write(Bytes(k.bytes.data(), k.bytes.size()));
      (void)a->Close();
    });
    std::vector<uint8_t> buf(kPathBufferSize);
    Status st = readPaths(*b, buf, [](pathInfo) { return Ok(); });
    writer.join();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(k.err), std::string::npos) << st.error().message();
  }
}

TEST(GitIgnoreFile, LinesAsGitReadsThem) {
  const GitIgnore g = GitIgnore::Parse(
      "# a comment\n"
      "\n"
      "*.log\n"
      "!keep.log\n"
      "build/\n"
      "/top.txt\n"
      "docs/*.tmp\n"
      "\\#hash\n"
      "\\!bang\n"
      "space\\ \n"
      "trail   \n"
      "**/deep/x\n");
  struct Case {
    std::string_view path;
    bool dir;
    bool ignored;
  };
  const Case cases[] = {
      {"a.log", false, true},         {"sub/b.log", false, true},     {"keep.log", false, false},
      {"sub/keep.log", false, false}, {"build", true, true},          {"build", false, false},
      {"x/build", true, true},        {"top.txt", false, true},       {"sub/top.txt", false, false},
      {"docs/a.tmp", false, true},    {"x/docs/a.tmp", false, false}, {"#hash", false, true},
      {"!bang", false, true},         {"space ", false, true},        {"trail", false, true},
      {"a/b/deep/x", false, true},    {"deep/x", false, true},        {"a comment", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(g.Match(c.path, c.dir), c.ignored);
  }
}

TEST(MirrorVersion, DottedNumbersWithOptionalParts) {
  struct Case {
    std::string_view v;
    std::string_view err;  // empty: accepted
  };
  // The lowest accepted version is 0.1.35. Absent parts count as zero, so "1" passes as 1.0.0; a
  // build suffix doesn't matter, but a pre-release ranks below its release. A fourth part is
  // malformed, not merely too low.
  const Case cases[] = {
      {"0.1.35", ""},
      {"v0.1.35", ""},
      {"0.2.0", ""},
      {"0.1.36+build", ""},
      {"1", ""},
      {"0.1.34", "version not match"},
      {"0.1.35-rc1", "version not match"},
      {"", "Malformed version: "},
      {"x.y", "Malformed version: x.y"},
      {"0.1.35.1", "Malformed version: 0.1.35.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    Status st = CheckMirrorVersion(c.v);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

class DirTransfer : public ::testing::Test {
 protected:
  // The limits are shared by the whole process, so TearDown has to put the defaults back. The user
  // "u1" gets only a and b as roots, which leaves every other folder of the temporary directory
  // forbidden.
  void SetUp() override {
    dirTransferLimits().networkPause = 10ms;
    dir_.Mkdir("a");
    dir_.Mkdir("b");
    receiver_ =
        std::make_unique<rsynclab::LoopbackReceiver>(LinkUser{"u1", {dir_ / "a", dir_ / "b"}});
    transport_ = std::make_shared<rsynclab::LoopbackTransport>(*receiver_);
    mgr_ = NewRsyncTaskManager(Context::Background(), transport_, nullptr, nullptr);
  }
  void TearDown() override {
    // The manager goes before the receiver, since its jobs reach the receiver through the
    // transport built on it.
    mgr_.reset();
    receiver_.reset();
    dirTransferLimits() = DirTransferLimits();
  }

  // Runs a folder job from `src` to `dst` and gives its error.
  Error Run(const std::string& src, const std::string& dst, const std::string& sub) {
    message::JobInfo info;
    // The key contains only the source, so runs of one source share it; each Run waits for its job
    // to close before the next one is added.
    info.Key = "rsync:/dev/b" + src;
    info.BasicInfo = std::make_shared<message::JobBasicInfo>();
    info.BasicInfo->UserToken = "u1";
    auto job = std::make_shared<RsyncDirJob>(src, dst, sub, info);
    // EXPECT, because the ASSERT macros return without a value and can't be used in a function
    // that returns an Error.
    EXPECT_TRUE(mgr_->AddJob(job).ok());
    EXPECT_TRUE(job->Closed().WaitFor(60s));
    // A failed job may stop at any progress; a successful one must have reached 100.
    if (!job->Err()) {
      EXPECT_EQ(job->GetInfo().Progress, 100);
    }
    return job->Err();
  }

  // A tree with nested and empty folders, ignored and side files, a link and files of 0 B,
  // some KiB and 3 MiB.
  void MakeTree(const std::string& root) {
    std::mt19937_64 rng(7);
    dir_.Write(root + "/.gitignore", "# build output\n*.log\nbuild/\n!keep.log\n");
    dir_.Write(root + "/empty.txt", "");
    dir_.Write(root + "/small.txt", RandomBytes(rng, 5000));
    dir_.Write(root + "/big.bin", RandomBytes(rng, 3 * 1024 * 1024));
    dir_.Write(root + "/x/y/z/deep.txt", RandomBytes(rng, 100));
    // No file lies below these folders, so they can reach the receiver only through the path list.
    dir_.Mkdir(root + "/emptydir/inner");
    dir_.Write(root + "/skip.log", "ignored");
    dir_.Write(root + "/keep.log", "kept");
    dir_.Write(root + "/build/out.o", "ignored");
    dir_.Write(root + "/x/half.syn", "side");
    dir_.Write(root + "/x/half.ops", "side");
    ASSERT_EQ(symlink("small.txt", (dir_ / (root + "/link")).c_str()), 0);
    // Set by chmod, which the umask does not alter, so the receiver's mode can be compared
    // exactly.
    ASSERT_EQ(chmod((dir_ / (root + "/x")).c_str(), 0750), 0);
  }

  testutil::TempDir dir_;
  std::unique_ptr<rsynclab::LoopbackReceiver> receiver_;
  std::shared_ptr<rsynclab::LoopbackTransport> transport_;
  RsyncTaskManagerPtr mgr_;
};

const std::vector<std::string> kSent = {".gitignore", "empty.txt",      "small.txt",
                                        "big.bin",    "x/y/z/deep.txt", "keep.log"};
const std::vector<std::string> kNotSent = {"skip.log", "build/out.o", "x/half.syn", "x/half.ops"};

TEST_F(DirTransfer, CopyThenMoveBack) {
  MakeTree("a/tree");
  ASSERT_FALSE(Run(dir_ / "a/tree", dir_ / "b/new/tree", "copy"));
  for (const auto& f : kSent) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ReadFile(dir_ / ("b/new/tree/" + f)), ReadFile(dir_ / ("a/tree/" + f)));
  }
  for (const auto& f : kNotSent) EXPECT_FALSE(stdfs::exists(dir_ / ("b/new/tree/" + f))) << f;
  // Looks at the link itself; a plain exists() would follow it and also report a dangling link as
  // absent.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "b/new/tree/link")));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "b/new/tree/emptydir/inner"));
  struct stat sb;
  ASSERT_EQ(stat((dir_ / "b/new/tree/x").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u);

  // Moving it back removes only what was sent, then the folders left empty.
  dir_.Write("b/new/tree/skip.log", "theirs");
  // The copy brought ".gitignore" along, so its "*.log" rule keeps the new skip.log out of the
  // move and therefore out of the deletion.
  ASSERT_FALSE(Run(dir_ / "b/new/tree", dir_ / "a/back", "move"));
  for (const auto& f : kSent) {
    SCOPED_TRACE(f);
    // Compared with the first tree, as the move has deleted its own source files.
    EXPECT_EQ(ReadFile(dir_ / ("a/back/" + f)), ReadFile(dir_ / ("a/tree/" + f)));
    EXPECT_FALSE(stdfs::exists(dir_ / ("b/new/tree/" + f)));
  }
  EXPECT_TRUE(stdfs::exists(dir_ / "b/new/tree/skip.log"));
  EXPECT_FALSE(stdfs::exists(dir_ / "b/new/tree/x/y"));
  EXPECT_FALSE(stdfs::exists(dir_ / "b/new/tree/emptydir"));
}

TEST_F(DirTransfer, MirrorRemovesWhatTheSenderLacksAndResolvesTypeClashes) {
  MakeTree("a/tree");
  dir_.Write("b/m/extra.txt", "old");
  dir_.Write("b/m/extra/dir/f", "old");
  dir_.Write("b/m/small.txt/inner", "a folder where the sender has a file");
  dir_.Mkdir("b/m/x/y/z/deep.txt");  // the same clash deeper
  dir_.Write("b/m/emptydir", "a file where the sender has a folder");
  // The sender's list omits its ignored skip.log, so to the receiver this file is an extra one and
  // is deleted.
  dir_.Write("b/m/skip.log", "the receiver ignores nothing");
  dir_.Write("b/m/left.syn", "side files stay");
  ASSERT_EQ(symlink("extra.txt", (dir_ / "b/m/mylink").c_str()), 0);
  Error err = Run(dir_ / "a/tree", dir_ / "b/m", "rsync");
  ASSERT_FALSE(err) << err.message();
  for (const auto& f : kSent) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ReadFile(dir_ / ("b/m/" + f)), ReadFile(dir_ / ("a/tree/" + f)));
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "b/m/extra.txt"));
  EXPECT_FALSE(stdfs::exists(dir_ / "b/m/extra"));
  EXPECT_FALSE(stdfs::exists(dir_ / "b/m/skip.log"));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "b/m/emptydir/inner"));
  EXPECT_TRUE(stdfs::exists(dir_ / "b/m/left.syn"));
  // The link's target extra.txt is gone by now, so only a check that doesn't follow the link can
  // find it.
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "b/m/mylink"));
}

TEST_F(DirTransfer, RefusalsAndFailures) {
  MakeTree("a/tree");
  dir_.Write("a/file", "x");
  EXPECT_EQ(Run(dir_ / "a/file", dir_ / "b/f", "copy").message(), "not dir");
  // A destination outside the user's roots.
  EXPECT_EQ(Run(dir_ / "a/tree", dir_ / "elsewhere", "copy").message(), "forbidden");
  EXPECT_FALSE(stdfs::exists(dir_ / "elsewhere"));
  // A destination that is a file: every child fails, the third in a row ends the job.
  dir_.Write("b/isfile", "keep");
  EXPECT_TRUE(Run(dir_ / "a/tree", dir_ / "b/isfile", "copy"));
  EXPECT_EQ(ReadFile(dir_ / "b/isfile"), "keep");
  // No link to the receiver.
  receiver_->FailOpens(true);
  Error net = Run(dir_ / "a/tree", dir_ / "b/c", "copy");
  EXPECT_TRUE(Is(net, ErrNetwork)) << net.message();
}

}  // namespace
}  // namespace larimo::quarnexrsync
