// File transfers between a sender and a receiver in the same process, over in-memory pipes
// and loopback TCP: what arrives, what travels, and what the receiver refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "base/net/pipe.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/forwarding.h"
#include "quarnexrsync/journal.h"
#include "quarnexrsync/messages.h"
#include "quarnexrsync/receiver.h"
#include "quarnexrsync/rsync.h"
#include "quarnexrsync/sender.h"
#include "quarnexrsync/server.h"
#include "quarnexrsync/signature.h"
#include "testing/quarnexrsync/test_util.h"
#include "testing/rsynclab/loopback.h"
#include "testing/temp_dir.h"
#include "utils/md5.h"

namespace larimo::quarnexrsync {
namespace {

using rsynclab::LoopbackReceiver;
using rsynclab::StreamKind;
using testing::RandomBytes;
using testing::ReadFile;
using testing::WriteFile;
namespace stdfs = std::filesystem;

constexpr size_t kMiB = 1024 * 1024;

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Mkdir("src");
    dir_.Mkdir("root");
    user_ = {"u1", {dir_ / "root"}};
  }
  std::string Src(const std::string& name) const { return dir_ / ("src/" + name); }
  std::string Dst(const std::string& rel) const { return dir_ / ("root/" + rel); }

  Status Send(StreamFactory& f, const std::string& src, const std::string& dest,
              SendStats* st = nullptr, std::string_view sub = "copy", FileJobState* job = nullptr) {
    utils::Md5 md5;
    return RsyncClientConn(Context::Background(), f, md5, *whole_, src, dest, sub, job, st);
  }
  Status Send(const std::string& src, const std::string& dest, SendStats* st = nullptr,
              std::string_view sub = "copy") {
    LoopbackReceiver r(user_);
    return Send(r, src, dest, st, sub);
  }

  testutil::TempDir dir_;
  fs::FilesystemPtr whole_ = fs::NewBasicFilesystem("/");
  LinkUser user_;
  std::mt19937_64 rng_{42};
};

TEST_F(Transfer, NewFileIntoMissingFolderKeepsModeAndMtime) {
  for (size_t size : {size_t{0}, size_t{1000}, 3 * kMiB + 5}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(rng_, size);
    WriteFile(Src("a.bin"), data);
    ASSERT_EQ(chmod(Src("a.bin").c_str(), 0640), 0);
    const auto mtime = stdfs::last_write_time(Src("a.bin")) - std::chrono::hours(5);
    stdfs::last_write_time(Src("a.bin"), mtime);
    const std::string dest = Dst("new/deeper/a" + std::to_string(size) + ".bin");
    SendStats st;
    ASSERT_TRUE(Send(Src("a.bin"), dest, &st).ok());
    EXPECT_EQ(ReadFile(dest), data);
    struct stat sb;
    ASSERT_EQ(stat(dest.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::milliseconds>(stdfs::last_write_time(dest) - mtime)
            .count(),
        0);
    EXPECT_FALSE(stdfs::exists(dest + ".ops"));
    EXPECT_FALSE(stdfs::exists(dest + ".syn"));
    EXPECT_EQ(st.directBytes + (st.upToDate ? size : 0), size);
  }
}

TEST_F(Transfer, IdenticalFileSendsNoData) {
  for (size_t size : {size_t{5000}, 25 * kMiB}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(rng_, size);
    WriteFile(Src("same"), data);
    WriteFile(Dst("same"), data);
    SendStats st;
    ASSERT_TRUE(Send(Src("same"), Dst("same"), &st).ok());
    EXPECT_TRUE(st.upToDate);
    EXPECT_EQ(st.directBytes + st.literalBytes + st.copies, 0u);
  }
}

TEST_F(Transfer, ChangedBlockOfLargeFileTravelsAlone) {
  const std::string base = RandomBytes(rng_, 30 * kMiB + 100);
  std::string changed = base;
  for (size_t i = 0; i < 4096; ++i) changed[17 * kMiB + i] ^= 0x33;
  WriteFile(Src("big"), changed);
  WriteFile(Dst("big"), base);
  for (StreamKind kind : {StreamKind::kPipe, StreamKind::kTcp}) {
    WriteFile(Dst("big"), base);
    LoopbackReceiver r(user_, kind);
    SendStats st;
    ASSERT_TRUE(Send(r, Src("big"), Dst("big"), &st).ok());
    EXPECT_TRUE(st.delta);
    EXPECT_LE(st.literalBytes, 2 * 4096u);
    EXPECT_EQ(ReadFile(Dst("big")), changed);
  }
}

// Random files up to 60 MiB under random inserts, deletes and overwrites, then a
// truncation or an append: the result is byte-exact and only bytes near the edits travel.
TEST_F(Transfer, DeltaRebuildsRandomEditsWithLiteralsNearThem) {
  const uint64_t seed = std::random_device()();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  for (int round = 0; round < 4; ++round) {
    const size_t size = round == 0 ? 60 * kMiB : 3 * kMiB + rng() % (57 * kMiB);
    const std::string base = RandomBytes(rng, size);
    std::string source = base;
    uint64_t budget = 0;  // literal bytes the edits may cost
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % source.size();
      const size_t len = 1 + rng() % 20000;
      switch (rng() % 3) {
        case 0:
          source.insert(at, RandomBytes(rng, len));
          break;
        case 1:
          source.erase(at, len);
          break;
        default:
          source.replace(at, std::min(len, source.size() - at), RandomBytes(rng, len));
          break;
      }
      budget += len + 3 * 4096;
    }
    if (rng() % 2) {
      source.resize(source.size() - rng() % (source.size() / 4));
      budget += 4096;
    } else {
      const size_t len = rng() % 100000;
      source += RandomBytes(rng, len);
      budget += len + 4096;
    }
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << ", " << size << " bytes, " << edits << " edits");
    WriteFile(Src("prop"), source);
    WriteFile(Dst("prop"), base);
    SendStats st;
    ASSERT_TRUE(Send(Src("prop"), Dst("prop"), &st).ok());
    EXPECT_TRUE(st.delta);
    EXPECT_LE(st.literalBytes, budget);
    ASSERT_TRUE(ReadFile(Dst("prop")) == source);
  }
}

