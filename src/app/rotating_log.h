// The process log file: appended to, rotated before a write would take it past a size, the
// rotated copies renamed with their rotation time, compressed with gzip, and removed once
// too many or too old. The file and its folder are made on the first write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/io.h"
#include "base/time.h"

namespace larimo::app {

struct RotatingLogOptions {
  std::string path;                          // the live file, e.g. DATA/larimo.log
  int64_t maxBytes = 1024 * 1024;            // rotate before a write would pass this size
  int maxBackups = 1;                        // rotated copies kept
  Duration maxAge = std::chrono::hours(24);  // rotated copies older than this are removed
  bool compress = true;                      // rotated copies become "<name>.gz"
  Clock* clock = nullptr;                    // names copies and ages them; the real clock when null
};

// Safe from any number of tasks; each Write lands whole in one file.
class RotatingLog final : public Writer {
 public:
  explicit RotatingLog(RotatingLogOptions opts);
  ~RotatingLog() override;
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  using Writer::Write;
  Status Write(Bytes data) override;
  Status Close();

  // "larimo-2026-12-17T03-04-05.006.log" for the live file "larimo.log" at that UTC time.
  static std::string BackupName(const std::string& path, WallTime t);

 private:
  Status OpenLocked();    // Requires mu_.
  Status RotateLocked();  // Requires mu_.
  void CleanupLocked();   // Requires mu_.

  RotatingLogOptions opts_;
  Clock* clock_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace larimo::app
