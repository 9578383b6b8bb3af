/*
 * Saves and loads sync archives through real files in a temporary folder. One test follows a
 * record to disk and back, one the missing file, and the last checks which context text each kind
 * of failure carries.
 */
#include "ostrel/pkg/encoding/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/fs/filesystem.h"
#include "ostrel/pkg/sync/codec.h"
#include "testing/temp_dir.h"

namespace larimo::ostrel::encoding {
namespace {

using testutil::TempDir;

sync::EntryPtr FileEntry(std::string digest) {
  auto e = std::make_shared<sync::Entry>();
  e->kind = sync::EntryKind::File;
  e->digest = std::move(digest);
  return e;
}

TEST(RecordFile, SavedRecordsLoadBackWithMode0600) {
  TempDir tmp;
  const std::string path = tmp / "archive";
  auto dir = std::make_shared<sync::Entry>();
  // A folder with one file in it, so the round trip covers a nested entry and a 20-byte digest.
  dir->contents = sync::Contents{{"a", FileEntry(std::string(20, '\x01'))}};
  sync::Archive archive{dir};
  ASSERT_TRUE(MarshalAndSaveProtobuf(path, archive).ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  sync::Archive loaded;
  ASSERT_TRUE(LoadAndUnmarshalProtobuf(path, &loaded).ok());
  EXPECT_TRUE(sync::Equal(loaded.root, archive.root));
}

TEST(RecordFile, MissingFileAnswersTheDoesNotExistErrorUnwrapped) {
  TempDir tmp;
  sync::Archive loaded;
  Status st = LoadAndUnmarshalProtobuf(tmp / "absent", &loaded);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fs::IsNotExist(st.error()));
  EXPECT_NE(st.error().text(), "unable to load file");
}

TEST(RecordFile, Failures) {
  TempDir tmp;
  tmp.Write("garbage", "\xff\xff\xff");
  // A folder exists, so this failure is not the does-not-exist case and gets the load context.
  tmp.Mkdir("folder");
  sync::Archive loaded;
  EXPECT_EQ(LoadAndUnmarshalProtobuf(tmp / "garbage", &loaded).error().text(),
            "unable to unmarshal data");
  EXPECT_EQ(LoadAndUnmarshalProtobuf(tmp / "folder", &loaded).error().text(),
            "unable to load file");
  Status refused =
      MarshalAndSave(tmp / "x", []() -> Result<std::string> { return NewError("no"); });
  EXPECT_EQ(refused.error().message(), "unable to marshal message: no");
  // The parent folder is missing, so no temporary file can be created beside the target.
  Status unwritable = MarshalAndSave(tmp / "absent/x", [] { return Result<std::string>("d"); });
  EXPECT_EQ(unwritable.error().text(), "unable to write message data");
}

}  // namespace
}  // namespace larimo::ostrel::encoding