TEST_F(Transfer, MoveRemovesSourceOnlyAfterSuccess) {
  const std::string data = RandomBytes(rng_, 10000);
  WriteFile(Src("m"), data);
  dir_.Mkdir("root/taken");
  auto failed = Send(Src("m"), Dst("taken"), nullptr, "move");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "cannot copy file, dir exists");
  EXPECT_TRUE(stdfs::exists(Src("m")));
  EXPECT_TRUE(stdfs::is_directory(Dst("taken")));
  EXPECT_TRUE(stdfs::is_empty(Dst("taken")));

  ASSERT_TRUE(Send(Src("m"), Dst("m"), nullptr, "move").ok());
  EXPECT_FALSE(stdfs::exists(Src("m")));
  EXPECT_EQ(ReadFile(Dst("m")), data);
}

// Cuts the data stream of the transfer after `limit` bytes, as a broken link would.
class CutConn final : public net::WrappedConn {
 public:
  CutConn(net::ConnPtr inner, size_t limit) : WrappedConn(std::move(inner)), left_(limit) {}
  using Writer::Write;
  Status Write(Bytes data) override {
    if (data.size() > left_) {
      (void)inner_->Write(data.first(left_));
      (void)inner_->Close();
      return ErrClosed;
    }
    left_ -= data.size();
    return inner_->Write(data);
  }

 private:
  size_t left_;
};

class CuttingFactory final : public StreamFactory {
 public:
  CuttingFactory(StreamFactory& inner, size_t limit) : inner_(inner), limit_(limit) {}
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx) override {
    LARIMO_ASSIGN_OR_RETURN(net::ConnPtr c, inner_.OpenStream(ctx));
    return net::ConnPtr(std::make_shared<CutConn>(c, limit_));
  }

 private:
  StreamFactory& inner_;
  size_t limit_;
};

TEST_F(Transfer, BrokenCopyResumesFromJournal) {
  const std::string data = RandomBytes(rng_, 8 * kMiB + 77);
  WriteFile(Src("r"), data);
  {
    LoopbackReceiver r(user_);
    CuttingFactory cut(r, 5 * kMiB);
    EXPECT_FALSE(Send(cut, Src("r"), Dst("r")).ok());
  }
  EXPECT_TRUE(stdfs::exists(Dst("r.ops")));
  EXPECT_EQ(ReadFile(Dst("r")), "");  // the destination is untouched until the end
  SendStats st;
  ASSERT_TRUE(Send(Src("r"), Dst("r"), &st).ok());
  EXPECT_EQ(ReadFile(Dst("r")), data);
  EXPECT_GT(st.startOffset, int64_t{4 * kMiB});
  EXPECT_EQ(st.startOffset % 4096, 0);
  EXPECT_EQ(st.directBytes, data.size() - st.startOffset);
}

// A broken copy to a destination that is not there leaves no destination, and a journal
// from which the retry resumes whether or not the content had reached the size from which
// a journal is kept while the copy runs.
TEST_F(Transfer, BrokenCopyToNewDestinationLeavesNoFileAndResumes) {
  for (size_t size : {size_t{200 * 1024}, size_t{3 * kJournalDeferBytes}}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(rng_, size);
    const std::string name = "fresh" + std::to_string(size);
    WriteFile(Src(name), data);
    {
      LoopbackReceiver r(user_);
      CuttingFactory cut(r, size * 2 / 3);
      EXPECT_FALSE(Send(cut, Src(name), Dst("sub/" + name)).ok());
    }
    EXPECT_FALSE(stdfs::exists(Dst("sub/" + name)));
    EXPECT_TRUE(stdfs::exists(Dst("sub/" + name + ".ops")));
    SendStats st;
    ASSERT_TRUE(Send(Src(name), Dst("sub/" + name), &st).ok());
    EXPECT_TRUE(ReadFile(Dst("sub/" + name)) == data);
    EXPECT_GT(st.startOffset, 0);
    EXPECT_EQ(st.directBytes, data.size() - st.startOffset);
    EXPECT_FALSE(stdfs::exists(Dst("sub/" + name + ".ops")));
    EXPECT_FALSE(stdfs::exists(Dst("sub/" + name + ".syn")));
  }
}

// A content file left without a journal (a receiver that died before it kept one) vouches
// for nothing: the next copy starts from zero, beside a destination or without one.
TEST_F(Transfer, ContentFileWithoutJournalIsStartedAfresh) {
  const std::string data = RandomBytes(rng_, 100000);
  WriteFile(Src("k"), data);
  for (bool destThere : {false, true}) {
    SCOPED_TRACE(destThere);
    stdfs::remove(Dst("k"));
    if (destThere) WriteFile(Dst("k"), "old content");
    WriteFile(Dst("k.syn"), data.substr(0, 50000) + "not the source");
    SendStats st;
    ASSERT_TRUE(Send(Src("k"), Dst("k"), &st).ok());
    EXPECT_TRUE(ReadFile(Dst("k")) == data);
    EXPECT_EQ(st.startOffset, 0);
    EXPECT_FALSE(stdfs::exists(Dst("k.ops")));
    EXPECT_FALSE(stdfs::exists(Dst("k.syn")));
  }
}

