// Records of the transfer-task routes.
#pragma once

#include <cstdint>
#include <vector>

#include "models/file_records.h"

namespace larimo::models {

// One transfer with its source and target. A default record is written as {}, because each field
// starts at the value that is left out.
struct TaskInfo {
  std::string Action;
  int64_t DownloadSpeed = 0;
  std::string Err;
  // The trailing underscore keeps the member apart from its type FileName; the JSON key is
  // "fileName" without it.
  FileName FileName_;
  FileSize FileSize_;
  std::string FromAbsPath;
  std::string FromDevice;
  std::string FromDeviceName;
  std::string FromRelPath;
  std::string IconType;
  bool IsDir = false;
  std::string Key;
  int64_t Progress = 0;
  int64_t Speed = 0;
  std::string ToAbsPath;
  std::string ToDevice;
  std::string ToDeviceName;
  std::string ToRelPath;
  int64_t Transfer = 0;
  int64_t UploadSpeed = 0;
  LARIMO_RECORD_OPS;
};

struct TaskCancelRequest {
  std::string JobKey;
  LARIMO_RECORD_OPS;
};

struct TaskStatusRequest {
  // No value and an empty list are different states, written as null and [].
  TextList Jobs;
  LARIMO_RECORD_OPS;
};

struct TaskStatusResponseResult {
  RefList<TaskInfo> Entries;
  std::string Err;
  std::string Title;
  // Set by the producer of the result, not summed on writing; 0 is left out.
  int64_t TotalProgress = 0;
  int64_t TotalUploadSpeed = 0;
  LARIMO_RECORD_OPS;
};

struct TaskListResponseResult {
  RefList<TaskInfo> Entries;
  LARIMO_RECORD_OPS;
};

using TaskStatusResponse = DataResponse<TaskStatusResponseResult, false, false>;
using TaskListResponse = DataResponse<TaskListResponseResult, false, false>;

// The mean of the progress values, cut to a whole number; 0 when there are none.
int64_t AverageProgress(const std::vector<int64_t>& progress);

}  // namespace larimo::models
