/*
 * Exercises thumbnail making on real picture files written into a temporary folder, with a real
 * disk cache in most cases and a mocked one where storing has to fail. Requests go through
 * GetImage, and closing the returned file is what turns a new thumbnail into a cache entry.
 * Counting .jpg files below the cache folder then shows whether something was stored, while the
 * JPEG header and mean brightness show whether the picture is right.
 */
#include "httpcache/image_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/errors.h"
#include "api/mocks.h"
#include "device/disk_cache.h"
#include "testing/httpcache/test_images.h"
#include "testing/temp_dir.h"
#include "utils/files/http_helpers.h"
#include "utils/fingerprint.h"

namespace larimo::httpcache {
namespace {

using testing::WritePicture;
using testutil::TempDir;

// The loop ends only on a failed read, so it relies on end of file being reported as an error; a
// real read failure would simply give shorter data.
std::string ReadAll(api::HttpFile& f) {
  std::string out;
  uint8_t buf[8192];
  for (;;) {
    auto n = f.Read(MutableBytes(buf, sizeof buf));
    if (!n.ok()) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

// With the error code overload a folder that does not exist counts as 0 instead of throwing, which
// the refusal tests may meet when nothing was ever stored.
size_t CountJpegs(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.path().extension() == ".jpg") ++n;
  }
  return n;
}

// Members are built in this order and destroyed in reverse: the disk cache needs the folder, the
// image cache needs both, and the folder must outlive them.
struct Fixture {
  TempDir dir;
  std::shared_ptr<device::DiskCache> disk = device::NewDiskCache(dir / "cache/tmp");
  ImageCache images{dir.path(), disk, disk->CacheDir(), ""};

  // Makes a thumbnail, commits it as a caller does, and returns its bytes.
  std::string Thumb(const std::string& path, int w, int h) {
    // The seed is the same for every picture, so a test that computes a key itself has to use
    // "seed" too.
    auto f = images.GetImage(path, "seed", w, h);
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().text());
    if (!f.ok()) return "";
    std::string data = ReadAll(**f);
    EXPECT_TRUE((*f)->Close().ok());
    return data;
  }
};

// Every decodable format, scaled down and up, comes out as exactly the asked size.
TEST(ImageCache, EachFormatGivesExactSize) {
  struct Case {
    const char* name;
    const char* format;
    int srcW, srcH, w, h;
  };
  // File classes know no ".gif" ending: a GIF reaches the decoder under an image ending,
  // and its content picks the decoder.
  const Case kCases[] = {
      {"a.jpg", ".jpg", 400, 300, 120, 120}, {"b.png", ".png", 300, 400, 300, 200},
      {"c.bmp", ".bmp", 64, 48, 300, 300},   {"d.tif", ".tif", 500, 100, 120, 120},
      {"e.png", ".gif", 200, 150, 100, 60},  {"f.JPEG", ".jpg", 17, 900, 600, 600},
  };
  Fixture t;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WritePicture(t.dir / c.name, c.srcW, c.srcH, c.format));
    // The asked shapes differ from the source shapes, as with 17x900 to 600x600, so keeping the
    // source proportions in the output would fail the size checks.
    std::string jpeg = t.Thumb(t.dir / c.name, c.w, c.h);
    int w = 0, h = 0;
    double mean = 0;
    ASSERT_TRUE(testing::JpegInfo(jpeg, &w, &h, &mean));
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_GT(mean, 5.0);  // the gradient, not an empty picture
  }
}

TEST(ImageCache, SideLimitIsCheckedBeforeDecoding) {
  Fixture t;
  // 40000 exceeds the side limit of 32768, yet 40000 * 100 is only 4 million pixels, far below
  // kMaxImagePixels, so it is the side check that must refuse it.
  ASSERT_TRUE(WritePicture(t.dir / "wide.png", 40000, 100, ".png"));
  auto r = t.images.GetImage(t.dir / "wide.png", "wide.png", 120, 120);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrImageTooBig));
  EXPECT_EQ(CountJpegs(t.dir / "cache"), 0u);

  // Exactly 32768 pixels wide is still allowed; the height of 8 keeps the file small.
  ASSERT_TRUE(WritePicture(t.dir / "edge.png", kMaxImageSide, 8, ".png"));
  EXPECT_FALSE(t.Thumb(t.dir / "edge.png", 120, 120).empty());
}