// Leaves a journal of a broken copy of `data` behind, damages it, and retries.
TEST_F(Transfer, JournalDamageTable) {
  const std::string data = RandomBytes(rng_, 6 * kMiB);
  WriteFile(Src("j"), data);
  struct Case {
    std::string_view name;
    std::function<void(const std::string& ops, const std::string& syn)> damage;
    bool resumes;
  };
  auto patch = [](const std::string& path, size_t at, char c) {
    std::string s = ReadFile(path);
    s[at] = c;
    WriteFile(path, s);
  };
  auto headerEnd = [](const std::string& ops) {
    std::string s = ReadFile(ops);
    return 4 + (static_cast<uint8_t>(s[0]) | static_cast<uint8_t>(s[1]) << 8);
  };
  const Case cases[] = {
      {"intact", [](auto&, auto&) {}, true},
      {"magic", [&](auto& ops, auto&) { patch(ops, 14, 'X'); }, false},
      {"dest hash",
       [&](auto& ops, auto&) {
         std::string s = ReadFile(ops);
         size_t at = s.find("FastDestHash\":\"") + 15;
         patch(ops, at, s[at] == '0' ? '1' : '0');
       },
       false},
      {"short record", [&](auto& ops, auto&) { stdfs::resize_file(ops, headerEnd(ops) + 8); },
       false},
      {"offset zero",
       [&](auto& ops, auto&) {
         size_t at = headerEnd(ops);
         for (int i = 0; i < 8; ++i) patch(ops, at + i, '\0');
       },
       false},
      {"syn missing", [](auto&, auto& syn) { stdfs::remove(syn); }, false},
      {"syn shorter", [](auto&, auto& syn) { stdfs::resize_file(syn, 4096); }, false},
      {"syn longer than source",
       [&](auto&, auto& syn) { stdfs::resize_file(syn, data.size() + 1); }, false},
      // Bytes past the offset were never vouched for: they are cut off and the rest reused.
      {"syn longer than offset",
       [&](auto&, auto& syn) {
         std::string s = ReadFile(syn);
         s += "garbage that is not the source";
         WriteFile(syn, s);
       },
       true},
      {"header not json", [&](auto& ops, auto&) { patch(ops, 4, '['); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(Dst("j"));
    stdfs::remove(Dst("j.ops"));
    stdfs::remove(Dst("j.syn"));
    {
      LoopbackReceiver r(user_);
      CuttingFactory cut(r, 3 * kMiB);
      ASSERT_FALSE(Send(cut, Src("j"), Dst("j")).ok());
    }
    ASSERT_TRUE(stdfs::exists(Dst("j.ops")));
    c.damage(Dst("j.ops"), Dst("j.syn"));
    SendStats st;
    ASSERT_TRUE(Send(Src("j"), Dst("j"), &st).ok());
    EXPECT_EQ(ReadFile(Dst("j")), data);
    EXPECT_EQ(st.startOffset > 0, c.resumes) << st.startOffset;
    EXPECT_FALSE(stdfs::exists(Dst("j.ops")));
    EXPECT_FALSE(stdfs::exists(Dst("j.syn")));
  }
}

TEST_F(Transfer, SideFilesAreOwnerOnly) {
  const std::string data = RandomBytes(rng_, 4 * kMiB);
  WriteFile(Src("p"), data);
  ASSERT_EQ(chmod(Src("p").c_str(), 0777), 0);
  LoopbackReceiver r(user_);
  CuttingFactory cut(r, 2 * kMiB);
  ASSERT_FALSE(Send(cut, Src("p"), Dst("p")).ok());
  r.Wait();
  for (const char* side : {".ops", ".syn"}) {
    struct stat sb;
    ASSERT_EQ(stat((Dst("p") + side).c_str(), &sb), 0) << side;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << side;
  }
}

// A file system whose renames fail while `failRename` is set.
class FlakyRename final : public fs::ForwardingFilesystem {
 public:
  FlakyRename(fs::FilesystemPtr inner, std::shared_ptr<std::atomic<bool>> fail)
      : ForwardingFilesystem(std::move(inner)), fail_(std::move(fail)) {}
  Status Rename(std::string_view a, std::string_view b) override {
    if (fail_->load()) return NewError("rename refused");
    return ForwardingFilesystem::Rename(a, b);
  }

 private:
  std::shared_ptr<std::atomic<bool>> fail_;
};

TEST_F(Transfer, FailedRenameIsRetriedWithoutData) {
  for (size_t size : {size_t{100000}, 24 * kMiB}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(rng_, size);
    WriteFile(Src("n"), data);
    WriteFile(Dst("n"), "old");
    auto fail = std::make_shared<std::atomic<bool>>(true);
    ServerOptions opts;
    opts.openRoot = [fail](const std::string& root) -> fs::FilesystemPtr {
      return std::make_shared<FlakyRename>(fs::NewBasicFilesystem(root), fail);
    };
    {
      LoopbackReceiver r(user_, StreamKind::kPipe, opts);
      auto st = Send(r, Src("n"), Dst("n"));
      ASSERT_FALSE(st.ok());
    }
    EXPECT_EQ(ReadFile(Dst("n")), "old");
    EXPECT_TRUE(stdfs::exists(Dst("n.syn")));
    fail->store(false);
    LoopbackReceiver r(user_, StreamKind::kPipe, opts);
    SendStats st;
    ASSERT_TRUE(Send(r, Src("n"), Dst("n"), &st).ok());
    EXPECT_TRUE(st.upToDate);
    EXPECT_EQ(st.directBytes + st.literalBytes, 0u);
    EXPECT_EQ(ReadFile(Dst("n")), data);
    EXPECT_FALSE(stdfs::exists(Dst("n.ops")));
  }
}

// A file system that, while `cut` is set, acts as if the receiving process died right after
// it moved the new content over the destination: the mode, the times and the journal's
// removal never happen.
class CutAfterRename final : public fs::ForwardingFilesystem {
 public:
  CutAfterRename(fs::FilesystemPtr inner, std::shared_ptr<std::atomic<bool>> cut)
      : ForwardingFilesystem(std::move(inner)), cut_(std::move(cut)) {}
  Status Chmod(std::string_view name, fs::FileMode mode) override {
    if (cut_->load()) return NewError("cut");
    return ForwardingFilesystem::Chmod(name, mode);
  }
  Status Chtimes(std::string_view name, WallTime atime, WallTime mtime) override {
    if (cut_->load()) return NewError("cut");
    return ForwardingFilesystem::Chtimes(name, atime, mtime);
  }
  Status Remove(std::string_view name) override {
    if (cut_->load() && name.ends_with(".ops")) return NewError("cut");
    return ForwardingFilesystem::Remove(name);
  }

 private:
  std::shared_ptr<std::atomic<bool>> cut_;
};

// The retry finds the destination already equal to the source beside the journal of the
// exchange that put it there: it sends no data, finishes that exchange's last steps and
// leaves no side file.
TEST_F(Transfer, RetryAfterAnEndCutBehindTheRenameFinishesIt) {
  for (size_t size : {size_t{100000}, 24 * kMiB}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(rng_, size);
    WriteFile(Src("c"), data);
    ASSERT_EQ(chmod(Src("c").c_str(), 0640), 0);
    const auto mtime = stdfs::last_write_time(Src("c")) - std::chrono::hours(3);
    stdfs::last_write_time(Src("c"), mtime);
    stdfs::remove(Dst("c"));
    auto cut = std::make_shared<std::atomic<bool>>(true);
    ServerOptions opts;
    opts.openRoot = [cut](const std::string& root) -> fs::FilesystemPtr {
      return std::make_shared<CutAfterRename>(fs::NewBasicFilesystem(root), cut);
    };
    {
      LoopbackReceiver r(user_, StreamKind::kPipe, opts);
      (void)Send(r, Src("c"), Dst("c"));
    }
    ASSERT_EQ(ReadFile(Dst("c")), data);
    // A copy that never reached the size from which a journal is kept has none to leave.
    ASSERT_EQ(stdfs::exists(Dst("c.ops")), static_cast<int64_t>(size) >= kJournalDeferBytes);
    cut->store(false);
    LoopbackReceiver r(user_, StreamKind::kPipe, opts);
    SendStats st;
    ASSERT_TRUE(Send(r, Src("c"), Dst("c"), &st).ok());
    EXPECT_TRUE(st.upToDate);
    EXPECT_EQ(st.directBytes + st.literalBytes, 0u);
    EXPECT_EQ(ReadFile(Dst("c")), data);
    EXPECT_FALSE(stdfs::exists(Dst("c.ops")));
    EXPECT_FALSE(stdfs::exists(Dst("c.syn")));
    struct stat sb;
    ASSERT_EQ(stat(Dst("c").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(
                  stdfs::last_write_time(Dst("c")) - mtime)
                  .count(),
              0);
  }
}

TEST_F(Transfer, ReceiverRefusals) {
  const std::string data = RandomBytes(rng_, 3000);
  WriteFile(Src("f"), data);
  testutil::TempDir outside;
  stdfs::create_directory_symlink(outside.path(), Dst("escape"));
  struct Case {
    std::string_view name;
    std::string dest;
    std::string userToken;
    std::string jobToken;
    std::string want;
  };
  const Case cases[] = {
      {"outside the roots", outside / "f", "u1", "", "forbidden"},
      {"root's sibling with a common prefix", dir_ / "rootx/f", "u1", "", "forbidden"},
      {"dot dot", Dst("a/../../src/f"), "u1", "", "forbidden"},
      {"unknown user", Dst("f"), "", "", "forbidden"},
      {"job of another user", Dst("f"), "u1", "u2", "forbidden"},
      {"symlinked folder leads out", Dst("escape/f"), "u1", "", ""},
      {"relative path", "root/f", "u1", "", "forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkUser user{c.userToken, {dir_ / "root"}};
    LoopbackReceiver r(user);
    FileJobState job;
    if (!c.jobToken.empty()) {
      message::JobInfo info;
      info.BasicInfo = std::make_shared<message::JobBasicInfo>();
      info.BasicInfo->UserToken = c.jobToken;
      job.jobInfo = info;
    }
    auto st = Send(r, Src("f"), c.dest, nullptr, "copy", &job);
    ASSERT_FALSE(st.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
    EXPECT_FALSE(stdfs::exists(dir_ / "rootx"));
  }
}

// A raw sender: writes one request and reads the answer.
struct Raw {
  net::ConnPtr conn;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBufferSize);
  Result<RsyncResp> Ask(const RsyncReq& req) {
    LARIMO_RETURN_IF_ERROR(WriteMsg(*conn, req.Encode(), buf));
    LARIMO_ASSIGN_OR_RETURN(std::string_view text, ReadMsgTimeout(*conn, buf, kIoTimeout));
    return RsyncResp::Decode(text);
  }
};

RsyncReq FileRequest(const std::string& dest, int64_t size) {
  RsyncReq req;
  req.Version = std::string(kVersion);
  req.Dest = dest;
  req.IsFile = true;
  req.FileMode = 0644;
  req.AcceptSize = kAcceptSize;
  req.AcceptMinSize = kAcceptMinSize;
  req.SourceFileSize = size;
  req.FastSourceHash = "0123456789abcdef0123456789abcdef";
  return req;
}

TEST_F(Transfer, SecondExchangeForOneDestinationIsBusy) {
  LoopbackReceiver r(user_);
  Raw first{*r.OpenStream(Context::Background())};
  auto a = first.Ask(FileRequest(Dst("busy"), 1000));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Err, "");
  const auto before = stdfs::last_write_time(Dst("busy.syn"));
  Raw second{*r.OpenStream(Context::Background())};
  auto b = second.Ask(FileRequest(Dst("busy"), 2000));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Err, "destination busy");
  EXPECT_EQ(stdfs::last_write_time(Dst("busy.syn")), before);
  (void)first.conn->Close();
  r.Wait();
  // Once the first exchange is gone the destination can be received again.
  Raw third{*r.OpenStream(Context::Background())};
  auto c = third.Ask(FileRequest(Dst("busy"), 1000));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Err, "");
}

// A file system that refuses to make files in the folder "shut".
class ShutFolder final : public fs::ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;
  Result<fs::FilePtr> OpenFile(std::string_view name, int flags, fs::FileMode mode) override {
    if ((flags & fs::kOpenCreate) != 0 && name.find("shut/") != std::string_view::npos) {
      return Errorf("create {}: refused", name);
    }
    return ForwardingFilesystem::OpenFile(name, flags, mode);
  }
};

