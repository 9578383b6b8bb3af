/*
 * Runs both lookups on small literal inputs and compares the returned type strings, with no files
 * or fixtures.
 */
#include "lib/http/sniff.h"

#include <gtest/gtest.h>

namespace larimo::http {
namespace {

TEST(Sniff, DetectsByLeadingBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string data;
    const char* type;
  };
  // The s suffix keeps embedded zero bytes, which a plain literal would end at. The MP4 case
  // splits its literal after \x18, as the 'f' of "ftyp" would otherwise be read as another hex
  // digit. "<abc>" checks that a tag name must end where the signature does.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  \n<!doctype html><p>x", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<a href>", "text/html; charset=utf-8"},
      {"<abc>", "text/plain; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"\x89PNG\r\n\x1A\n...."s, "image/png"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x1F\x8B\x08"s, "application/x-gzip"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"\x01\x02\x03"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // Puts the input into the failure message, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.data);
    EXPECT_EQ(DetectContentType(AsBytes(c.data)), c.type);
  }
}

TEST(Sniff, TypeByExtension) {
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".jpg"), "image/jpeg");
  EXPECT_EQ(TypeByExtension(".nope"), "");
}

}  // namespace
}  // namespace larimo::http
