/*
 * Exercises BasicFilesystem on real temporary folders, mostly through a fixture with two trees:
 * the root under test and a second folder outside it that some links point into. Refusals are
 * checked by the returned error and then by looking at the outside tree through std::filesystem,
 * which does not go through the object under test. The link checks run once with the resolver the
 * process would use anyway and once with internal::resolveByElements forced on. That flag is
 * process-wide, so the test that sets it also puts it back. The tests without the fixture cover
 * the root "/" and the accepted spellings of a root.
 */
#include "lib/fs/basicfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/fs/beneath.h"
#include "testing/temp_dir.h"

namespace larimo::fs {
namespace {

using testutil::TempDir;

// Only an error ends the loop, so Read must report ErrEOF at the end, not a successful zero. For
// "hello" the first call can return 5 bytes and the next ErrEOF. Any other error fails the test,
// yet the bytes read so far are still returned.
std::string ReadAll(File& f) {
  std::string out;
  uint8_t buf[7];
  for (;;) {
    auto r = f.Read(buf);
    if (!r.ok()) {
      EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().message();
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), *r);
  }
}

// A root with a symbolic link that leads out of it must never let anything through.
class RootedFs : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_.Write("secret", "s3cret");
    outside_.Mkdir("odir");
    dir_.Write("a/b.txt", "hello");
    dir_.Mkdir("empty");
    // The links are made with the system call because CreateSymlink fails on this file system. The
    // first two have absolute targets outside the root; "in" is relative and stays inside.
    ASSERT_EQ(symlink(outside_.path().c_str(), (dir_ / "out").c_str()), 0);
    ASSERT_EQ(symlink((outside_ / "secret").c_str(), (dir_ / "outfile").c_str()), 0);
    ASSERT_EQ(symlink("a/b.txt", (dir_ / "in").c_str()), 0);
    // Taken from the folder "a", the first ".." reaches the root and the second climbs above it,
    // so a relative link leads out as well.
    ASSERT_EQ(symlink("../..", (dir_ / "a/up").c_str()), 0);
    fs_ = NewBasicFilesystem(dir_.path());
  }
  void CheckLinksOutOfTheRoot();
  TempDir outside_;
  TempDir dir_;
  std::shared_ptr<BasicFilesystem> fs_;
};

TEST_F(RootedFs, RootingTable) {
  struct Case {
    std::string_view name;
    std::string_view rooted;  // relative to the root; "!" = refused
  };
  // Rooting works on the text alone. "a/../../x" reduces to "../x" and is refused, "/a" is taken
  // from the root, and "" and "." give the root without a trailing slash. A backslash is an
  // ordinary character in "a\b", but "..\x" is still refused.
  const Case kCases[] = {
      {"a/b", "/a/b"}, {"/a", "/a"},       {"/", ""},      {".", ""},         {"", ""},
      {"../x", "!"},   {"a/../../x", "!"}, {"..\\x", "!"}, {"a\\b", "/a\\b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = fs_->Rooted(c.name);
    if (c.rooted == "!") {
      EXPECT_TRUE(Is(r.error(), ErrNotRelative));
      // Every operation refuses before the system is asked anything.
      EXPECT_TRUE(Is(fs_->Lstat(c.name).error(), ErrNotRelative));
      EXPECT_TRUE(Is(fs_->Mkdir(c.name, 0755).error(), ErrNotRelative));
      EXPECT_TRUE(Is(fs_->Open(c.name).error(), ErrNotRelative));
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, dir_.path() + std::string(c.rooted));
    }
  }
}

TEST_F(RootedFs, LinksOutOfTheRootAreRefused) { CheckLinksOutOfTheRoot(); }

