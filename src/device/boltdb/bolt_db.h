// The device database: buckets of keys and values with per-bucket sequences, in one SQLite
// file. Keys compare as bytes (memcmp order), so cursors walk buckets in key order. The file
// is held under an exclusive lock for the life of the handle, so a second process waits
// for it (up to the open time-out) and then gives up.
//
// Safe from any number of tasks: each call runs in its own transaction, and Update runs
// a whole function in one write transaction, one at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace larimo::device {

inline constexpr Duration kBoltOpenTimeout = std::chrono::seconds(10);

extern const Error& ErrBoltTimeout;  // "timeout": another process holds the file

class BoltDB;

// One transaction's view. Valid only inside the View/Update call that gave it.
class BoltTx {
 public:
  virtual ~BoltTx() = default;
  virtual std::optional<std::string> Get(std::string_view bucket, std::string_view key) = 0;
  // Write transactions only.
  virtual Status Put(std::string_view bucket, std::string_view key, std::string_view value) = 0;
  virtual Status Delete(std::string_view bucket, std::string_view key) = 0;
  virtual Result<uint64_t> NextSequence(std::string_view bucket) = 0;
  // Cursor moves: the first key >= `key`, the last key, the key before `key`.
  struct Item {
    std::string key;
    std::string value;
  };
  virtual std::optional<Item> Seek(std::string_view bucket, std::string_view key) = 0;
  virtual std::optional<Item> Last(std::string_view bucket) = 0;
  virtual std::optional<Item> Prev(std::string_view bucket, std::string_view key) = 0;
};

class BoltDB {
 public:
  // Opens (creating with `mode`) the file at `path`, waiting up to `timeout` for its lock.
  static Result<std::shared_ptr<BoltDB>> Open(const std::string& path, int mode,
                                              Duration timeout = kBoltOpenTimeout);
  ~BoltDB();
  BoltDB(const BoltDB&) = delete;
  BoltDB& operator=(const BoltDB&) = delete;

  Status View(const std::function<Status(BoltTx&)>& fn);
  // Commits when `fn` succeeds, rolls back when it fails.
  Status Update(const std::function<Status(BoltTx&)>& fn);
  const std::string& Path() const { return path_; }

  struct Impl;

 private:
  BoltDB() = default;
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace larimo::device
