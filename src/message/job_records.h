// Records of a transfer job and of the task manager's job list. `JobInfo` travels between
// devices inside transfer requests, so its JSON form is part of the wire. Written with the
// JSON rules of module message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace larimo::json {
class Writer;
struct Value;
}  // namespace larimo::json

namespace larimo::message {

struct JobBasicInfo {
  std::string FromDevice;
  std::string FromDeviceName;
  std::string ToDevice;
  std::string ToDeviceName;
  std::string UserToken;  // a credential: never logged
  int32_t FromDeviceType = 0;
  int32_t ToDeviceType = 0;
  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
  bool operator==(const JobBasicInfo&) const = default;
};

struct JobInfo {
  std::string Key;
  std::string ParentKey;
  std::string FromRelPath;
  std::string ToRelPath;
  // Shared by a directory job and all its file jobs.
  std::shared_ptr<JobBasicInfo> BasicInfo;

  // A file job inside this directory job: key and both paths with `suffix` appended, the
  // same BasicInfo record, no parent key (the directory job sets it).
  JobInfo Clone(const std::string& suffix) const;
  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
};

struct RsyncJobInfo {
  std::string Key;
  std::string ParentKey;
  std::string FromDevice;
  std::string FromDeviceName;
  std::string FromAbsPath;
  std::string ToAbsPath;
  std::string FromRelPath;
  std::string ToRelPath;
  std::string ToDevice;
  std::string ToDeviceName;
  int32_t Progress = 0;
  int32_t DownloadSpeed = 0;
  int32_t UploadSpeed = 0;
  uint64_t WriteTotal = 0;
  uint64_t ReadTotal = 0;
  uint64_t TotalSize = 0;
  std::string UserToken;  // a credential: never logged or shown to the browser
  bool IsDir = false;
  std::string CopySubAction;
  std::string Err;  // key "error", always written
  std::vector<RsyncJobInfo> Childs;
  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
};

struct RsyncJobResult {
  int32_t Success = 0;
  std::string Error;
  std::vector<RsyncJobInfo> Result;
  void WriteJSON(json::Writer& w) const;
  Status ReadJSON(const json::Value& v);
};

using OnJobEventFunc = std::function<void(const RsyncJobInfo&)>;

}  // namespace larimo::message
