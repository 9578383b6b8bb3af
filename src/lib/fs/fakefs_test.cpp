/*
 * Checks the fake file system through its public interface: that a uri gives the same tree and
 * bytes in another process, that generated counts, sizes and times keep their limits, and that
 * file and tree operations behave as documented. The helpers list a tree through a sorting walk
 * wrapper and condense it to one text for comparison. File systems live as long as the process, so
 * each test uses a key of its own; a shared key would hand one test the tree left by another.
 */
#include "lib/fs/fakefs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/fs/walk.h"

namespace larimo::fs {
namespace {

// Collects bytes until an error ends the loop, since short reads are normal at block borders. An
// error other than ErrEOF fails the test, and the bytes read so far are returned.
std::string ReadWhole(File& f) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = f.Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().message();
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

struct Listed {
  std::string path;
  FileInfoPtr info;
};

std::vector<Listed> List(std::string_view uri) {
  // The fake's own Walk is not implemented, so the wrapper does the walking. Its sorted order
  // matters to Digest, as the fake keeps children in an unordered map.
  auto fs = NewSortWalkFilesystem(NewFakeFilesystem(uri));
  std::vector<Listed> out;
  Status st = fs->Walk(".", [&](const std::string& p, const FileInfoPtr& fi, const Error& e) {
    EXPECT_FALSE(e) << e.message();
    out.push_back({p, fi});
    // An empty Error lets the walk go on to the next entry.
    return Error();
  });
  EXPECT_TRUE(st.ok()) << st.error().message();
  return out;
}

// Names, sizes, times and every byte of the tree, as one text.
std::string Digest(std::string_view uri) {
  auto fs = NewFakeFilesystem(uri);
  uint64_t h = 14695981039346656037ull;
  std::string names;
  for (const Listed& l : List(uri)) {
    if (!l.info->IsRegular()) {  // folders carry the time they were made
      names += l.path + "/\n";
      continue;
    }
    names += fmt::format("{} {} {}\n", l.path, l.info->Size(),
                         l.info->ModTime().time_since_epoch().count());
    auto f = fs->Open(l.path);
    // One running hash covers all files in listing order. It does not mark where a file ends, but
    // the sizes in `names` do.
    for (unsigned char c : ReadWhole(**f)) h = (h ^ c) * 1099511628211ull;
  }
  return fmt::format("{:016x}/{}", h, names);
}

constexpr std::string_view kSharedUri = "fake:///two-processes?files=150&sizeavg=20000&seed=3";

// Run by the test below in a child process only (disabled, so ctest never runs it alone).
TEST(FakeFsChild, DISABLED_PrintDigest) {
  std::string d = Digest(kSharedUri);
  // The markers let the parent cut the digest out of what gtest itself prints to the same stream.
  fmt::print("DIGEST<{}>DIGEST\n", d);
}

TEST(FakeFs, SameTreeAndContentsInTwoProcesses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    // Running the program anew gives the child an empty file system table and fresh memory, so
    // equal digests cannot come from shared state.
    execl("/proc/self/exe", "fakefs_child", "--gtest_filter=FakeFsChild.DISABLED_PrintDigest",
          "--gtest_also_run_disabled_tests", nullptr);
    // Reached only if execl fails. _exit leaves without running the parent's exit handlers in the
    // forked copy, and 127 fails the status check below.
    _exit(127);
  }
  // The parent must close its copy of the write end, or read would never report the end of the
  // stream.
  close(fds[1]);
  std::string out;
  char buf[65536];
  // The pipe is drained before waitpid, because a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  size_t b = out.find("DIGEST<"), e = out.find(">DIGEST");
  ASSERT_NE(b, std::string::npos) << out;
  // Skips the 7 characters of "DIGEST<" and stops before ">DIGEST".
  std::string theirs = out.substr(b + 7, e - b - 7);
  std::string ours = Digest(kSharedUri);
  EXPECT_EQ(ours, theirs);
  // The 150 files give a line each and the folders add more, so two equal but empty digests cannot
  // pass.
  EXPECT_GT(std::count(ours.begin(), ours.end(), '\n'), 150);
}

TEST(FakeFs, GeneratedTree) {
  auto a = NewFakeFilesystem("fake:///gen?files=3");
  EXPECT_EQ(NewFakeFilesystem("fake:///gen?files=50"), a);  // the first call fills it
  int files = 0;
  bool marker = false;
  for (const Listed& l : List("fake:///gen")) {
    if (l.path == kFakeMarkerFolder) marker = l.info->IsDir();
    if (!l.info->IsRegular()) continue;
    ++files;
    ASSERT_EQ(l.path.size(), 2 + 1 + 2 + 1 + 16u) << l.path;
    // The default average of 1048576 gives sizes from 524288, which is half of it, to 524288 +
    // 1048575 = 1572863.
    EXPECT_GE(l.info->Size(), 524288);
    EXPECT_LE(l.info->Size(), 1572863);
    auto t = std::chrono::duration_cast<std::chrono::seconds>(l.info->ModTime().time_since_epoch());
    EXPECT_GE(t.count(), 1000000000);
    EXPECT_LT(t.count(), 1000000000 + 315360000);
  }
  EXPECT_EQ(files, 3);
  EXPECT_TRUE(marker);
  EXPECT_EQ(a->URI(), "fake:///");
  EXPECT_EQ(a->Type(), FilesystemType::kFake);
  // Walks of a fake file system go through the walking wrapper.
  EXPECT_FALSE(a->Walk(".", nullptr).ok());
  EXPECT_TRUE(
      NewFilesystem(FilesystemType::kFake, "fake:///gen")
          ->Walk(".", [](const std::string&, const FileInfoPtr&, const Error&) { return Error(); })
          .ok());
}

TEST(FakeFs, MaxSizeStopsAtTheFileThatReachesIt) {
  int64_t total = 0, largest = 0;
  for (const Listed& l : List("/maxsize?maxsize=1&sizeavg=100000&seed=9")) {
    if (!l.info->IsRegular()) continue;
    total += l.info->Size();
    largest = std::max(largest, l.info->Size());
  }
  EXPECT_GE(total, 1048576);
  // Generation stops with the file that reaches 1 MiB, so the total without that file is below the
  // limit. The listing does not tell which file came last, but taking off the largest removes at
  // least as much.
  EXPECT_LT(total - largest, 1048576);
}

TEST(FakeFs, ContentsDependOnNameAndPositionOnly) {
  auto fs = NewFakeFilesystem("/contents");
  ASSERT_TRUE(fs->MkdirAll("a/b", 0755).ok());
  ASSERT_TRUE(fs->MkdirAll("c", 0755).ok());
  for (std::string_view p : {"a/b/same", "c/same"}) {
    auto f = fs->Create(p);
    ASSERT_TRUE(f.ok());
    // Growing an empty file with Truncate is enough to give it readable contents, as the bytes
    // follow from the name "same" and the position.
    ASSERT_TRUE((*f)->Truncate(100000).ok());
  }
  std::string whole = ReadWhole(**fs->Open("a/b/same"));
  ASSERT_EQ(whole.size(), 100000u);
  EXPECT_EQ(ReadWhole(**fs->Open("c/same")), whole);
  auto f = *fs->Open("c/same");
  // The jumps back and forth force the generator to be seeded anew; 16380 crosses a block border,
  // 16384 starts on one, and 99000 ends exactly at the end of the file.
  for (int64_t off : {99000, 5, 16380, 40000, 16384, 0, 77777}) {
    std::string piece(1000, '\0');
    auto n = f->ReadAt(MutableBytes(reinterpret_cast<uint8_t*>(piece.data()), piece.size()), off);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(piece.substr(0, *n), whole.substr(static_cast<size_t>(off), *n)) << off;
    EXPECT_EQ(*n, std::min<size_t>(1000, 100000 - static_cast<size_t>(off)));
  }
  // A short read stops at the end of a content block.
  ASSERT_TRUE(f->Seek(kFakeBlockSize - 10, kSeekStart).ok());
  uint8_t buf[100];
  // The position is 16374, so 10 bytes remain in the first block although the buffer takes 100 and
  // the file goes on.
  EXPECT_EQ(*f->Read(buf), 10u);
}

TEST(FakeFs, SeekWriteTruncate) {
  auto fs = NewFakeFilesystem("/seek");
  auto f = *fs->Create("f");
  ASSERT_TRUE(f->Truncate(100).ok());
  EXPECT_EQ(*f->Seek(10, kSeekEnd), 90);
  EXPECT_EQ(*f->Seek(5, kSeekCurrent), 95);
  // The target is 100 + 1 = 101, past the end; the next line shows that the position was set to
  // 100.
  EXPECT_TRUE(Is(f->Seek(-1, kSeekEnd).error(), ErrEOF));
  EXPECT_EQ(*f->Seek(0, kSeekCurrent), 100);
  EXPECT_EQ(*f->Seek(0, kSeekEnd), 100);
  EXPECT_EQ(*f->Seek(100, kSeekEnd), 0);
  auto before = f->Seek(-5, kSeekStart);
  EXPECT_EQ(before.error().message(), "seek before start");
  EXPECT_EQ(*f->Seek(0, kSeekCurrent), 0);
  EXPECT_TRUE(Is(f->Seek(200, kSeekStart).error(), ErrEOF));
  EXPECT_EQ(*f->Seek(0, kSeekCurrent), 100);
  // Writes change the size only.
  const std::string written = "0123456789";
  ASSERT_TRUE(f->WriteAt(AsBytes(written), 95).ok());
  EXPECT_EQ((*f->Stat())->Size(), 105);
  uint8_t buf[10];
  EXPECT_EQ(*f->ReadAt(buf, 95), 10u);
  // The bytes read back are generated ones, not those just written.
  EXPECT_NE(std::string(reinterpret_cast<char*>(buf), 10), written);
  ASSERT_TRUE(f->Truncate(50).ok());
  // The position was past 50, so Truncate pulled it back to the new end.
  EXPECT_EQ(*f->Seek(0, kSeekCurrent), 50);
  EXPECT_EQ(f->Name(), "f");
}

TEST(FakeFs, TreeOperations) {
  auto fs = NewFakeFilesystem("/tree");
  ASSERT_TRUE(fs->MkdirAll("a/sub", 0755).ok());
  // The path has only empty pieces, so nothing is made and the call succeeds.
  ASSERT_TRUE(fs->MkdirAll("/", 0755).ok());
  ASSERT_TRUE(fs->Mkdir("b", 0700).ok());
  ASSERT_TRUE(fs->Create("a/x").ok());
  EXPECT_TRUE(IsNotExist(fs->Open("a").error()));
  EXPECT_TRUE(IsExist(fs->OpenFile("a", kOpenCreate | kOpenReadWrite, 0644).error()));
  EXPECT_TRUE((*fs->Lstat("a"))->IsDir());
  EXPECT_TRUE(IsExist(fs->OpenFile("a/x", kOpenCreate | kOpenExclusive, 0644).error()));
  EXPECT_TRUE(IsExist(fs->Mkdir("a", 0755).error()));
  EXPECT_TRUE(IsNotExist(fs->Mkdir("nope/x", 0755).error()));
  // "a/x" is a file, so no folder can be made below it.
  EXPECT_TRUE(Is(fs->MkdirAll("a/x/y", 0755).error(), ErrNotDir));
  EXPECT_TRUE(fs->Rename("a/x", "b/y").ok());
  EXPECT_EQ((*fs->Stat("b/y"))->Name(), "y");
  EXPECT_TRUE(IsNotExist(fs->Stat("a/x").error()));
  EXPECT_TRUE(Is(fs->Rename("b/y", "a/sub").error(), ErrIsDir));
  // Moving a folder below itself, or a name onto itself, must not lose the folder.
  EXPECT_FALSE(fs->Rename("a", "a/sub/a").ok());
  EXPECT_TRUE(fs->Rename("b/y", "b/y").ok());
  EXPECT_TRUE(fs->Stat("b/y").ok());
  EXPECT_TRUE(fs->Stat("a/sub").ok());
  EXPECT_EQ(fs->Remove("b").error().message(), "not empty");
  EXPECT_TRUE(fs->RemoveAll("b").ok());
  // The second call finds nothing to remove and still succeeds, as the parent exists.
  EXPECT_TRUE(fs->RemoveAll("b").ok());
  EXPECT_TRUE(IsNotExist(fs->Stat("b").error()));
  ASSERT_TRUE(fs->CreateSymlink("target", "a/link").ok());
  EXPECT_EQ(*fs->ReadSymlink("a/link"), "target");
  EXPECT_TRUE((*fs->Lstat("a/link"))->IsSymlink());
  EXPECT_EQ(fs->Create("a/link").error().message(), "following symlink not supported");
  EXPECT_EQ(fs->ReadSymlink("a/sub").error().message(), "not a symlink");
  ASSERT_TRUE(fs->Chmod("a/sub", 0711).ok());
  EXPECT_EQ((*fs->Stat("a/sub"))->Mode(), FileMode(0711));
  ASSERT_TRUE(fs->Lchown("a/sub", 7, 8).ok());
  EXPECT_EQ((*fs->Stat("a/sub"))->Owner(), 7);
  WallTime t(std::chrono::seconds(1234567890));
  ASSERT_TRUE(fs->Chtimes("a/sub", WallTime(), t).ok());
  EXPECT_EQ((*fs->Stat("a/sub"))->ModTime(), t);
  EXPECT_TRUE(
      Is(fs->Watch(".", nullptr, Context::Background(), true).error(), ErrWatchingUnsupported));
  auto names = *fs->DirNames("a");
  // DirNames promises no order, so the names are sorted before the comparison; "x" is missing
  // because it was moved to "b/y".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link", "sub"}));
}

}  // namespace
}  // namespace larimo::fs
