// Named scalar types of the HTTP API records and their enumerations.
#pragma once

#include <cstdint>
#include <string>

#include "models/validation.h"

namespace larimo::models {

using Avatar = std::string;
using DeviceSerial = std::string;
using DeviceSharedID = int64_t;
using FileFilter = std::string;
using FileMode = int64_t;
using FileName = std::string;
using FileNext = std::string;
using FilePageSize = int64_t;
using FilePath = std::string;
using FilePosition = std::string;
using FileRights = std::string;
using FileSize = std::string;
using ModifiedTick = std::string;
using ModifiedTime = std::string;
using NickName = std::string;
using ResponseError = std::string;
using ResponseSuccess = int64_t;
using UserID = int64_t;
using FileOrder = std::string;
using FileType = std::string;
using IconType = std::string;
using ResponseScope = std::string;
using SharedState = std::string;

// Word lists, declared as JSON array texts and decoded once (Words()).
inline constexpr const char* kFileOrderWords = R"(["date","size","filetype","filename"])";
inline constexpr const char* kFileTypeWords = R"(["file","dir"])";
inline constexpr const char* kIconTypeWords =
    R"(["archive","image","video","music","doc","other"])";
inline constexpr const char* kResponseScopeWords =
    R"(["system.basic","sdk.filebasic","server.device"])";
inline constexpr const char* kSharedStateWords = R"(["sharing","shared"])";
inline constexpr const char* kCompressTypeWords =
    R"(["zip","bz2","br","gz","lz4","sz","xz","zstd"])";
inline constexpr const char* kHashTypeWords = R"(["md5","sha1"])";
inline constexpr const char* kTimelineFilterWords = R"(["video","music","doc","archive","other"])";
inline constexpr const char* kRecentGroupActionWords = R"(["upload","view"])";
inline constexpr const char* kRecentGroupIconWords = R"(["image","video","other"])";

// Validate of a bare enumeration value: a 606 error with an empty name.
ValidationResult ValidateEnumValue(const std::string& value, const char* words);

// Result codes and scopes of the route families.
inline constexpr int64_t kCodeFileRouter = -10001;
inline constexpr int64_t kCodeGateway = -20001;
inline constexpr int64_t kCodeDevice = -30001;
inline constexpr const char* kScopeFileBasic = "filebasic";
inline constexpr const char* kScopeDevice = "device";

}  // namespace larimo::models