// The same refusals where openat2 is missing and paths are resolved element by element.
TEST_F(RootedFs, LinksOutOfTheRootAreRefusedByElements) {
  internal::resolveByElements = true;
  CheckLinksOutOfTheRoot();
  // From "a" this goes up to the root, into "a", up again and back into "a", so ".." never meets
  // an empty folder stack. The next link, "../../x", does so at its second ".." and fails with
  // EXDEV.
  ASSERT_EQ(symlink("../a/../a/b.txt", (dir_ / "a/twisted").c_str()), 0);
  ASSERT_EQ(symlink("../../x", (dir_ / "a/deep").c_str()), 0);
  EXPECT_TRUE(fs_->Open("a/twisted").ok());
  EXPECT_TRUE(Is(fs_->Open("a/deep").error(), ErrOutsideRoot));
  EXPECT_TRUE(fs_->Create("in").ok());  // through an in-root link
  EXPECT_TRUE(fs_->MkdirAll("n/m", 0755).ok());
  EXPECT_EQ(*fs_->DirNames("n"), std::vector<std::string>{"m"});
  // Later tests try openat2 again. On a kernel without it the first call gets ENOSYS and
  // OpenBeneath turns the flag back on by itself.
  internal::resolveByElements = false;
}

// Shared by both resolver tests, each with a fresh fixture. The removal of "out" has to stay last,
// since the checks before it go through that link.
void RootedFs::CheckLinksOutOfTheRoot() {
  struct Case {
    std::string_view name;
    bool ok;
  };
  // Through a link that leads out, nothing may be read, listed, made or changed.
  const Case kOpens[] = {{"out/secret", false},
                         {"outfile", false},
                         {"a/up/etc", false},
                         {"in", true},
                         {"a/b.txt", true}};
  for (const Case& c : kOpens) {
    SCOPED_TRACE(c.name);
    auto f = fs_->Open(c.name);
    EXPECT_EQ(f.ok(), c.ok) << f.error().message();
    if (!c.ok) {
      // The kind of error matters: "a/up/etc" must be refused for leaving the root, whether or not
      // something of that name exists up there.
      EXPECT_TRUE(Is(f.error(), ErrOutsideRoot)) << f.error().message();
    }
    EXPECT_EQ(fs_->Stat(c.name).ok(), c.ok);
  }
  // Lstat does not follow the last element, but "out" is a parent here and would have to be
  // followed.
  EXPECT_TRUE(Is(fs_->Lstat("out/secret").error(), ErrOutsideRoot));
  EXPECT_FALSE(fs_->DirNames("out").ok());
  EXPECT_FALSE(fs_->DirNames("out/odir").ok());
  EXPECT_FALSE(fs_->Mkdir("out/new", 0755).ok());
  EXPECT_FALSE(fs_->MkdirAll("out/x/y", 0755).ok());
  EXPECT_FALSE(fs_->Create("out/created").ok());
  EXPECT_FALSE(fs_->Chmod("outfile", 0600).ok());
  EXPECT_FALSE(fs_->Chtimes("outfile", WallTime(), WallTime()).ok());
  EXPECT_FALSE(fs_->Remove("out/secret").ok());
  EXPECT_FALSE(fs_->RemoveAll("out/odir").ok());
  // Both ends of a rename are tried: first the source lies behind the link, then the destination.
  EXPECT_FALSE(fs_->Rename("out/secret", "stolen").ok());
  EXPECT_FALSE(fs_->Rename("a/b.txt", "out/planted").ok());
  EXPECT_FALSE(std::filesystem::exists(outside_ / "new"));
  EXPECT_FALSE(std::filesystem::exists(outside_ / "x"));
  EXPECT_FALSE(std::filesystem::exists(outside_ / "created"));
  EXPECT_FALSE(std::filesystem::exists(outside_ / "planted"));
  EXPECT_TRUE(std::filesystem::exists(outside_ / "secret"));
  EXPECT_TRUE(std::filesystem::exists(outside_ / "odir"));
  struct stat st;
  ASSERT_EQ(stat((outside_ / "secret").c_str(), &st), 0);
  // 0600 is what the refused Chmod asked for, so finding it here would mean the call changed the
  // target despite reporting failure.
  EXPECT_NE(st.st_mode & 0777, 0600u);
  // Removing the link itself is fine and leaves its target alone.
  EXPECT_TRUE(fs_->RemoveAll("out").ok());
  EXPECT_TRUE(std::filesystem::exists(outside_ / "secret"));
}

