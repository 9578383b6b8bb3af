/*
 * Runs both walks over real temporary trees and compares the reported paths with exact lists.
 * Collect turns a walk into a list of strings, marking paths that came with an error, so that
 * order, skipping and failures can all be read off one vector. FailingLstat sits between a walk
 * and the basic file system to make a single child unreadable. The last test ties the sorted walk
 * to PathCompare on generated trees, so a change to one without the other shows up there.
 */
#include "lib/fs/walk.h"

#include <gtest/gtest.h>

#include <random>

#include "lib/fs/basicfs.h"
#include "testing/temp_dir.h"

namespace larimo::fs {
namespace {

using testutil::TempDir;

// Expects the walk itself to succeed, so it suits cases where errors reach the function but are
// not returned by it. Without `answer` the function lets everything through, and an unreadable
// path turns up as "!a/y" while the walk goes on.
std::vector<std::string> Collect(
    Filesystem& fs, std::string_view root,
    std::function<Error(const std::string&, const FileInfoPtr&)> answer = nullptr) {
  std::vector<std::string> seen;
  Status st = fs.Walk(root, [&](const std::string& p, const FileInfoPtr& fi, const Error& e) {
    seen.push_back(e ? "!" + p : p);
    return answer ? answer(p, fi) : Error();
  });
  EXPECT_TRUE(st.ok()) << st.error().message();
  return seen;
}

TEST(SortWalk, ReportsFolderBeforeItsSubfolders) {
  TempDir dir;
  for (const char* f : {"a/x", "a/z", "a/b/y", "b", "c"}) dir.Write(f, "1");
  auto fs = NewSortWalkFilesystem(NewBasicFilesystem(dir.path()));
  EXPECT_EQ(Collect(*fs, "."),
            (std::vector<std::string>{".", "a", "b", "c", "a/b", "a/x", "a/z", "a/b/y"}));
  // Skipping a folder: it is reported, nothing below it is.
  EXPECT_EQ(Collect(*fs, ".",
                    [](const std::string& p, const FileInfoPtr&) {
                      return p == "a/b" ? ErrSkipDir : Error();
                    }),
            (std::vector<std::string>{".", "a", "b", "c", "a/b", "a/x", "a/z"}));
  // An error answered for a file is ignored; for a folder it ends the walk.
  Error stop = NewError("stop");
  Status st = fs->Walk(".", [&](const std::string& p, const FileInfoPtr&, const Error&) {
    return p == "b" || p == "a" ? stop : Error();
  });
  EXPECT_TRUE(Is(st.error(), stop));
  // Whole machine: absolute paths in, absolute paths out.
  auto whole = NewSortWalkFilesystem(NewBasicFilesystem("/"));
  // The start path is joined as it stands, so its leading "/" carries over to each path below it.
  auto seen = Collect(*whole, dir / "a");
  EXPECT_EQ(seen, (std::vector<std::string>{dir / "a", dir / "a/b", dir / "a/x", dir / "a/z",
                                            dir / "a/b/y"}));
}

// A file system that refuses Lstat of one path: the sorted walk must end with that error
// without reporting the child.
class FailingLstat final : public Filesystem {
 public:
  // `bad` is compared byte for byte with the name passed to Lstat, so it must be spelled as the
  // walk spells it: "a/y", not "./a/y". ReadDir is not overridden; the tests rely on the inherited
  // one asking this Lstat about each child.
  FailingLstat(FilesystemPtr inner, std::string bad) : inner_(std::move(inner)), bad_(bad) {}
// The parameter and argument lists are passed with their own parentheses, which keeps their commas
// inside one macro argument.
#define FWD(ret, name, params, args) \
  ret name params override { return inner_->name args; }
  FWD(Status, Chmod, (std::string_view n, FileMode m), (n, m))
  FWD(Status, Chtimes, (std::string_view n, WallTime a, WallTime m), (n, a, m))
  FWD(Result<FilePtr>, Create, (std::string_view n), (n))
  FWD(Status, CreateSymlink, (std::string_view t, std::string_view n), (t, n))
  FWD(Result<std::vector<std::string>>, DirNames, (std::string_view n), (n))
  FWD(Result<std::vector<std::string>>, Glob, (std::string_view n), (n))
  FWD(Status, Hide, (std::string_view n), (n))
  FWD(Status, Lchown, (std::string_view n, int u, int g), (n, u, g))
  FWD(Status, Mkdir, (std::string_view n, FileMode m), (n, m))
  FWD(Status, MkdirAll, (std::string_view n, FileMode m), (n, m))
  FWD(Result<FilePtr>, Open, (std::string_view n), (n))
  FWD(Result<FilePtr>, OpenFile, (std::string_view n, int f, FileMode m), (n, f, m))
  FWD(Result<std::string>, ReadSymlink, (std::string_view n), (n))
  FWD(Status, Remove, (std::string_view n), (n))
  FWD(Status, RemoveAll, (std::string_view n), (n))
  FWD(Status, Rename, (std::string_view a, std::string_view b), (a, b))
  FWD(Result<std::vector<std::string>>, Roots, (), ())
  FWD(bool, SameFile, (const FileInfo& a, const FileInfo& b), (a, b))
  FWD(Result<FileInfoPtr>, Stat, (std::string_view n), (n))
  FWD(bool, SymlinksSupported, (), ())
  FWD(FilesystemType, Type, (), ())
  FWD(std::string, URI, (), ())
  FWD(Status, Unhide, (std::string_view n), (n))
  FWD(Status, Walk, (std::string_view n, const WalkFunc& f), (n, f))
#undef FWD
  Result<WatchQueues> Watch(std::string_view, std::shared_ptr<const Matcher>, ContextPtr,
                            bool) override {
    return ErrWatchingUnsupported;
  }
  Result<FileInfoPtr> Lstat(std::string_view n) override {
    if (n == bad_) return err;
    return inner_->Lstat(n);
  }
  // Made once per object and public, so that a test can check that the walk returned this very
  // error.
  Error err = NewError("unreadable");

