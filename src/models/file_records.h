// Request and result records of the file routes.
#pragma once

#include "models/envelope.h"

namespace larimo::models {

// The last line carries no semicolon, so each use supplies it. Only member functions are declared,
// no constructor, so the records stay aggregates and can be filled with braces in declaration
// order. Moving a field therefore changes what such initializers set.
#define LARIMO_RECORD_OPS                       \
  void WriteJson(json::Writer& w) const;        \
  Status ReadJson(const json::ObjectReader& r); \
  ValidationResult Validate(const FormatRegistry* formats) const

struct FileBasicListRequest {
  FileFilter Filter;
  FileOrder Order;
  FilePath Path;
  LARIMO_RECORD_OPS;
};

struct FileBasicEntry {
  std::string DisplayName;
  std::string FileType;  // a FileType word
  // May stay empty, while an empty FileType fails validation. "dir" is a FileType word only and is
  // rejected here.
  std::string IconType;  // an IconType word
  // 0 is left out of an entry's JSON, whereas FileBasicChmodRequest writes its mode even when it
  // is 0.
  FileMode Mode = 0;
  std::string ModifiedTick;  // decimal Unix milliseconds
  std::string ModifiedTime;  // local date and time text
  FileName Name;
  FileRights Rights;
  std::string RootPath;
  FileSize Size;
  std::string TimeTag;
  LARIMO_RECORD_OPS;
};

struct FileBasicListResponseResult {
  // An unset list is written as null, an empty one as []. An element may be a null pointer, which
  // validation passes over.
  RefList<FileBasicEntry> Entries;
  LARIMO_RECORD_OPS;
};

struct FileBasicRemoveRequest {
  // Validation rejects an unset list as missing but accepts an empty one.
  TextList Paths;
  LARIMO_RECORD_OPS;
};

struct FileBasicCreateFolderRequest {
  bool Force = false;
  FileMode Mode = 0;
  FilePath Path;
  LARIMO_RECORD_OPS;
};

struct FileBasicCopyRequest {
  std::string Destination;
  TextList Paths;
  std::string SingleFileName;
  LARIMO_RECORD_OPS;
};

struct FileJobKey {
  std::string DeviceID;
  std::string JobKey;
  LARIMO_RECORD_OPS;
};

struct FileBasicCopyResponseResult {
  RefList<FileJobKey> Jobs;
  LARIMO_RECORD_OPS;
};

struct FileBasicChmodRequest {
  FileMode Mode = 0;
  TextList Paths;
  // Unset is written as null and so stays distinct from an explicit false.
  std::optional<bool> Recursive;
  LARIMO_RECORD_OPS;
};

struct FileBasicCheckModTimeRequest {
  std::string ModifiedTick;  // decimal Unix milliseconds
  std::string ModifiedTime;  // local date and time text
  FilePath Path;
  LARIMO_RECORD_OPS;
};

struct FileBasicCheckModTimeResponseResult {
  // Optional so that validation can report a missing answer; a plain bool would read as false.
  std::optional<bool> NeedModified;
  LARIMO_RECORD_OPS;
};

struct FileBasicHashRequest {
  // Matched with case: "md5" passes, "MD5" does not.
  std::optional<std::string> HashType;
  FilePath Path;
  LARIMO_RECORD_OPS;
};

struct FileBasicHashResponseResult {
  std::optional<std::string> HashValue;
  LARIMO_RECORD_OPS;
};

struct FileBasicCompressRequest {
  // Unset is written as null and reported by validation as required.
  std::optional<std::string> CompressType;
  std::optional<std::string> Destination;
  TextList Paths;
  std::string SingleFileName;
  LARIMO_RECORD_OPS;
};

struct FileBasicDecompressRequest {
  std::optional<std::string> Destination;
  std::optional<std::string> Path;
  LARIMO_RECORD_OPS;
};

struct FileBasicTimelineRequest {
  std::string Filter;
  FilePageSize PageSize = 0;
  FilePosition Position;
  std::optional<std::string> RootName;
  LARIMO_RECORD_OPS;
};

struct FileBasicTimelineResponseResult {
  RefList<FileBasicEntry> Entries;
  FileNext Next;
  std::string Total;
  LARIMO_RECORD_OPS;
};
using FileImageTimelineResponseResult = FileBasicTimelineResponseResult;

using FileBasicListResponse = DataResponse<FileBasicListResponseResult, true, true>;
using FileBasicCopyResponse = DataResponse<FileBasicCopyResponseResult, false, true>;
using FileBasicCheckModTimeResponse = DataResponse<FileBasicCheckModTimeResponseResult, true, true>;
using FileBasicHashResponse = DataResponse<FileBasicHashResponseResult, true, true>;
using FileBasicTimelineResponse = DataResponse<FileBasicTimelineResponseResult, true, true>;
using FileImageTimelineResponse = DataResponse<FileImageTimelineResponseResult, true, true>;

}  // namespace larimo::models