TEST_F(RootedFs, LstatSeesLinks) {
  struct Case {
    std::string_view name;
    bool link, dir;
  };
  const Case kCases[] = {{"out", true, false},
                         {"in", true, false},
                         {"outfile", true, false},
                         {"a", false, true},
                         {"a/b.txt", false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fi = fs_->Lstat(c.name);
    ASSERT_TRUE(fi.ok()) << fi.error().message();
    EXPECT_EQ((*fi)->IsSymlink(), c.link);
    EXPECT_EQ((*fi)->IsDir(), c.dir);
    EXPECT_EQ((*fi)->IsRegular(), !c.link && !c.dir);
    // Every Linux link has a size; it stays a link.
    if (c.link) {
      EXPECT_GT((*fi)->Size(), 0);
    }
  }
  auto viaLink = fs_->Stat("in");
  ASSERT_TRUE(viaLink.ok());
  EXPECT_TRUE((*viaLink)->IsRegular());
  // Five is the length of "hello", so the size is the target's; the link's own text, "a/b.txt",
  // has seven characters.
  EXPECT_EQ((*viaLink)->Size(), 5);
  // Information carries only the last element, while an open file's Name() is the whole path as
  // given.
  EXPECT_EQ((*fs_->Lstat("a/b.txt"))->Name(), "b.txt");
  EXPECT_EQ((*fs_->Lstat("a/b.txt"))->Owner(), static_cast<int>(getuid()));
  EXPECT_TRUE(Is(fs_->ReadSymlink("in").error(), ErrSymlinksUnsupported));
  EXPECT_TRUE(Is(fs_->CreateSymlink("a", "l").error(), ErrSymlinksUnsupported));
  EXPECT_FALSE(fs_->SymlinksSupported());
}

TEST_F(RootedFs, OpenFlagsAndModes) {
  ::umask(022);
  struct Case {
    std::string_view name;
    int flags;
    uint32_t mode;
    bool ok;
    std::string_view after;  // content after writing "xy" (when writable)
  };
  // Writing "xy" without truncation replaces two bytes, "hello" to "xyllo"; with it only "xy"
  // remains. The row expecting "a/new.txt" to be missing must stand before the one that creates
  // it.
  const Case kCases[] = {
      {"a/b.txt", kOpenReadOnly, 0, true, "hello"},
      {"a/b.txt", kOpenWriteOnly, 0, true, "xyllo"},
      {"a/b.txt", kOpenReadWrite | kOpenTruncate, 0, true, "xy"},
      {"a/b.txt", kOpenReadWrite | kOpenCreate | kOpenExclusive, 0644, false, ""},
      {"a/new.txt", kOpenReadWrite, 0, false, ""},
      {"a/new.txt", kOpenWriteOnly | kOpenCreate, 0600, true, "xy"},
      {"a/new2.txt", kOpenReadWrite | kOpenCreate | kOpenExclusive, 0640, true, "xy"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.name << " flags " << c.flags);
    // Restores the content for each row, as earlier rows overwrite it.
    dir_.Write("a/b.txt", "hello");
    auto f = fs_->OpenFile(c.name, c.flags, c.mode);
    ASSERT_EQ(f.ok(), c.ok) << f.error().message();
    if (!c.ok) continue;
    EXPECT_EQ((*f)->Name(), c.name);
    if ((c.flags & 3) != kOpenReadOnly) {
      ASSERT_TRUE((*f)->Write(std::string_view("xy")).ok());
    }
    ASSERT_TRUE((*f)->Close().ok());
    auto r = fs_->Open(c.name);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ReadAll(**r), c.after);
    if (c.flags & kOpenCreate) {
      EXPECT_EQ((*fs_->Stat(c.name))->Mode().Perm(), c.mode & ~022u);
    }
  }
  auto cf = fs_->Create("empty/c");
  ASSERT_TRUE(cf.ok());
  // 0644 is 0666 less the umask 022 set above.
  EXPECT_EQ((*fs_->Stat("empty/c"))->Mode(), FileMode(0644));
  EXPECT_TRUE(fs_->Chmod("empty/c", 0600 | FileMode::kSetgid).ok());
  EXPECT_EQ((*fs_->Stat("empty/c"))->Mode().String(), "grw-------");
  EXPECT_EQ((*fs_->Stat("a"))->Mode().String(), "drwxr-xr-x");
  EXPECT_TRUE(Is(fs_->Open("nope").error(), ErrNotExist));
  EXPECT_EQ(fs_->Open("nope").error().message(),
            "open " + dir_.path() + "/nope: no such file or directory");
}

