/*
 * Keeps buckets of keys in one SQLite table and their sequences in another, behind an interface of
 * read and write transactions. Open takes a file lock first and starts SQLite after it; the lock
 * stays with the handle until the destructor. View and Update hold the mutex for a whole
 * transaction on the single connection and hand the caller's function a Tx, whose methods each run
 * one prepared statement.
 */
#include "device/boltdb/bolt_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace larimo::device {

const Error& ErrBoltTimeout = *new Error(NewError("timeout"));

namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(20);

// Reads the connection's latest error, so call it straight after the failing step, before another
// statement runs on the same connection.
Error SqlError(sqlite3* db, std::string_view what) {
  return Errorf("{}: {}", what, db ? sqlite3_errmsg(db) : "sqlite");
}

// A prepared statement with bound parameters; finalized on destruction.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // A statement that cannot be prepared stays null. Bind then does nothing and Step returns
    // SQLITE_ERROR, so callers need to check only the result of Step.
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s_ != nullptr; }
  Stmt& Bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before Step runs.
    // Parameters count from 1, while the columns of Col count from 0.
    if (s_) sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  std::string Col(int i) {
    // SQLite returns a null pointer for an empty blob as well as for NULL; both come back as an
    // empty string.
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// The message is allocated by SQLite and must go back through sqlite3_free, after its text has
// been copied into the error.
Status Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Errorf("sqlite: {}", msg ? msg : "error");
    sqlite3_free(msg);
    return e;
  }
  return Ok();
}

}  // namespace

struct BoltDB::Impl {
  int lockFd = -1;
  sqlite3* db = nullptr;
  std::mutex mu;  // one transaction at a time on the single connection
};

namespace {

// BEGIN in View would not stop SQLite from writing, so the `writable_` flag is what refuses Put,
// Delete and NextSequence there.
class Tx final : public BoltTx {
 public:
  Tx(sqlite3* db, bool writable) : db_(db), writable_(writable) {}

  std::optional<std::string> Get(std::string_view bucket, std::string_view key) override {
    Stmt s(db_, "SELECT v FROM kv WHERE b=?1 AND k=?2");
    s.Bind(1, bucket).Bind(2, key);
    // Anything but a row reads as "no such key", a failed step included.
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return s.Col(0);
  }
  Status Put(std::string_view bucket, std::string_view key, std::string_view value) override {
    if (!writable_) return NewError("tx not writable");
    Stmt s(db_, "INSERT OR REPLACE INTO kv(b,k,v) VALUES(?1,?2,?3)");
    s.Bind(1, bucket).Bind(2, key).Bind(3, value);
    if (s.Step() != SQLITE_DONE) return SqlError(db_, "put");
    return Ok();
  }
  Status Delete(std::string_view bucket, std::string_view key) override {
    if (!writable_) return NewError("tx not writable");
    Stmt s(db_, "DELETE FROM kv WHERE b=?1 AND k=?2");
    s.Bind(1, bucket).Bind(2, key);
    // Deleting a key that does not exist also ends in SQLITE_DONE, so it counts as success.
    if (s.Step() != SQLITE_DONE) return SqlError(db_, "delete");
    return Ok();
  }
  Result<uint64_t> NextSequence(std::string_view bucket) override {
    if (!writable_) return NewError("tx not writable");
    // The first call for a bucket inserts 1, the next finds the row and returns 2. The counter is
    // part of the transaction, so a rollback takes the numbers back too.
    Stmt up(db_,
            "INSERT INTO seq(b,n) VALUES(?1,1) ON CONFLICT(b) DO UPDATE SET n=n+1 RETURNING n");
    up.Bind(1, bucket);
    if (up.Step() != SQLITE_ROW) return SqlError(db_, "sequence");
    return static_cast<uint64_t>(up.ColInt(0));
  }
  std::optional<Item> Seek(std::string_view bucket, std::string_view key) override {
    Stmt s(db_, "SELECT k,v FROM kv WHERE b=?1 AND k>=?2 ORDER BY k ASC LIMIT 1");
    s.Bind(1, bucket).Bind(2, key);
    return Row(s);
  }
  std::optional<Item> Last(std::string_view bucket) override {
    Stmt s(db_, "SELECT k,v FROM kv WHERE b=?1 ORDER BY k DESC LIMIT 1");
    s.Bind(1, bucket);
    return Row(s);
  }
  std::optional<Item> Prev(std::string_view bucket, std::string_view key) override {
    // Strictly smaller, so passing the key of the last item found walks the bucket backwards
    // without repeating it. `key` itself need not exist.
    Stmt s(db_, "SELECT k,v FROM kv WHERE b=?1 AND k<?2 ORDER BY k DESC LIMIT 1");
    s.Bind(1, bucket).Bind(2, key);
    return Row(s);
  }