// The sender learns the error of making the destination itself, whatever the receiver
// tried to make first, and nothing is left behind.
TEST_F(Transfer, RefusedCreationIsAnsweredWithTheDestinationsError) {
  dir_.Mkdir("root/shut");
  ServerOptions opts;
  opts.openRoot = [](const std::string& root) -> fs::FilesystemPtr {
    return std::make_shared<ShutFolder>(fs::NewBasicFilesystem(root));
  };
  for (size_t size : {size_t{0}, size_t{5000}}) {
    SCOPED_TRACE(size);
    WriteFile(Src("s"), RandomBytes(rng_, size));
    LoopbackReceiver r(user_, StreamKind::kPipe, opts);
    auto st = Send(r, Src("s"), Dst("shut/s"));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with("create ")) << st.error().message();
    EXPECT_TRUE(st.error().message().ends_with("shut/s: refused")) << st.error().message();
    EXPECT_TRUE(stdfs::is_empty(Dst("shut")));
  }
  // The answer carries the error alone, as for a destination never looked at.
  LoopbackReceiver r(user_, StreamKind::kPipe, opts);
  Raw raw{*r.OpenStream(Context::Background())};
  RsyncReq req = FileRequest(Dst("shut/raw"), 5000);
  req.SourceHash = req.FastSourceHash;
  auto a = raw.Ask(req);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->Err.ends_with("shut/raw: refused")) << a->Err;
  EXPECT_EQ(a->DestHash, "");
  EXPECT_EQ(a->FastDestHash, "");
  EXPECT_EQ(a->DestFileSize, 0);
  EXPECT_TRUE(stdfs::is_empty(Dst("shut")));
}

