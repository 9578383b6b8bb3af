// Copies and moves between the lab's devices, started through device 0's HTTP API (which
// forwards them to the device named by `on`) and followed through its task status route.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "models/task_records.h"
#include "testing/lab/lab.h"

namespace larimo::lab {

// The virtual path of `absPath` under device `d`'s whole-disk root.
inline std::string AbsPath(const LabDevice& d, std::string_view absPath) {
  return "/" + d.deviceId + "/abs" + std::string(absPath);
}

// Starts `action` ("copy" or "move") of `source` to the folder `destination` (virtual
// paths) on device `on`; gives the job key.
Result<std::string> StartTransfer(Lab& lab, const LabDevice& on, std::string_view action,
                                  const std::string& source, const std::string& destination);

// One look at the job through the task status route of `on`.
Result<models::TaskStatusResponseResult> TaskStatus(Lab& lab, const LabDevice& on,
                                                    const std::string& key);

// Cancels the job through the task cancel route of `on`; gives the answer's error text,
// empty when the route answered success.
Result<std::string> CancelTask(Lab& lab, const LabDevice& on, const std::string& key);

// The error text that the task status route of `on` answers for the job, empty when it
// answers the job's state.
Result<std::string> TaskStatusError(Lab& lab, const LabDevice& on, const std::string& key);

// Looks at the job every `every` until it ended, handing each look to `seen`; gives the job's
// error text, empty on success. The job not ending within `limit` is an error.
Result<std::string> WaitJob(
    Lab& lab, const LabDevice& on, const std::string& key, Duration limit,
    Duration every = std::chrono::milliseconds(50),
    const std::function<void(const models::TaskStatusResponseResult&)>& seen = nullptr);

}  // namespace larimo::lab