TEST_F(RootedFs, FileOperations) {
  auto f = fs_->Create("f");
  ASSERT_TRUE(f.ok());
  File& file = **f;
  ASSERT_TRUE(file.Write(std::string_view("0123456789")).ok());
  // The file is 10 bytes long, so writing at 12 leaves a gap at 10 and 11 that reads as zeros, and
  // the size becomes 14. Reading from 8 therefore gives 6 bytes, though the buffer holds 20.
  ASSERT_TRUE(file.WriteAt(AsBytes("AB"), 12).ok());
  uint8_t buf[20];
  auto n = file.ReadAt(buf, 8);
  ASSERT_TRUE(n.ok());
  // The explicit length 6 keeps the zero bytes, at which a plain literal would end.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), std::string("89\0\0AB", 6));
  EXPECT_TRUE(Is(file.ReadAt(buf, 14).error(), ErrEOF));
  // 14 - 4 = 10, and the next seek adds 2 to reach 12.
  EXPECT_EQ(*file.Seek(-4, kSeekEnd), 10);
  EXPECT_EQ(*file.Seek(2, kSeekCurrent), 12);
  ASSERT_TRUE(file.Truncate(3).ok());
  EXPECT_EQ((*file.Stat())->Size(), 3);
  EXPECT_EQ((*file.Stat())->Name(), "f");
  EXPECT_TRUE(file.Sync().ok());
  EXPECT_TRUE(file.Close().ok());
  EXPECT_FALSE(file.Close().ok());
}

TEST_F(RootedFs, MkdirAll) {
  EXPECT_TRUE(fs_->MkdirAll("x/y/z", 0755).ok());
  EXPECT_TRUE((*fs_->Lstat("x/y/z"))->IsDir());
  EXPECT_TRUE(fs_->MkdirAll("x/y", 0755).ok());
  EXPECT_TRUE(fs_->MkdirAll(".", 0755).ok());
  // Over a file, and through a file, it fails with "not a directory" and makes nothing.
  for (std::string_view p : {"a/b.txt", "a/b.txt/c"}) {
    SCOPED_TRACE(p);
    Status st = fs_->MkdirAll(p, 0755);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(Is(st.error(), ErrNotDir)) << st.error().message();
  }
  EXPECT_EQ(fs_->MkdirAll("a/b.txt", 0755).error().message(),
            "mkdir " + dir_.path() + "/a/b.txt: not a directory");
  EXPECT_TRUE(Is(fs_->Mkdir("a", 0755).error(), ErrExist));
}