TEST_F(Transfer, PeerOperationsOutsideTheTableAreRefused) {
  const std::string base = RandomBytes(rng_, 3 * kMiB);
  struct Case {
    std::string_view name;
    std::string ops;
    std::string_view want;
  };
  auto op = [](uint32_t index, std::string data) {
    std::string s(8, '\0');
    for (int i = 0; i < 4; ++i) {
      s[i] = static_cast<char>(index >> (8 * i));
      s[4 + i] = static_cast<char>(data.size() >> (8 * i));
    }
    return s + data;
  };
  const uint32_t blocks = 3 * kMiB / 4096;
  std::string whole;
  for (uint32_t i = 0; i < blocks; ++i) whole += op(i, "");
  const Case cases[] = {
      {"copy past the last block", op(blocks, ""), "outside the signature table"},
      {"literal longer than a block", op(0, std::string(4097, 'x')), "refused"},
      {"more bytes than the source", whole + op(0, "x"), "exceed the source size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Dst("t"), base);
    stdfs::remove(Dst("t.ops"));
    stdfs::remove(Dst("t.syn"));
    LoopbackReceiver r(user_);
    Raw raw{*r.OpenStream(Context::Background())};
    auto resp = raw.Ask(FileRequest(Dst("t"), 3 * kMiB));
    ASSERT_TRUE(resp.ok());
    ASSERT_EQ(resp->Err, "");
    (void)raw.conn->Write(c.ops + op(kEndIndex, ""));
    r.Wait();
    auto results = r.Results();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].ok());
    EXPECT_NE(results[0].error().message().find(c.want), std::string::npos)
        << results[0].error().message();
    EXPECT_EQ(ReadFile(Dst("t")), base);
  }
}