TEST(ImageCache, SecondCallIsServedFromTheCache) {
  Fixture t;
  std::string pic = t.dir / "p.jpg";
  ASSERT_TRUE(WritePicture(pic, 320, 240, ".jpg"));
  std::string first = t.Thumb(pic, 120, 120);
  // The source picture lies outside the cache folder, so the one file counted is the committed
  // thumbnail.
  ASSERT_EQ(CountJpegs(t.dir / "cache"), 1u);

  // Put a marker over the stored entry: only a look-up can return it.
  std::ifstream in(pic, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  std::string hash;
  {
    // The fingerprint is taken from the same bytes and seed as in Thumb; any difference would give
    // another key, and the marker would land beside the entry instead of over it.
    utils::MemoryFile probe("p", std::make_shared<const std::string>(content));
    auto h = utils::FeatureHashFile(probe, 0, "seed");
    ASSERT_TRUE(h.ok());
    hash = *h;
  }
  auto entry = t.disk->Set(ThumbnailKey(hash, 120, 120));
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE((*entry)->Write(Bytes(reinterpret_cast<const uint8_t*>("marker"), 6)).ok());
  ASSERT_TRUE((*entry)->Close().ok());
  // "marker" is no JPEG, so this also shows that a hit is returned as stored.
  EXPECT_EQ(t.Thumb(pic, 120, 120), "marker");

  // Another size is another entry.
  t.Thumb(pic, 300, 300);
  // The overwritten 120x120 entry still counts as one, and 300x300 adds the second.
  EXPECT_EQ(CountJpegs(t.dir / "cache"), 2u);
}

TEST(ImageCache, PictureInsideTheCacheIsNeverStored) {
  Fixture t;
  std::filesystem::create_directories(t.disk->CacheDir());
  std::string pic = t.disk->CacheDir() + "/in.jpg";
  ASSERT_TRUE(WritePicture(pic, 100, 100, ".jpg"));
  // The second round would be served from an entry if the first had wrongly stored one.
  for (int i = 0; i < 2; ++i) {
    auto f = t.images.GetImage(pic, "in.jpg", 50, 50);
    ASSERT_TRUE(f.ok());
    auto info = (*f)->Stat();
    ASSERT_TRUE(info.ok());
    // A thumbnail that is deliberately not stored is named ".", whereas one whose storing failed
    // carries a name ending in its size.
    EXPECT_EQ((*info)->Name(), ".");
    (void)(*f)->Close();
  }
  EXPECT_EQ(CountJpegs(t.disk->CacheDir()), 1u);  // only the source picture
}

TEST(ImageCache, RefusalsAndBadInput) {
  Fixture t;
  t.dir.Write("notes.txt", "hello");
  t.dir.Write("movie.mp4", "not a video");
  // Starts like a JPEG but has only filler after it, so recognising the format succeeds and
  // decoding has to fail.
  t.dir.Write("broken.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200, 'x'));
  t.dir.Write("fake.png", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  struct Case {
    const char* name;
    const Error* want;  // null: any error
  };
  const Case kCases[] = {
      {"notes.txt", &ErrNotSupport},
      {"movie.mp4", &ErrNotSupport},  // no video tool
      {"broken.jpg", nullptr},
      {"fake.png", nullptr},  // a format we do not decode, whatever the name says
      {"missing.jpg", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = t.images.GetImage(t.dir / c.name, c.name, 120, 120);
    ASSERT_FALSE(r.ok());
    if (c.want) {
      EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().text();
    }
  }
  EXPECT_EQ(CountJpegs(t.dir / "cache"), 0u);
}

TEST(ImageCache, UnstorableThumbnailComesFromMemory) {
  TempDir dir;
  auto cache = std::make_shared<::testing::NiceMock<api::MockCache>>();
  EXPECT_CALL(*cache, Get).WillRepeatedly([](std::string_view) -> Result<api::HttpFilePtr> {
    return api::ErrNotSupported;
  });
  // WillOnce also demands exactly one call, so a failed store must be neither skipped nor retried.
  EXPECT_CALL(*cache, Set).WillOnce([](std::string_view) -> Result<api::WritableFilePtr> {
    return NewError("disk full");
  });
  ImageCache images(dir.path(), cache, dir / "cache", "");
  ASSERT_TRUE(WritePicture(dir / "p.png", 64, 64, ".png"));
  // Width and height differ so that swapping them would show in both the name and the decoded
  // size.
  auto f = images.GetImage(dir / "p.png", "p.png", 32, 16);
  ASSERT_TRUE(f.ok());
  auto info = (*f)->Stat();
  ASSERT_TRUE(info.ok());
  EXPECT_THAT((*info)->Name(), ::testing::EndsWith("_32_16.jpg"));
  int w = 0, h = 0;
  double mean = 0;
  ASSERT_TRUE(testing::JpegInfo(ReadAll(**f), &w, &h, &mean));
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 16);
}

TEST(ImageCache, KeyLayout) {
  // The first 8 characters of the fingerprint become a folder, the rest starts the file name, and
  // width comes before height.
  EXPECT_EQ(ThumbnailKey("0123456789abcdef0123456789abcdef", 120, 90),
            "01234567/89abcdef0123456789abcdef_120_90.jpg");
}

}  // namespace
}  // namespace larimo::httpcache
