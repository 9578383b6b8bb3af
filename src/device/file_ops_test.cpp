/*
 * Runs the explorer's file operations against real files in a fresh Tree and checks three things
 * after a call: the result or error, what is on disk, and the events that were sent. Paths go in
 * as virtual ones built by P, while the checks read the disk directly. Several tests place a link
 * inside a root that leads to the folder outside, then make sure that nothing there is read,
 * changed or created. Other devices are played by a mock, and uploads that break off by a reader
 * that fails on purpose.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "api/errors.h"
#include "api/mocks.h"
#include "device/explorer.h"
#include "testing/device/test_tree.h"
#include "utils/archive.h"

namespace larimo::device {
namespace {

using testing::kDev;
using testing::Tree;
namespace stdfs = std::filesystem;

// Turns a root and a path within it into a virtual path on the test device.
std::string P(const std::string& rel) { return std::string(kDev) + "/" + rel; }

int CountEvents(const std::vector<events::Event>& v, events::EventType t) {
  int n = 0;
  for (const auto& e : v) n += e.Type == t;
  return n;
}

TEST(Copy, ItselfNewNameAndFailingMiddleItem) {
  Tree t;
  t.Write("private/a.txt", "A");
  t.Write("private/c.txt", "C");
  // With no new name the copy keeps a.txt, so source and target are the same file.
  auto r = t.explorer->Copy(nullptr, {P("private/a.txt")}, P("private"), "", false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCopyToItself));
  EXPECT_EQ(CountEvents(t.Drain(), events::FileChanged), 0);

  r = t.explorer->Copy(nullptr, {P("private/a.txt")}, P("private"), "b.txt", false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(t.Read("private/b.txt"), "A");
  auto ev = t.Drain();
  ASSERT_EQ(CountEvents(ev, events::FileChanged), 1);
  // The event names the new file by its disk path, not by the virtual path used in the call.
  EXPECT_EQ(*ev[0].Data->at("item"), t.Root("private") + "/b.txt");

  // The middle item is missing: the others are still copied, its error is returned.
  r = t.explorer->Copy(nullptr, {P("private/a.txt"), P("private/missing"), P("private/c.txt")},
                       P("share"), "ignored", false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::IsNotExist(r.error())) << r.error().message();
  EXPECT_EQ(t.Read("share/a.txt"), "A");
  EXPECT_EQ(t.Read("share/c.txt"), "C");
  // A new name is meant for a single source; with three it has no effect, and the files keep their
  // own names.
  EXPECT_FALSE(t.Exists("share/ignored"));
  // Drain takes the events out: the count covers the two good items of this call and not the event
  // of the copy before it.
  EXPECT_EQ(CountEvents(t.Drain(), events::FileChanged), 2);
}

TEST(Copy, FoldersAndRefusals) {
  Tree t;
  t.Write("private/d/sub/x.txt", "X");
  ::chmod((t.Root("private") + "/d/sub/x.txt").c_str(), 0600);
  auto r = t.explorer->Copy(nullptr, {P("private/d")}, P("share"), "", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(t.Read("share/d/sub/x.txt"), "X");
  // The file's mode is copied too: 0600 means read and write for the owner and nothing else.
  EXPECT_EQ(stdfs::status(t.Root("share") + "/d/sub/x.txt").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  r = t.explorer->Copy(nullptr, {P("private/d")}, P("private/d/sub"), "", false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCopyIntoItself));
  // The refusal comes before any folder is made, so no part of a copy is left behind.
  EXPECT_FALSE(t.Exists("private/d/sub/d"));

  // The backslash form must be refused as well, because backslashes act as separators in virtual
  // paths.
  for (std::string bad : {"../x", "a/b", "..", "a\\..\\b"}) {
    SCOPED_TRACE(bad);
    r = t.explorer->Copy(nullptr, {P("private/d/sub/x.txt")}, P("share"), bad, false);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrIllegalName));
  }
  EXPECT_FALSE(t.Exists("x"));
  // A whole root is no valid source.
  EXPECT_TRUE(Is(t.explorer->Copy(nullptr, {P("private")}, P("share"), "", false).error(),
                 api::ErrNotSupported));
  // A foreign device is accepted as destination but not as source: there is no fetching from
  // elsewhere through this call.
  EXPECT_TRUE(
      Is(t.explorer->Copy(nullptr, {"/PC-FFFFFFFF/private/a"}, P("share"), "", false).error(),
         api::ErrDeviceNotMatched));
}

TEST(Copy, OtherDeviceGoesToRsync) {
  // A strict mock fails the test on any call that is not expected.
  auto app = std::make_shared<::testing::StrictMock<api::MockApp>>();
  Tree t(app);
  t.Write("private/a.txt", "A");
  models::FileJobKey key;
  key.DeviceID = "FFFFFFFF";
  key.JobKey = "job-1";
  EXPECT_CALL(*app, Rsync(::testing::_, ::testing::_))
      .WillOnce([&](const ContextPtr&, const api::RsyncRequest& req) {
        EXPECT_EQ(req.action, "copy");
        EXPECT_EQ(req.userToken, "user-1");
        // Destination and sources are passed on as the virtual paths that came in; a disk path of
        // this device would mean nothing on the other one.
        EXPECT_EQ(req.destination, "/Far-FFFFFFFF/share");
        EXPECT_EQ(req.sources, std::vector<std::string>{P("private/a.txt")});
        return Result<std::vector<models::FileJobKey>>(std::vector<models::FileJobKey>{key});
      });
  auto r = t.explorer->Copy(nullptr, {P("private/a.txt")}, "/Far-FFFFFFFF/share", "", false);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  // The key comes from the mock unchanged; a local copy returns an empty list.
  EXPECT_EQ((*r)[0].JobKey, "job-1");
}

TEST(Move, RenamesAcrossRoots) {
  Tree t;
  t.Write("private/a.txt", "A");
  t.Write("private/d/x", "X");
  auto r = t.explorer->Move(nullptr, {P("private/a.txt"), P("private/d")}, P("share"), "", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(t.Read("share/a.txt"), "A");
  EXPECT_EQ(t.Read("share/d/x"), "X");
  EXPECT_FALSE(t.Exists("private/a.txt"));
  // One event for each moved item: the folder d counts once, whatever it holds.
  EXPECT_EQ(CountEvents(t.Drain(), events::FileChanged), 2);
  // A link on the way that leads out of the root is never followed.
  ::symlink((t.dir / "outside").c_str(), (t.Root("share") + "/out").c_str());
  r = t.explorer->Move(nullptr, {P("share/out/secret")}, P("share"), "", false);
  ASSERT_FALSE(r.ok());
  // The file is looked for at its old place because a rename that followed the link would have
  // taken it away.
  EXPECT_TRUE(stdfs::exists(t.dir / "outside/secret"));
}

TEST(Delete, RootsMissingAndLinks) {
  Tree t;
  t.Write("private/a/b", "B");
  ::symlink((t.dir / "outside").c_str(), (t.Root("private") + "/out").c_str());
  EXPECT_TRUE(Is(t.explorer->Delete(nullptr, {P("private")}).error(), api::ErrNotSupported));
  // A missing item counts as deleted, and a link is removed itself while its target stays. One
  // call covers both together with a filled folder.
  ASSERT_TRUE(
      t.explorer->Delete(nullptr, {P("private/missing"), P("private/a"), P("private/out")}).ok());
  EXPECT_FALSE(t.Exists("private/a"));
  EXPECT_FALSE(t.Exists("private/out"));
  EXPECT_TRUE(stdfs::exists(t.dir / "outside/secret"));
  // Three steps up from private/x remove x, private and the device, leaving /outside/secret, where
  // outside is taken for a device that does not match.
  EXPECT_FALSE(t.explorer->Delete(nullptr, {P("private/x/../../../outside/secret")}).ok());
  EXPECT_TRUE(stdfs::exists(t.dir / "outside/secret"));
}

TEST(Chmod, MaskedRecursiveAndLinksLeftAlone) {
  Tree t;
  t.Write("private/d/f", "F");
  ::chmod((t.dir / "outside/secret").c_str(), 0600);
  ::symlink((t.dir / "outside/secret").c_str(), (t.Root("private") + "/d/l").c_str());
  // The extra bits are a set-user-id bit and a file type; what must arrive on disk is 0755.
  ASSERT_TRUE(t.explorer->Chmod(nullptr, {P("private/d")}, 04755 | 0100000, true).ok());
  auto perms = [](const std::string& p) {
    // lstat does not follow links, and the mask 07777 keeps the set-user-id bit visible, so a mode
    // that was not cut down would fail the comparison.
    struct stat st;
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(perms(t.Root("private") + "/d"), 0755u);
  EXPECT_EQ(perms(t.Root("private") + "/d/f"), 0755u);
  EXPECT_EQ(perms(t.dir / "outside/secret"), 0600u);
  ASSERT_TRUE(t.explorer->Chmod(nullptr, {P("private/d/f")}, 0640, false).ok());
  EXPECT_EQ(perms(t.Root("private") + "/d/f"), 0640u);
  EXPECT_FALSE(
      t.explorer->Chmod(nullptr, {P("private/nothere"), P("private/d/f")}, 0600, false).ok());
  // The missing first item makes the call fail, yet the second one has still been changed.
  EXPECT_EQ(perms(t.Root("private") + "/d/f"), 0600u);
}

TEST(Mkdir, ModeZeroAndExisting) {
  Tree t;
  ASSERT_TRUE(t.explorer->Mkdir(nullptr, P("private/n"), 0).ok());
  EXPECT_TRUE(stdfs::is_directory(t.Root("private") + "/n"));
  // An existing folder is an error here.
  EXPECT_FALSE(t.explorer->Mkdir(nullptr, P("private/n"), 0).ok());
  // The parent x does not exist, and Mkdir makes just the last folder of a path.
  EXPECT_FALSE(t.explorer->Mkdir(nullptr, P("private/x/y"), 0).ok());
}

// Gives `good` bytes and then fails.
class BrokenReader final : public Reader {
 public:
  explicit BrokenReader(size_t good) : left_(good) {}
  Result<size_t> Read(MutableBytes buf) override {
    if (left_ == 0) return NewError("connection reset");
    // Fills as much as fits: with 100000 good bytes and a buffer of 40000, the reads give 40000,
    // 40000 and 20000 bytes, and the fourth fails.
    size_t n = std::min(left_, buf.size());
    std::fill(buf.begin(), buf.begin() + static_cast<long>(n), 'z');
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

// Searches subfolders too, since a working file lies beside its target. A missing folder is
// answered first because the iterator would throw on it.
bool AnyWorkingFile(const std::string& folder) {
  if (!stdfs::exists(folder)) return false;
  for (const auto& e : stdfs::recursive_directory_iterator(folder))
    if (e.path().extension() == ".syn") return true;
  return false;
}

TEST(UploadFile, Cases) {
  Tree t;
  BytesReader data1("new content");
  ASSERT_FALSE(t.explorer->UploadFile(nullptr, P("private/sub/deep"), "a.txt", false, data1).ok());
  // Without makeFolders a missing folder makes the upload fail, and no part of the path may be
  // created.
  EXPECT_FALSE(t.Exists("private/sub"));
  // A reader is used up as it is read, so each upload gets its own.
  BytesReader data2("new content");
  ASSERT_TRUE(t.explorer->UploadFile(nullptr, P("private/sub/deep"), "a.txt", true, data2).ok());
  EXPECT_EQ(t.Read("private/sub/deep/a.txt"), "new content");
  auto ev = t.Drain();
  EXPECT_EQ(CountEvents(ev, events::FileChanged), 1);
  // An upload also counts as a click, with the virtual path as its item.
  ASSERT_EQ(CountEvents(ev, events::RecentClick), 1);
  for (const auto& e : ev) {
    if (e.Type == events::RecentClick) {
      EXPECT_EQ(*e.Data->at("action"), "upload");
      EXPECT_EQ(*e.Data->at("item"), P("private/sub/deep/a.txt"));
    }
  }

  // Cut off half-way: the old file stays as it was and no working file is left.
  BrokenReader broken(100000);
  Status st = t.explorer->UploadFile(nullptr, P("private/sub/deep"), "a.txt", false, broken);
  ASSERT_FALSE(st.ok());
  // The content checked here is from the earlier upload: the broken one must not have touched the
  // file under its final name.
  EXPECT_EQ(t.Read("private/sub/deep/a.txt"), "new content");
  EXPECT_FALSE(AnyWorkingFile(t.Root("private")));

  BytesReader data3("replaced");
  ASSERT_TRUE(t.explorer->UploadFile(nullptr, P("private/sub/deep"), "a.txt", false, data3).ok());
  EXPECT_EQ(t.Read("private/sub/deep/a.txt"), "replaced");

  // The empty name is among these because joining it would name the folder itself.
  for (std::string bad : {"../evil", "x/y", "..", "", "..\\evil"}) {
    SCOPED_TRACE(bad);
    BytesReader d("evil");
    EXPECT_TRUE(
        Is(t.explorer->UploadFile(nullptr, P("private"), bad, true, d).error(), ErrIllegalName));
  }
  ::symlink((t.dir / "outside").c_str(), (t.Root("private") + "/out").c_str());
  BytesReader d4("evil");
  // makeFolders is on, so this also checks that no folder or file is made through the link.
  EXPECT_FALSE(t.explorer->UploadFile(nullptr, P("private/out"), "evil", true, d4).ok());
  EXPECT_FALSE(stdfs::exists(t.dir / "outside/evil"));
}

TEST(CompressDecompress, RoundTripAndRefusals) {
  Tree t;
  t.Write("private/docs/a.txt", "A");
  t.Write("private/b.txt", "B");
  ASSERT_TRUE(
      t.explorer->Compress(nullptr, {P("private/docs"), P("private/b.txt")}, P("share"), "x.tgz")
          .ok());
  // An archive that exists is not overwritten.
  Status again = t.explorer->Compress(nullptr, {P("private/b.txt")}, P("share"), "x.tgz");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("file already exists"), std::string::npos);
  ASSERT_TRUE(t.explorer->Decompress(nullptr, P("share/x.tgz"), P("share/out")).ok());
  // An item is stored under its own name, so docs is the top folder in the archive and private
  // does not appear.
  EXPECT_EQ(t.Read("share/out/docs/a.txt"), "A");
  EXPECT_EQ(t.Read("share/out/b.txt"), "B");
  // The format is chosen by the ending of the name, and 7z is not among those that can be written.
  EXPECT_TRUE(Is(t.explorer->Compress(nullptr, {P("private/b.txt")}, P("share"), "x.7z").error(),
                 utils::ErrFileFormat));
  EXPECT_TRUE(
      Is(t.explorer->Compress(nullptr, {P("private/b.txt")}, P("share"), "../x.zip").error(),
         ErrIllegalName));
  ::symlink((t.dir / "outside").c_str(), (t.Root("private") + "/out").c_str());
  // The link is on the way to the item, not the item itself, so it would have to be followed and
  // the call fails.
  EXPECT_FALSE(t.explorer->Compress(nullptr, {P("private/out/secret")}, P("share"), "s.zip").ok());
  // The same link on the side of the destination: the folder here must not be created behind it.
  EXPECT_FALSE(t.explorer->Decompress(nullptr, P("share/x.tgz"), P("private/out/here")).ok());
  EXPECT_FALSE(stdfs::exists(t.dir / "outside/here"));
}

TEST(Hash, KindsAndFolders) {
  Tree t;
  t.Write("private/a.txt", "abc");
  // The expected values are the published test digests of the text abc.
  EXPECT_EQ(*t.explorer->Hash(nullptr, P("private/a.txt"), "md5"),
            "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(*t.explorer->Hash(nullptr, P("private/a.txt"), "sha1"),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(t.explorer->Hash(nullptr, P("private/a.txt"), "SHA1").error().message(),
            "SHA1 not support");
  EXPECT_TRUE(Is(t.explorer->Hash(nullptr, P("private"), "md5").error(), ErrDirHash));
}

TEST(OpenFile, OffsetsAndLengths) {
  Tree t;
  t.Write("private/a.txt", "0123456789");
  struct Case {
    int64_t offset, length;
    std::string want;
  };
  // {3, 4} gives the bytes at positions 3 to 6. A length of 0 gives nothing while -1 reads to the
  // end, and an offset of 20 in a file of 10 bytes is an empty read, not an error.
  const Case kCases[] = {
      {0, -1, "0123456789"}, {0, 0, ""}, {3, 4, "3456"}, {8, -1, "89"}, {20, 5, ""}};
  for (const Case& c : kCases) {
    auto r = t.explorer->OpenFile(nullptr, P("private/a.txt"), c.offset, c.length);
    ASSERT_TRUE(r.ok());
    // The limit of 100 is well above the ten bytes of the file, so it never cuts a result short.
    EXPECT_EQ(*ReadAll(**r, 100), c.want);
    (void)(*r)->Close();
  }
}

TEST(ModTimes, CheckAndChange) {
  Tree t;
  t.Write("private/a.txt", "a");
  // 400 microseconds past a whole millisecond. Compared as it is, the file would be newer than the
  // time ending in 500 and the first check would give true; with the fraction dropped the two are
  // equal and it gives false.
  WallTime noon =
      WallTime(std::chrono::milliseconds(1700000000500)) + std::chrono::microseconds(400);
  ASSERT_TRUE(t.explorer->ChangeModTime(nullptr, P("private/a.txt"), noon).ok());
  EXPECT_FALSE(*t.explorer->CheckModTime(nullptr, P("private/a.txt"),
                                         WallTime(std::chrono::milliseconds(1700000000500))));
  // One millisecond earlier is really older, so this gives true.
  EXPECT_TRUE(*t.explorer->CheckModTime(nullptr, P("private/a.txt"),
                                        WallTime(std::chrono::milliseconds(1700000000499))));
  // A missing file is reported as true and not as an error.
  EXPECT_TRUE(*t.explorer->CheckModTime(nullptr, P("private/none"), noon));
  EXPECT_TRUE(Is(t.explorer->CheckModTime(nullptr, P("private"), noon).error(), ErrDirModTime));
}

// The explorer in this Tree has none of these optional parts, so the calls must end in a clear
// error and not touch a missing object.
TEST(Optional, StoreSearchAndThumbnailsAbsent) {
  Tree t;
  EXPECT_TRUE(Is(t.explorer->AddStar(nullptr, P("private/a")).error(), api::ErrNotSupported));
  EXPECT_TRUE(
      Is(t.explorer->AddRecent(nullptr, "view", P("private/a")).error(), api::ErrNotSupported));
  EXPECT_TRUE(Is(t.explorer->Timeline("usb0", "image", "", 10).error(), ErrNotSupport));
  // private/a was never created: the absent image cache is noticed before the path is looked at.
  EXPECT_TRUE(Is(t.explorer->GetCacheImage(P("private/a"), 1, 1).error(), api::ErrNotSupported));
}

}  // namespace
}  // namespace larimo::device