// The content is checked against the source's hashes before it replaces the destination,
// whether it came in one write or in several.
TEST_F(Transfer, DirectCopyIsCheckedAgainstTheSourceHashes) {
  const std::string data = RandomBytes(rng_, 3 * kBufferSize + 1000);
  std::string flipped = data;
  flipped[2 * kBufferSize + 7] ^= 1;
  const std::string good = utils::Hex(utils::Md5().Sum(data.data(), data.size()));
  const std::string bad = utils::Hex(utils::Md5().Sum(flipped.data(), flipped.size()));
  struct Case {
    std::string_view name;
    std::string fast;
    std::string full;
    size_t writes;
    bool ok;
  };
  const Case cases[] = {
      {"matching, one write", good, good, 1, true},
      {"matching, many writes", good, "", 7, true},
      {"fast hash of other bytes", bad, bad, 1, false},
      {"fast hash of other bytes, many writes", bad, "", 5, false},
      {"full hash of other bytes", good, bad, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(Dst("h"));
    LoopbackReceiver r(user_);
    Raw raw{*r.OpenStream(Context::Background())};
    RsyncReq req = FileRequest(Dst("h"), static_cast<int64_t>(data.size()));
    req.FastSourceHash = c.fast;
    req.SourceHash = c.full;
    auto resp = raw.Ask(req);
    ASSERT_TRUE(resp.ok());
    ASSERT_EQ(resp->Err, "");
    const size_t step = (data.size() + c.writes - 1) / c.writes;
    for (size_t at = 0; at < data.size(); at += step) {
      ASSERT_TRUE(raw.conn->Write(AsBytes(std::string_view(data).substr(at, step))).ok());
    }
    r.Wait();
    auto results = r.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ok(), c.ok);
    EXPECT_EQ(ReadFile(Dst("h")), c.ok ? data : "");
    EXPECT_FALSE(stdfs::exists(Dst("h.syn")));
    EXPECT_FALSE(stdfs::exists(Dst("h.ops")));
  }
}

// The receiving side of a pipe on which every read, once timed, is taken to last
// kSlowRead of the deadline last set: a link that brings each piece within the I/O limit,
// but a buffer's worth of pieces only over several limits. Counts the bytes read while timed.
class SlowLink final : public net::WrappedConn {
 public:
  static constexpr Duration kSlowRead = kIoTimeout / 2 + std::chrono::seconds(1);
  explicit SlowLink(net::ConnPtr inner) : WrappedConn(std::move(inner)) {}
  using Writer::Write;
  Status SetReadDeadline(MonoTime t) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      left_ = t - std::chrono::steady_clock::now();
    }
    return inner_->SetReadDeadline(t);
  }
  Result<size_t> Read(MutableBytes buf) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (timed_) {
      if (left_ < kSlowRead) return End(ErrTimeout);
      left_ -= kSlowRead;
    }
    lock.unlock();
    auto n = inner_->Read(buf);
    lock.lock();
    if (!n) return End(n.error());
    if (timed_) taken_ += *n;
    cv_.notify_all();
    return n;
  }
  void StartTiming() {
    std::lock_guard<std::mutex> lock(mu_);
    timed_ = true;
  }
  // Waits until `total` bytes were read while timed; false when the reading ended first.
  bool WaitTaken(size_t total) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return taken_ >= total || ended_; });
    return taken_ >= total;
  }

 private:
  // With mu_ held.
  Error End(const Error& e) {
    ended_ = true;
    cv_.notify_all();
    return e;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Duration left_{0};
  bool timed_ = false;
  bool ended_ = false;
  size_t taken_ = 0;
};

// One exchange served over a slow link, with a raw sender that trickles the content.
class SlowExchange {
 public:
  explicit SlowExchange(const LinkUser& user) {
    auto [a, b] = net::Pipe();
    link_ = std::make_shared<SlowLink>(b);
    raw.conn = a;
    server_ = std::thread([this, user] {
      utils::Md5 md5;
      result_ = RsyncServerConn(Context::Background(), link_, md5, nullptr, user);
    });
  }
  ~SlowExchange() {
    if (server_.joinable()) {
      (void)raw.conn->Close();
      server_.join();
    }
  }
  Result<RsyncResp> Ask(const RsyncReq& req) {
    auto resp = raw.Ask(req);
    link_->StartTiming();
    return resp;
  }
  // Writes `data` in pieces of `piece` bytes, each once the receiver has read the last one.
  void Trickle(std::string_view data, size_t piece) {
    for (size_t at = 0; at < data.size(); at += piece) {
      const std::string_view part = data.substr(at, piece);
      ASSERT_TRUE(raw.conn->Write(AsBytes(part)).ok());
      ASSERT_TRUE(link_->WaitTaken(at + part.size()));
    }
  }
  Status Wait() {
    server_.join();
    return result_;
  }
  Raw raw;

 private:
  std::shared_ptr<SlowLink> link_;
  std::thread server_;
  Status result_;
};

RsyncReq HashedRequest(const std::string& dest, std::string_view data) {
  RsyncReq req = FileRequest(dest, static_cast<int64_t>(data.size()));
  req.FastSourceHash = utils::Hex(utils::Md5().Sum(data.data(), data.size()));
  req.SourceHash = req.FastSourceHash;
  return req;
}

