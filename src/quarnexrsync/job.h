// What a running file transfer shows of itself: the sender's progress and sizes, read by
// whoever lists the transfer while the transfer's task writes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "message/job_records.h"

namespace larimo::quarnexrsync {

struct FileJobState {
  std::optional<message::JobInfo> jobInfo;  // copied into the transfer's request
  std::atomic<int> progress{0};             // 0 to 100; 100 only on the finish mark
  std::atomic<int64_t> totalBlock{0};       // source size / 4096, rounded up
  std::atomic<int64_t> totalSize{0};        // source size, bytes
};

}  // namespace larimo::quarnexrsync