 private:
  static std::optional<Item> Row(Stmt& s) {
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return Item{s.Col(0), s.Col(1)};
  }
  sqlite3* db_;
  bool writable_;
};

}  // namespace

Result<std::shared_ptr<BoltDB>> BoltDB::Open(const std::string& path, int mode, Duration timeout) {
  // The lock belongs to this open file; O_CLOEXEC keeps a program started later from inheriting
  // the descriptor and holding the lock beyond this handle.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return ErrnoError(errno, "open " + path);
  ::fchmod(fd, static_cast<mode_t>(mode));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // LOCK_NB with a sleep of 20 ms replaces a blocking wait, which could not end at the deadline. A
  // time-out of 200 ms gives about ten tries, and even a zero time-out gets one.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return ErrnoError(e, "lock " + path);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return ErrBoltTimeout;
    }
    std::this_thread::sleep_for(kLockPoll);
  }
  // From here the handle owns the descriptor, so the error returns below release lock and
  // connection through the destructor.
  std::shared_ptr<BoltDB> db(new BoltDB());
  db->path_ = path;
  db->impl_ = std::make_unique<Impl>();
  db->impl_->lockFd = fd;
  if (sqlite3_open_v2(path.c_str(), &db->impl_->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    return SqlError(db->impl_->db, "open " + path);
  }
  // Keys and values are BLOBs, whose default collation is memcmp order.
  if (auto st = Exec(db->impl_->db,
                     "PRAGMA journal_mode=DELETE;"
                     "CREATE TABLE IF NOT EXISTS kv(b BLOB NOT NULL, k BLOB NOT NULL, v BLOB,"
                     " PRIMARY KEY(b,k)) WITHOUT ROWID;"
                     "CREATE TABLE IF NOT EXISTS seq(b BLOB PRIMARY KEY, n INTEGER NOT NULL);");
      !st) {
    return st.error();
  }
  return db;
}

BoltDB::~BoltDB() {
  if (impl_) {
    // SQLite closes before the lock is released, so a waiting process cannot get in while this
    // connection still has the file open.
    sqlite3_close_v2(impl_->db);
    if (impl_->lockFd >= 0) ::close(impl_->lockFd);
  }
}

// `fn` must not call View or Update on the same database: the mutex is held while it runs and is
// not recursive.
Status BoltDB::View(const std::function<Status(BoltTx&)>& fn) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (auto st = Exec(impl_->db, "BEGIN"); !st) return st;
  Tx tx(impl_->db, false);
  Status st = fn(tx);
  // A read transaction left open would make the next BEGIN fail.
  if (auto end = Exec(impl_->db, "COMMIT"); !end) {
    Exec(impl_->db, "ROLLBACK").IgnoreError();
    // An error from `fn` wins over one from ending the transaction.
    if (st.ok()) return end;
  }
  return st;
}

Status BoltDB::Update(const std::function<Status(BoltTx&)>& fn) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // IMMEDIATE takes SQLite's write lock now and not at the first write, so a conflict shows up
  // before `fn` has done anything.
  if (auto st = Exec(impl_->db, "BEGIN IMMEDIATE"); !st) return st;
  Tx tx(impl_->db, true);
  Status st = fn(tx);
  if (!st.ok()) {
    // fn's error is the one to report; a ROLLBACK that fails finds the transaction ended.
    Exec(impl_->db, "ROLLBACK").IgnoreError();
    return st;
  }

  return Exec(impl_->db, "COMMIT");
}

}  // namespace larimo::device