// A direct copy that arrives in small pieces, each within the I/O limit but a buffer's worth
// only over several, is received whole, at sizes around the sender's chunk and the
// receiver's buffer.
TEST_F(Transfer, DirectCopyArrivingInSlowSmallPiecesIsReceivedWhole) {
  for (size_t size : {kBufferSize - 1, kBufferSize + 1, kApplyBuffer - 1, kApplyBuffer,
                      kApplyBuffer + 1, 2 * kApplyBuffer + kBufferSize + 3}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(rng_, size);
    const std::string name = "slow" + std::to_string(size);
    SlowExchange ex(user_);
    auto resp = ex.Ask(HashedRequest(Dst(name), data));
    ASSERT_TRUE(resp.ok());
    ASSERT_EQ(resp->Err, "");
    ASSERT_EQ(resp->OpOffset, 0);
    ex.Trickle(data, 3001);
    Status st = ex.Wait();
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(ReadFile(Dst(name)) == data);
    EXPECT_FALSE(stdfs::exists(Dst(name + ".syn")));
    EXPECT_FALSE(stdfs::exists(Dst(name + ".ops")));
  }
}

// A link that breaks while the receiver fills its buffer leaves what arrived in the content
// file, and all but the last read of it final: the next exchange resumes from the last whole
// block before that read, as when every read was written on its own, and completes the file.
TEST_F(Transfer, DirectCopyCutWhileFillingTheBufferResumesFromWhatArrived) {
  const std::string data = RandomBytes(rng_, 3 * kApplyBuffer);
  constexpr size_t kPiece = 1000;
  for (size_t cut : {kBufferSize + 5, kApplyBuffer - 1, kApplyBuffer, kApplyBuffer + 1,
                     kApplyBuffer + 5 * kBlockSize + 1234}) {
    SCOPED_TRACE(cut);
    const std::string name = "cut" + std::to_string(cut);
    const RsyncReq req = HashedRequest(Dst(name), data);
    {
      SlowExchange ex(user_);
      auto resp = ex.Ask(req);
      ASSERT_TRUE(resp.ok());
      ASSERT_EQ(resp->OpOffset, 0);
      ex.Trickle(std::string_view(data).substr(0, cut), kPiece);
      (void)ex.raw.conn->Close();
      Status st = ex.Wait();
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "directly copy failed");
    }
    // The receiver takes each piece in one read, but for one that its buffer's end cuts.
    const size_t lastRead =
        std::max((cut - 1) / kPiece * kPiece, (cut - 1) / kApplyBuffer * kApplyBuffer);
    const int64_t resumeAt = static_cast<int64_t>(lastRead - lastRead % kBlockSize);
    ASSERT_GT(resumeAt, 0);
    ASSERT_TRUE(ReadFile(Dst(name + ".syn")).substr(0, resumeAt) == data.substr(0, resumeAt));
    SlowExchange again(user_);
    auto resp = again.Ask(req);
    ASSERT_TRUE(resp.ok());
    ASSERT_EQ(resp->Err, "");
    EXPECT_EQ(resp->OpOffset, resumeAt);
    again.Trickle(std::string_view(data).substr(static_cast<size_t>(resp->OpOffset)), 7919);
    Status st = again.Wait();
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(ReadFile(Dst(name)) == data);
  }
}

// Passes every write on as writes of at most 999 bytes.
class SmallWrites final : public net::WrappedConn {
 public:
  explicit SmallWrites(net::ConnPtr inner) : WrappedConn(std::move(inner)) {}
  using Writer::Write;
  Status Write(Bytes data) override {
    while (!data.empty()) {
      const size_t n = std::min<size_t>(data.size(), 999);
      LARIMO_RETURN_IF_ERROR(inner_->Write(data.first(n)));
      data = data.subspan(n);
    }
    return Ok();
  }
};

// The inner factory's streams, each wrapped in a W.
template <typename W>
class WrappingFactory final : public StreamFactory {
 public:
  explicit WrappingFactory(StreamFactory& inner) : inner_(inner) {}
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx) override {
    LARIMO_ASSIGN_OR_RETURN(net::ConnPtr c, inner_.OpenStream(ctx));
    return net::ConnPtr(std::make_shared<W>(c));
  }

 private:
  StreamFactory& inner_;
};

// Sizes around the sender's chunk and the receiver's buffer, up to and past the size the
// sender reads whole, compressed (a text) or not (a picture), each write of the sender broken
// into small writes on the link.
TEST_F(Transfer, DirectCopyOfSizesAroundTheChunksInSmallWrites) {
  for (const char* ext : {".txt", ".jpg"}) {
    for (size_t size : {kBufferSize - 1, kBufferSize, kBufferSize + 1, kApplyBuffer - 1,
                        kApplyBuffer, kApplyBuffer + 1, kMiB, kMiB + 1}) {
      SCOPED_TRACE(::testing::Message() << size << ext);
      std::string data = RandomBytes(rng_, size);
      // Compressible in parts, so that chunks of both kinds travel.
      for (size_t i = 0; i < data.size() / 2; ++i) data[i] = static_cast<char>('a' + i % 3);
      const std::string name = "sizes" + std::to_string(size) + ext;
      WriteFile(Src(name), data);
      LoopbackReceiver r(user_);
      WrappingFactory<SmallWrites> small(r);
      SendStats st;
      ASSERT_TRUE(Send(small, Src(name), Dst(name), &st).ok());
      EXPECT_TRUE(ReadFile(Dst(name)) == data);
      EXPECT_EQ(st.directBytes, size);
    }
  }
}

