/*
 * Turns each copy, move, status or cancel call into a binary record posted to device 0 with device
 * 0's session, while the deviceId in the query names the device meant to handle it. The key
 * StartTransfer returns is what the later status and cancel calls send to pick the job. Failures
 * come in two layers: a failed Result means no usable answer came back, while an error the API or
 * the job reports is an ordinary string value.
 */
#include "testing/lab/transfer.h"

#include <thread>

#include "models/envelope.h"
#include "models/file_records.h"
#include "models/record.h"

namespace larimo::lab {

Result<std::string> StartTransfer(Lab& lab, const LabDevice& on, std::string_view action,
                                  const std::string& source, const std::string& destination) {
  models::FileBasicCopyRequest req;
  req.Paths = std::vector<std::string>{source};
  req.Destination = destination;
  LARIMO_ASSIGN_OR_RETURN(
      auto a,
      lab.Request(0, "POST", "/api/file/basic/" + std::string(action) + "/?deviceId=" + on.deviceId,
                  models::MarshalBinary(&req), lab.Device(0).sessionId));
  auto reply = models::ReadRecord<models::FileBasicCopyResponse>(a.body);
  // The order matters: each test guards the dereference after it. One source path was sent, so
  // exactly one non-null job must come back before front() is read.
  if (a.status != 200 || !reply.ok() || !reply->result || !reply->result->Jobs ||
      reply->result->Jobs->size() != 1 || !reply->result->Jobs->front()) {
    return Errorf("{} refused: {}", action, a.body);
  }
  return reply->result->Jobs->front()->JobKey;
}

namespace {

Result<Lab::Answer> StatusRequest(Lab& lab, const LabDevice& on, const std::string& key) {
  models::TaskStatusRequest req;
  req.Jobs = std::vector<std::string>{key};
  return lab.Request(0, "POST", "/api/task/status/?deviceId=" + on.deviceId,
                     models::MarshalBinary(&req), lab.Device(0).sessionId);
}

// The error text of an answer in the envelope: empty for success.
Result<std::string> EnvelopeError(const Lab::Answer& a) {
  auto reply = models::ReadRecord<models::SDKNormalResponse>(a.body);
  if (a.status != 200 || !reply.ok()) return Errorf("not an answer of the API: {}", a.body);
  // Zero is the success code here; a refusal such as "job not found" is still an ok Result holding
  // that text.
  return reply->success == 0 ? std::string() : reply->error;
}

}  // namespace

Result<std::string> CancelTask(Lab& lab, const LabDevice& on, const std::string& key) {
  models::TaskCancelRequest req;
  req.JobKey = key;
  LARIMO_ASSIGN_OR_RETURN(auto a,
                          lab.Request(0, "POST", "/api/task/cancel/?deviceId=" + on.deviceId,
                                      models::MarshalBinary(&req), lab.Device(0).sessionId));
  return EnvelopeError(a);
}

Result<std::string> TaskStatusError(Lab& lab, const LabDevice& on, const std::string& key) {
  LARIMO_ASSIGN_OR_RETURN(auto a, StatusRequest(lab, on, key));
  return EnvelopeError(a);
}

Result<models::TaskStatusResponseResult> TaskStatus(Lab& lab, const LabDevice& on,
                                                    const std::string& key) {
  LARIMO_ASSIGN_OR_RETURN(auto a, StatusRequest(lab, on, key));
  auto reply = models::ReadRecord<models::TaskStatusResponse>(a.body);
  if (!reply.ok()) return Errorf("task status: {}: {}", reply.error().message(), a.body);
  if (!reply->result) return Errorf("task status: {}", a.body);
  return *reply->result;
}

Result<std::string> WaitJob(
    Lab& lab, const LabDevice& on, const std::string& key, Duration limit, Duration every,
    const std::function<void(const models::TaskStatusResponseResult&)>& seen) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    auto st = TaskStatus(lab, on, key);
    if (st.ok()) {
      if (seen) seen(*st);
      // Tested after `seen` ran, so the final look is handed over too. A job at 40 percent with an
      // error ends the wait just as 100 percent does.
      if (!st->Err.empty() || st->TotalProgress >= 100) return st->Err;
    } else {
      // A failed look doesn't end the wait; its message is kept for the timeout error, even if
      // later looks succeed.
      last = st.error().message();
    }
    std::this_thread::sleep_for(every);
  }
  return Errorf("job {} did not end: {}", key, last);
}

}  // namespace larimo::lab
