/*
 * Runs a table of paths through GetFileIcon and compares the icon names. The rows pin down that
 * letter case is ignored, that the last extension decides and that a dot in a folder name does not
 * count.
 */
#include "utils/file_icon.h"

#include <gtest/gtest.h>

namespace larimo::utils {
namespace {

TEST(GetFileIcon, Classes) {
  struct Case {
    std::string_view path;
    bool dir;
    std::string_view icon;
  };
  const Case kCases[] = {
      {"Photo.JPG", false, "image"},  {"archive.rar", false, "archive"},
      {"README", false, "other"},     {"photos", true, "dir"},
      {"clip.gif", false, "other"},   {"a/b.c/film.MKV", false, "video"},
      {"song.flac", false, "music"},  {"notes.txt", false, "doc"},
      {"x.tar.gz", false, "archive"}, {"dir.v2/noext", false, "other"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetFileIcon(c.path, c.dir), c.icon);
  }
}

}  // namespace
}  // namespace larimo::utils
