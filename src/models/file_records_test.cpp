/*
 * Checks the file records and the response envelopes from three sides: the JSON they write, the
 * messages their validation gives and what the reader accepts. Records are filled by braces or
 * member by member, then compared with fixed texts, so a change of wording, of member order or of
 * a left-out rule shows here. Writing and validating are separate steps: an entry without a file
 * type is written without complaint, though Validate() rejects it.
 */
#include "models/file_records.h"

#include <gtest/gtest.h>

namespace larimo::models {
namespace {

// Takes a reference so that temporaries can be passed; MarshalBinary wants a pointer, and the
// address of a temporary cannot be taken directly.
template <typename T>
std::string Json(const T& rec) {
  return MarshalBinary(&rec);
}

TEST(FileRecords, GoldenJsonEmptyAndFull) {
  EXPECT_EQ(Json(FileBasicListRequest{}), R"({"path":""})");
  FileBasicListRequest list{"dir", "size", "/pc-1A2B3C4D/private/a"};
  EXPECT_EQ(Json(list), R"({"filter":"dir","order":"size","path":"/pc-1A2B3C4D/private/a"})");

  EXPECT_EQ(Json(FileBasicEntry{}), R"({"fileType":"","name":""})");
  FileBasicEntry e;
  e.FileType = "file";
  e.IconType = "image";
  // 438 is octal 666, which agrees with the rights text below.
  e.Mode = 438;
  // This is 06:07:09 UTC on 2020-03-05; the text below is the same moment at UTC+8. Both are given
  // as text, so the result does not depend on the machine's time zone.
  e.ModifiedTick = "1583388429000";
  e.ModifiedTime = "2020-03-05 14:07:09";
  e.Name = "a<b>.jpg";
  e.Rights = "-rw-rw-rw-";
  e.RootPath = "/private/a<b>.jpg";
  e.Size = "12";
  e.TimeTag = "today";
  EXPECT_EQ(
      Json(e),
      R"({"fileType":"file","iconType":"image","mode":438,"modifiedTick":"1583388429000",)"
      R"("modifiedTime":"2020-03-05 14:07:09","name":"a\u003cb\u003e.jpg","rights":"-rw-rw-rw-",)"
      R"("rootPath":"/private/a\u003cb\u003e.jpg","size":"12","timeTag":"today"})");

  EXPECT_EQ(Json(FileBasicChmodRequest{}), R"({"mode":0,"paths":null,"recursive":null})");
  // 493 is octal 755. The empty list and the false must appear as such, unlike the two nulls of
  // the untouched record above.
  FileBasicChmodRequest ch{493, std::vector<std::string>{}, false};
  EXPECT_EQ(Json(ch), R"({"mode":493,"paths":[],"recursive":false})");

  EXPECT_EQ(Json(FileBasicCompressRequest{}),
            R"({"compressType":null,"destination":null,"paths":null})");
  EXPECT_EQ(Json(FileBasicTimelineRequest{}), R"({"rootName":null})");
  EXPECT_EQ(Json(FileBasicCopyRequest{}), R"({"paths":null})");
  EXPECT_EQ(Json(FileJobKey{}), "{}");
}

TEST(Envelopes, WhichMembersAreAlwaysWritten) {
  EXPECT_EQ(Json(SDKNormalResponse{}), R"({"error":"","success":0})");
  EXPECT_EQ(Json(SDKNormalResponse{"path not found", "filebasic", -10001}),
            R"({"error":"path not found","scope":"filebasic","success":-10001})");

  EXPECT_EQ(Json(FileBasicListResponse{}), R"({"result":null,"success":0})");
  FileBasicListResponse ok;
  ok.result = std::make_shared<FileBasicListResponseResult>();
  // Without this call the list would be unset and written as null instead of [].
  ok.result->Entries.emplace();
  EXPECT_EQ(Json(ok), R"({"result":{"entries":[]},"success":0})");

  FileBasicCopyResponse copy;
  // A copy response may lack a result, so the member vanishes; the list response above writes null
  // for it.
  EXPECT_EQ(Json(copy), R"({"success":0})");
  copy.result = std::make_shared<FileBasicCopyResponseResult>();
  EXPECT_EQ(Json(copy), R"({"result":{"jobs":null},"success":0})");
}

TEST(FileRecords, ValidationTable) {
  struct Case {
    std::string name;
    ValidationResult got;
    std::string want;  // empty: passes
  };
  FileBasicRemoveRequest remove_empty;
  remove_empty.Paths.emplace();
  FileBasicHashRequest hash_upper;
  hash_upper.HashType = "MD5";
  FileBasicHashRequest hash_ok;
  hash_ok.HashType = "md5";
  FileBasicEntry no_type;
  FileBasicEntry dir_icon;
  dir_icon.FileType = "dir";
  dir_icon.IconType = "dir";
  FileBasicCheckModTimeResponse mod;
  mod.result = std::make_shared<FileBasicCheckModTimeResponseResult>();
  SDKNormalResponse scoped{"", "filebasic", -10001};
  FileBasicCompressRequest compress;
  FileBasicListResponse list_with_bad_entry;
  list_with_bad_entry.result = std::make_shared<FileBasicListResponseResult>();
  list_with_bad_entry.result->Entries.emplace();
  // The null element adds no message; only the entry after it does.
  list_with_bad_entry.result->Entries->push_back(nullptr);
  list_with_bad_entry.result->Entries->push_back(std::make_shared<FileBasicEntry>(no_type));

  // Validation gathers all failures of a record, as "compress empty" shows. Each enclosing record
  // adds its own heading: a bad entry inside a list inside a response gives three.
  const Case cases[] = {
      {"remove []", remove_empty.Validate(nullptr), ""},
      {"remove absent", FileBasicRemoveRequest{}.Validate(nullptr),
       "validation failure list:\npaths in body is required"},
      {"hash MD5", hash_upper.Validate(nullptr),
       "validation failure list:\nhashType in body should be one of [md5 sha1]"},
      {"hash md5", hash_ok.Validate(nullptr), ""},
      {"entry no type", no_type.Validate(nullptr),
       "validation failure list:\nfileType in body should be one of [file dir]"},
      {"entry dir icon", dir_icon.Validate(nullptr),
       "validation failure list:\niconType in body should be one of [archive image video music "
       "doc other]"},
      {"list without result", FileBasicListResponse{}.Validate(nullptr),
       "validation failure list:\nresult in body is required"},
      {"copy without result", FileBasicCopyResponse{}.Validate(nullptr), ""},
      {"check mod time nested", mod.Validate(nullptr),
       "validation failure list:\nvalidation failure list:\nresult.needModified in body is "
       "required"},
      {"scope filebasic", scoped.Validate(nullptr),
       "validation failure list:\nscope in body should be one of [system.basic sdk.filebasic "
       "server.device]"},
      {"compress empty", compress.Validate(nullptr),
       "validation failure list:\ncompressType in body is required\ndestination in body is "
       "required\npaths in body is required"},
      {"list bad entry", list_with_bad_entry.Validate(nullptr),
       "validation failure list:\nvalidation failure list:\nvalidation failure list:\nfileType in "
       "body should be one of [file dir]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(c.got.has_value()) << c.got->Text();
    } else {
      ASSERT_TRUE(c.got.has_value());
      EXPECT_EQ(c.got->Text(), c.want);
    }
  }
  // Called without a member name, so the text starts with a blank.
  auto bare = ValidateEnumValue("x", kFileTypeWords);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->code, 606);
  EXPECT_EQ(bare->Text(), " in body should be one of [file dir]");
}

TEST(FileRecords, ReaderTable) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Names match in either case, null leaves the default, unknown members are skipped, and text
  // after the first JSON value is ignored. A wrong type fails.
  const Case cases[] = {
      {R"({"PATH":"/a","Order":"size"})", true},        {R"({"path":5})", false},
      {R"({"path":null,"unknown":{"x":[1,2]}})", true}, {"not json", false},
      {R"({"path":"/a"} {"path":"/b"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ReadRecord<FileBasicListRequest>(c.body);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
  }
  auto r = ReadRecord<FileBasicListRequest>(R"({"PATH":"/a","path":"/b","Order":"size"})");
  EXPECT_EQ(r->Path, "/b");
  EXPECT_EQ(r->Order, "size");
  // 1e3 equals 1000, but a mode in exponent form is refused.
  auto ch = ReadRecord<FileBasicChmodRequest>(R"({"mode":1e3})");
  EXPECT_FALSE(ch.ok());
  auto ch2 = ReadRecord<FileBasicChmodRequest>(R"({"paths":["/a"],"recursive":null})");
  ASSERT_TRUE(ch2.ok());
  EXPECT_FALSE(ch2->Recursive.has_value());
}

TEST(FileRecords, UnmarshalBinaryKeepsContentOnFailure) {
  FileBasicListRequest rec{"", "", "/keep"};
  // The explicit lengths are needed: built from a plain C string, the zero bytes would end the
  // text at once. The padding on both sides must not disturb the read.
  std::string data = std::string("\0\0", 2) + R"({"path":"/x"})" + std::string("\0", 1);
  ASSERT_TRUE(UnmarshalBinary(data, &rec).ok());
  EXPECT_EQ(rec.Path, "/x");
  // A failed read must leave the record as the last good one made it.
  EXPECT_FALSE(UnmarshalBinary("{bad", &rec).ok());
  EXPECT_EQ(rec.Path, "/x");
  EXPECT_EQ(MarshalBinary<FileBasicListRequest>(nullptr), "");
}

}  // namespace
}  // namespace larimo::models