TEST_F(RootedFs, RemoveRenameAndList) {
  dir_.Write("t/1/2/f", "x");
  dir_.Write("t/g", "y");
  // POSIX lets a system report a folder with entries as either EEXIST or ENOTEMPTY, so both are
  // accepted.
  EXPECT_TRUE(Is(fs_->Remove("t").error(), ErrExist) ||
              fs_->Remove("t").error().message().find("not empty") != std::string::npos);
  EXPECT_TRUE(fs_->Remove("t/g").ok());
  EXPECT_TRUE(fs_->RemoveAll("t").ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t"));
  EXPECT_TRUE(fs_->RemoveAll("t").ok());   // already gone
  EXPECT_FALSE(fs_->RemoveAll(".").ok());  // never the root itself
  EXPECT_FALSE(fs_->RemoveAll("/").ok());
  EXPECT_TRUE(fs_->Remove("empty").ok());
  EXPECT_TRUE(fs_->Rename("a/b.txt", "moved").ok());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "moved"));
  auto names = fs_->DirNames(".");
  ASSERT_TRUE(names.ok());
  // The system lists folder entries in no fixed order. The Glob results below are compared
  // unsorted, so Glob must return them in order.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "in", "moved", "out", "outfile"}));
  EXPECT_TRUE(Is(fs_->DirNames("moved").error(), ErrNotDir));
  auto g = fs_->Glob("*o*");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, (std::vector<std::string>{"moved", "out", "outfile"}));
  // The link is matched by its name and is not followed, though it leads out of the root.
  EXPECT_EQ(*fs_->Glob("a/u?"), (std::vector<std::string>{"a/up"}));
  EXPECT_FALSE(fs_->Glob("[").ok());
  auto x = fs_->Lstat("moved");
  auto y = fs_->Stat("moved");
  EXPECT_TRUE(fs_->SameFile(**x, **y));
  EXPECT_FALSE(fs_->SameFile(**x, **fs_->Lstat("a")));
  EXPECT_TRUE(fs_->Hide("moved").ok());
  EXPECT_FALSE(fs_->Hide("nope").ok());
}

TEST(BasicFilesystem, WholeMachine) {
  TempDir dir;
  dir.Write("f", "abc");
  auto fs = NewBasicFilesystem("/");
  EXPECT_EQ(fs->URI(), "/");
  EXPECT_EQ(*fs->Roots(), std::vector<std::string>{"/"});
  // Absolute paths are the machine's own; relative ones are taken from "/".
  EXPECT_EQ(*fs->Rooted(dir / "f"), dir / "f");
  EXPECT_EQ(*fs->Rooted((dir / "f").substr(1)), dir / "f");
  // At the top of the machine ".." stays at "/", whereas a narrower root refuses the same path.
  EXPECT_EQ(*fs->Rooted("../etc"), "/etc");
  EXPECT_EQ((*fs->Stat(dir / "f"))->Size(), 3);
  EXPECT_TRUE(fs->MkdirAll(dir / "p/q", 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "p/q"));
  EXPECT_FALSE(fs->RemoveAll("/").ok());
}

TEST(BasicFilesystem, RootForms) {
  const char* home = std::getenv("HOME");
  struct Case {
    std::string_view root;
    std::string_view uri;
    bool valid;
  };
  // The table keeps only a view of this string, so it must outlive the loop. The check for null
  // avoids building a string from a null pointer.
  std::string homeDocs = std::string(home ? home : "") + "/docs";
  const Case kCases[] = {{"/tmp/x/", "/tmp/x", true},
                         {"/tmp//x/../y", "/tmp/y", true},
                         {"relative/dir", "relative/dir", false},
                         {"", "", false},
                         {"~/docs", homeDocs, home != nullptr}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.root);
    // The constructor reports nothing; a bad root shows only when an operation such as Lstat is
    // called.
    BasicFilesystem fs(c.root);
    EXPECT_EQ(fs.URI(), c.uri);
    if (!c.valid) {
      EXPECT_TRUE(Is(fs.Lstat("x").error(), ErrInvalidFilename));
    }
  }
}

}  // namespace
}  // namespace larimo::fs