 private:
  FilesystemPtr inner_;
  std::string bad_;
};

TEST(SortWalk, UnreadableChildEndsTheWalk) {
  TempDir dir;
  for (const char* f : {"a/x", "a/y", "b"}) dir.Write(f, "1");
  auto failing = std::make_shared<FailingLstat>(NewBasicFilesystem(dir.path()), "a/y");
  auto fs = NewSortWalkFilesystem(failing);
  std::vector<std::string> seen;
  Status st = fs->Walk(".", [&](const std::string& p, const FileInfoPtr&, const Error&) {
    seen.push_back(p);
    return Error();
  });
  EXPECT_TRUE(Is(st.error(), failing->err));
  // "." lists a and b, and both are reported before a is opened. Inside a, the check for
  // unreadable children comes before any report, so even the readable a/x is missing.
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "b"}));
  // The plain walk reports the child with its error and goes on.
  auto plain = NewWalkFilesystem(failing);
  // Collect also checks that the plain walk returns no error here, since its function answered
  // none for a/y.
  auto all = Collect(*plain, ".");
  EXPECT_NE(std::find(all.begin(), all.end(), "!a/y"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "a/x"), all.end());
}

TEST(PlainWalk, VisitsEverythingCanonically) {
  TempDir dir;
  for (const char* f : {"a/x", "a/b/y", "c"}) dir.Write(f, "1");
  auto fs = NewWalkFilesystem(NewBasicFilesystem(dir.path()));
  auto seen = Collect(*fs, "./");
  // The plain walk keeps the order in which the folder hands out its entries, which file systems
  // do not fix, so the result is sorted before it is compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/b", "a/b/y", "a/x", "c"}));
  // A file path: the function sees that one file only.
  EXPECT_EQ(Collect(*fs, "/a/x"), std::vector<std::string>{"a/x"});
  // A missing root: the function is asked once, with the error.
  EXPECT_EQ(Collect(*fs, "nope"), std::vector<std::string>{"!nope"});
  // A refused start path reaches the function only as the error of its Lstat.
  Error seenErr;
  Status st = fs->Walk("../x", [&](const std::string&, const FileInfoPtr& fi, const Error& e) {
    EXPECT_EQ(fi, nullptr);
    seenErr = e;
    // Returning the error is what makes Walk fail with it; the second check below depends on this.
    return e;
  });
  EXPECT_TRUE(Is(seenErr, ErrNotRelative));
  EXPECT_TRUE(Is(st.error(), ErrNotRelative));
  // A folder whose listing fails is reported twice: first without, then with the error.
  ASSERT_EQ(chmod((dir / "a/b").c_str(), 0), 0);
  // Root may list a folder of mode 0, so the listing would not fail for it.
  if (geteuid() != 0) {
    auto again = Collect(*fs, "a");
    EXPECT_EQ(std::count(again.begin(), again.end(), "a/b"), 1);
    EXPECT_EQ(std::count(again.begin(), again.end(), "!a/b"), 1);
  }
  // Gives the permissions back so that the folder can be listed and emptied again.
  chmod((dir / "a/b").c_str(), 0755);
}

// The sorted walk's order is exactly a sort by PathCompare, on random trees.
TEST(SortWalk, OrderEqualsPathCompareSort) {
  // A fixed seed gives the same trees on each run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  // Names chosen to tell the order apart from a plain string sort: "-" and "." are bytes below
  // "/", so as strings "a-b/z" comes before "a/z", while by levels "a" comes before "a-b". The
  // two-byte name starts above 0x7f and would sort first if bytes were compared as signed.
  const std::vector<std::string> names = {"a",  "b",        "B", "a.b", "a-b",
                                          "ab", "\xc3\xa4", "z", "0",   "_"};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    // The empty string stands for the top of the tree. Each folder made below joins the list and
    // can become a parent itself, which is how the tree gets deeper.
    std::vector<std::string> dirs = {""};
    // Between 5 and 44 attempts; a name already taken is skipped, so the tree may hold fewer
    // entries.
    int entries = 5 + static_cast<int>(rng() % 40);
    for (int i = 0; i < entries; ++i) {
      std::string parent = dirs[rng() % dirs.size()];
      std::string p = (parent.empty() ? "" : parent + "/") + names[rng() % names.size()];
      if (std::filesystem::exists(dir / p)) continue;
      if (rng() % 3 == 0) {
        dir.Mkdir(p);
        dirs.push_back(p);
      } else {
        dir.Write(p, "x");
      }
    }
    auto fs = NewSortWalkFilesystem(NewBasicFilesystem("/"));
    std::vector<std::string> seen = Collect(*fs, dir.path());
    std::vector<std::string> sorted = seen;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& l, const std::string& r) { return PathCompare(l, r); });
    EXPECT_EQ(seen, sorted);
    // Guards against a walk that is well ordered but incomplete. The iterator does not yield its
    // start folder, which the walk does report, hence the 1.
    EXPECT_EQ(seen.size(), static_cast<size_t>(std::distance(
                               std::filesystem::recursive_directory_iterator(dir.path()),
                               std::filesystem::recursive_directory_iterator())) +
                               1);
  }
}

}  // namespace
}  // namespace larimo::fs