// A link whose writes, under a deadline, take kPerKiB for every KiB: a chunk of a direct copy
// goes within the I/O limit, a whole file of chunks only over many limits.
class SlowUplink final : public net::WrappedConn {
 public:
  static constexpr Duration kPerKiB = std::chrono::seconds(2);
  explicit SlowUplink(net::ConnPtr inner) : WrappedConn(std::move(inner)) {}
  using Writer::Write;
  Status SetWriteDeadline(MonoTime t) override {
    left_ = t - std::chrono::steady_clock::now();
    timed_ = true;
    return inner_->SetWriteDeadline(t);
  }
  Status Write(Bytes data) override {
    const Duration cost = kPerKiB * static_cast<int64_t>((data.size() + 1023) / 1024);
    if (timed_) {
      if (left_ < cost) return ErrTimeout;
      left_ -= cost;
    }
    return inner_->Write(data);
  }

 private:
  Duration left_{0};
  bool timed_ = false;
};

// A file read whole is sent over a link that brings each chunk within the I/O limit.
TEST_F(Transfer, DirectCopyOverASlowUplinkHasTheLimitPerChunk) {
  for (const char* name : {"slow.txt", "slow.jpg"}) {
    SCOPED_TRACE(name);
    const std::string data = RandomBytes(rng_, kMiB);
    WriteFile(Src(name), data);
    LoopbackReceiver r(user_);
    WrappingFactory<SlowUplink> slow(r);
    Status st = Send(slow, Src(name), Dst(name));
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(ReadFile(Dst(name)) == data);
  }
}

TEST_F(Transfer, ReceiverCommandsOfOtherKinds) {
  WriteFile(Dst("h"), "hello");
  LoopbackReceiver r(user_);
  struct Case {
    std::string_view command;
    std::string dest;
    std::string_view err;
  };
  const Case cases[] = {
      {"rsync", Dst("h"), "unknown command"},  // commands are exact, letter case included
      {"FastHash", Dst("h"), ""},
      {"FastHash", dir_ / "src/h", "forbidden"},
      {"Sigs", dir_ / "src/h", "forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.command << " " << c.dest);
    Raw raw{*r.OpenStream(Context::Background())};
    RsyncReq req;
    req.Version = std::string(kVersion);
    req.Command = std::string(c.command);
    req.Dest = c.dest;
    auto resp = raw.Ask(req);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->Err, c.err);
    if (c.command == "FastHash" && c.err.empty()) {
      EXPECT_EQ(resp->DestFileSize, 5);
      EXPECT_EQ(resp->FastDestHash, "5d41402abc4b2a76b9719d911017c592");
    }
  }
}

TEST_F(Transfer, SenderRefusesReceiverWithoutVersion) {
  // A receiver too old to name its version.
  class Old final : public StreamFactory {
   public:
    Result<net::ConnPtr> OpenStream(const ContextPtr&) override {
      auto [mine, theirs] = net::Pipe();
      Go("old-receiver", [theirs = theirs] {
        std::vector<uint8_t> buf(kBufferSize);
        if (ReadMsgTimeout(*theirs, buf, kIoTimeout).ok()) (void)WriteMsg(*theirs, "{}", buf);
        uint8_t sink[4096];
        while (theirs->Read(MutableBytes(sink, sizeof sink)).ok()) {
        }
      });
      return mine;
    }
  } old;
  WriteFile(Src("v"), "data");
  auto st = Send(old, Src("v"), Dst("v"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "version not match");
}

TEST_F(Transfer, NetworkErrorWhenNoStreamOpens) {
  WriteFile(Src("x"), "data");
  LoopbackReceiver r(user_);
  r.FailOpens(true);
  auto st = Send(r, Src("x"), Dst("x"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrNetwork));
}

// Replaces the destination while its first signature chunk is asked for.
class SwapOnSigs final : public StreamFactory {
 public:
  SwapOnSigs(StreamFactory& inner, std::string dest, std::string replacement)
      : inner_(inner), dest_(std::move(dest)), replacement_(std::move(replacement)) {}
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx) override {
    if (++opened_ == 3) {  // fast hash, transfer, then the first chunk
      WriteFile(dest_ + ".new", replacement_);
      stdfs::rename(dest_ + ".new", dest_);
    }
    return inner_.OpenStream(ctx);
  }

 private:
  StreamFactory& inner_;
  std::string dest_;
  std::string replacement_;
  int opened_ = 0;
};

TEST_F(Transfer, DeltaAgainstReplacedBaseIsRefused) {
  const std::string base = RandomBytes(rng_, 24 * kMiB);
  std::string source = base;
  source[5 * kMiB] ^= 1;
  std::string other = base;
  other[9 * kMiB] ^= 1;
  WriteFile(Src("b"), source);
  WriteFile(Dst("b"), base);
  LoopbackReceiver r(user_);
  SwapOnSigs swap(r, Dst("b"), other);
  auto st = Send(swap, Src("b"), Dst("b"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ReadFile(Dst("b")), other);
  r.Wait();
  EXPECT_FALSE(stdfs::exists(Dst("b.ops")));
  EXPECT_FALSE(stdfs::exists(Dst("b.syn")));
  // A retry against the new base succeeds.
  SendStats again;
  ASSERT_TRUE(Send(Src("b"), Dst("b"), &again).ok());
  EXPECT_EQ(ReadFile(Dst("b")), source);
}

}  // namespace
}  // namespace larimo::quarnexrsync
