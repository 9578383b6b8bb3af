/*
 * Keeps a SQLite index of the files under one root folder and answers queries about it by path or
 * by icon type, page by page. Three sources feed a single index task: aggregated watch changes,
 * requests for a full pass, and upload events from the bus. The task compares each path on disk
 * with its stored document, collects puts and deletes in a batch, and applies them in one
 * transaction. It writes on its own connection, while lookups share a second one under a mutex.
 * Setup must have the databases, the watch and the bus subscription ready before the task starts;
 * closing the index or cancelling its context ends the task.
 */
#include "search/root_index.h"

#include <sqlite3.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/chan.h"
#include "base/select.h"
#include "base/task.h"
#include "lib/fs/filesystem.h"
#include "lib/watchaggregator/aggregator.h"
#include "utils/file_icon.h"
#include "utils/timetext.h"

namespace larimo::search {

// Allocated once and never freed, so the reference stays valid even for code that runs during
// static destruction.
const Error& ErrAlreadyDie = *new Error(NewError("already die"));

const logger::Logger& SearchLog() {
  static const logger::Logger kLog = logger::Facility("search", "search logging");
  return kLog;
}

namespace {

// Stored documents are read this many ids at a time.
constexpr size_t kReadChunk = 512;

// Run on every open, hence the IF NOT EXISTS clauses. The by_type index has the same column order
// as the filter and sort in SearchFileType, so a page is read without a separate sort.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS docs(path TEXT PRIMARY KEY, fileType TEXT NOT NULL,"
    " name TEXT NOT NULL, ext TEXT NOT NULL, modTimeTick INTEGER NOT NULL,"
    " mode INTEGER NOT NULL, iconType TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS by_type ON docs(iconType, modTimeTick DESC, path);";

// A connection to the index file. One task at a time.
class Db {
 public:
  // Also covers a failed Open: SQLite accepts a null handle here, and a handle left by a failed
  // open still has to be closed.
  ~Db() { sqlite3_close_v2(db_); }
  static Result<std::unique_ptr<Db>> Open(const std::string& file) {
    auto d = std::unique_ptr<Db>(new Db);
    // NOMUTEX turns off SQLite's own locking of the connection, so callers must serialize: the
    // writer stays on the index task and the reader is used under readMu.
    int rc =
        sqlite3_open_v2(file.c_str(), &d->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return d->Err("open index");
    // Set before the schema runs, so that the schema statements too wait up to 10 seconds for a
    // lock held by another connection.
    sqlite3_busy_timeout(d->db_, 10000);
    LARIMO_RETURN_IF_ERROR(d->Exec(kSchema));
    return d;
  }
  Status Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      Error e = Errorf("index: {}", msg ? msg : "error");
      // SQLite allocates the message, so it is freed here, after Errorf has put its text into the
      // error.
      sqlite3_free(msg);
      return e;
    }
    return Ok();
  }
  // Reads the connection's latest error, so call it before any other call on the same connection
  // replaces the message.
  Error Err(std::string_view what) { return Errorf("{}: {}", what, sqlite3_errmsg(db_)); }
  sqlite3* get() { return db_; }

 private:
  Db() = default;
  sqlite3* db_ = nullptr;
};

// Owns one prepared statement and must not outlive its Db. A failed prepare leaves a null
// statement, so check Ready before binding or stepping.
class Stmt {
 public:
  Stmt(Db& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db.get(), sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Status Ready() { return s_ ? Ok() : db_.Err("prepare"); }
  void Text(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so `v` may refer to a temporary.
    // Parameter numbers start at 1, column numbers at 0.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(s_); }
  // Needed between two uses of a statement: SQLite refuses new bindings on one that has been
  // stepped and not reset.
  void Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  std::string ColText(int i) {
    // The text is fetched before its length, so that the byte count is that of the UTF-8 form. A
    // NULL column gives an empty string.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }
  int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }

 private:
  Db& db_;
  sqlite3_stmt* s_ = nullptr;
};

// Relies on the column order of the SELECT in SearchPaths; change both together.
FileStat StatOf(Stmt& s) {
  FileStat f;
  f.Path = s.ColText(0);
  f.FileType = s.ColText(1);
  f.Name = s.ColText(2);
  f.Ext = s.ColText(3);
  f.ModTimeTick = s.ColInt(4);
  f.Mode = static_cast<uint32_t>(s.ColInt(5));
  f.IconType = s.ColText(6);
  return f;
}

// Keeps the dot and takes the last one: "a.tar.GZ" gives ".gz", ".profile" gives ".profile", and a
// name without a dot gives an empty string.
std::string LowerExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return AsciiLower(name.substr(dot));
}

// Cuts off anything finer than a millisecond, so two changes within the same millisecond look
// equal to Add.
int64_t Millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// `id` is the cleaned path relative to the root and becomes the primary key; the other fields come
// from the file information.
FileStat fileInfoToFileStat(const std::string& id, const fs::FileInfo& info) {
  FileStat f;
  bool dir = info.IsDir();
  f.FileType = dir ? "dir" : "file";
  f.Name = info.Name();
  f.IconType = utils::GetFileIcon(f.Name, dir);
  f.Ext = LowerExt(f.Name);
  f.ModTimeTick = Millis(info.ModTime());
  f.Mode = info.Mode().bits();
  f.Path = id;
  return f;
}

// Partial and journal files of transfers and uploads.
class defaultMatcher final : public fs::Matcher {
 public:
  bool ShouldIgnore(std::string_view path) const override {
    return path.ends_with(".syn") || path.ends_with(".ops");
  }
  bool SkipIgnoredDirs() const override { return false; }
};

// The writes of one pass, applied in one transaction.
struct Batch {
  std::vector<FileStat> puts;
  std::vector<std::string> deletes;
  size_t Size() const { return puts.size() + deletes.size(); }
};

}  // namespace

// The index task alone uses `writer`, through Apply and searchDir, so it has no lock. `reader` is
// shared by the searches and the index task's own lookup, which is why it has readMu.
struct RootIndex::Impl {
  std::mutex mu;  // guards dieCh's closing
  std::string rootName;
  std::string dir;
  std::string indexDir;
  fs::FilesystemPtr fsys;
  std::unique_ptr<Db> writer;  // index task only
  std::mutex readMu;           // one search at a time on the reading connection
  std::unique_ptr<Db> reader;
  std::shared_ptr<Chan<watchaggregator::Batch>> changedCh =
      std::make_shared<Chan<watchaggregator::Batch>>(0);
  CancelFunc cancelFn;
  ContextPtr ctx;
  // Room for one waiting request, which is enough because one full pass serves all callers that
  // asked before it began.
  Chan<bool> indexAllCh{1};
  Signal dieCh;
  events::Logger* bus = nullptr;

  Status Apply(Batch& b) {
    if (b.Size() == 0) return Ok();
    // Emptied before anything can fail, so the caller can go on filling `b` after an error; the
    // writes of a failed batch are not tried again.
    Batch mine = std::move(b);
    b = Batch{};
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
    // halfway through the batch.
    LARIMO_RETURN_IF_ERROR(writer->Exec("BEGIN IMMEDIATE"));
    // The lambda ends the life of both statements before COMMIT or ROLLBACK, and it builds the
    // error text before ROLLBACK can replace the connection's message.
    Status st = [&]() -> Status {
      Stmt put(*writer,
               "INSERT OR REPLACE INTO docs(path,fileType,name,ext,modTimeTick,mode,iconType)"
               " VALUES(?1,?2,?3,?4,?5,?6,?7)");
      Stmt del(*writer, "DELETE FROM docs WHERE path=?1");
      LARIMO_RETURN_IF_ERROR(put.Ready());
      LARIMO_RETURN_IF_ERROR(del.Ready());
      // Deletes go first, so a path that is in both lists ends up stored.
      for (const std::string& id : mine.deletes) {
        del.Text(1, id);
        if (del.Step() != SQLITE_DONE) return writer->Err("delete");
        del.Reset();
      }
      for (const FileStat& f : mine.puts) {
        put.Text(1, f.Path);
        put.Text(2, f.FileType);
        put.Text(3, f.Name);
        put.Text(4, f.Ext);
        put.Int(5, f.ModTimeTick);
        put.Int(6, f.Mode);
        put.Text(7, f.IconType);
        if (put.Step() != SQLITE_DONE) return writer->Err("index");
        put.Reset();
      }
      return Ok();
    }();
    if (!st) {
      (void)writer->Exec("ROLLBACK");
      return st;
    }
    return writer->Exec("COMMIT");
  }

  // The ids of the documents below the folder `id`.
  Result<std::vector<std::string>> searchDir(const std::string& id) {
    std::string lo = id + "/";
    // With id "a" the range runs from "a/" up to but not including "a0". It takes in "a/b" and
    // "a/b/c" but not "a", "a-b" or "ab", and as a range on the primary key it needs no full scan
    // and no escaping of wildcards.
    std::string hi = id + "0";  // '0' follows '/'
    Stmt s(*writer, "SELECT path FROM docs WHERE path>=?1 AND path<?2");
    LARIMO_RETURN_IF_ERROR(s.Ready());
    s.Text(1, lo);
    s.Text(2, hi);
    std::vector<std::string> out;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) out.push_back(s.ColText(0));
    if (rc != SQLITE_DONE) return writer->Err("search dir");
    return out;
  }

  void Publish(events::EventType type, const std::string& id, bool isDir,
               std::optional<Error> err) {
    events::DataMap m{{"action", "update"}, {"item", id}, {"type", isDir ? "dir" : "file"}};
    if (type == events::ItemFinished) {
      // Finished events have an "error" key in every case, empty on success; started events have
      // none.
      m["error"] = err && !err->ok() ? std::optional<std::string>(err->message()) : std::nullopt;
    }
    bus->Log(type, std::move(m));
  }

  // Adds `f` unless the stored document is the same; writes the batch once it is full.
  Status Add(FileStat f, const std::map<std::string, FileStat>& stored, Batch& batch,
             size_t& count) {
    // `stored` covers just the ids handed to IndexPaths, so an entry that a walk finds below one
    // of them counts as new unless it was listed itself. Type and modification time decide whether
    // a document is the same.
    auto it = stored.find(f.Path);
    if (it != stored.end() && it->second.FileType == f.FileType &&
        it->second.ModTimeTick == f.ModTimeTick) {
      return Ok();
    }
    batch.puts.push_back(std::move(f));
    ++count;
    // A batch of exactly kBatchLimit still waits; the next put sends it off. Whatever remains at
    // the end is written by IndexPaths.
    if (batch.Size() > kBatchLimit) return Apply(batch);
    return Ok();
  }

  // Brings the index in line with the disk for one path: a vanished path is deleted, a file is
  // added, a folder is walked. Changes go into `batch`, so they may not be in the database when
  // this returns.
  Status indexPath(const std::string& path, const std::map<std::string, FileStat>& stored,
                   Batch& batch, size_t& count) {
    std::string id = fs::CleanPath(path);
    auto info = fsys->Lstat(id);
    if (!info) {
      auto it = stored.find(id);
      if (it == stored.end()) return Ok();
      batch.deletes.push_back(id);
      ++count;
      // The disk can no longer tell what the path was, so the stored type decides whether
      // documents below it must go too.
      if (it->second.FileType == "dir") {
        LARIMO_ASSIGN_OR_RETURN(auto below, searchDir(id));
        for (auto& b : below) {
          batch.deletes.push_back(std::move(b));
          ++count;
        }
      }
      return Ok();
    }
    bool isDir = (*info)->IsDir();
    Publish(events::ItemStarted, id, isDir, std::nullopt);
    Status st = Ok();
    if (!isDir) {
      st = Add(fileInfoToFileStat(id, **info), stored, batch, count);
    } else {
      Status walked = fsys->Walk(
          id, [&](const std::string& p, const fs::FileInfoPtr& fi, const Error& err) -> Error {
            // Without file information there is nothing to index, so the callback has to return an
            // error, making one up if the walk gave none.
            if (!fi) return !err.ok() ? err : NewError("no information");
            std::string entry = fs::CleanPath(p);
            bool d = fi->IsDir();
            Publish(events::ItemStarted, entry, d, std::nullopt);
            Status added = Add(fileInfoToFileStat(entry, *fi), stored, batch, count);
            Publish(events::ItemFinished, entry, d,
                    added ? std::nullopt : std::optional(added.error()));
            // A default Error means success; a failed batch write is handed back to the walk.
            return added ? Error() : added.error();
          });
      st = walked;
    }
    Publish(events::ItemFinished, id, isDir, st ? std::nullopt : std::optional(st.error()));
    return st;
  }
};

// Returns an index whose task is already running. Both connections open the same file, the writer
// first, so the tables exist by the time the reader opens.
Result<std::shared_ptr<RootIndex>> NewRootIndex(const ContextPtr& ctx, std::string rootName,
                                                std::string dir, std::string indexDir,
                                                IndexOptions opts) {
  std::error_code ec;
  std::filesystem::create_directories(indexDir, ec);
  if (ec) return Errorf("create index {}: {}", indexDir, ec.message());
  std::string file = indexDir + "/index.sqlite";
  auto idx = std::shared_ptr<RootIndex>(new RootIndex);
  idx->impl_ = std::make_unique<RootIndex::Impl>();
  RootIndex::Impl& m = *idx->impl_;
  LARIMO_ASSIGN_OR_RETURN(m.writer, Db::Open(file));
  LARIMO_ASSIGN_OR_RETURN(m.reader, Db::Open(file));
  m.rootName = std::move(rootName);
  m.dir = fs::CleanPath(dir);
  m.indexDir = std::move(indexDir);
  m.bus = opts.bus ? opts.bus : &events::Default();
  // A child context: Close can stop the watch and its helper tasks without touching the caller's
  // context, while cancelling the caller's context stops them as well.
  std::tie(m.ctx, m.cancelFn) = WithCancel(ctx);
  m.fsys = fs::NewFilesystem(fs::FilesystemType::kBasic, m.dir);
  auto watch = m.fsys->Watch(".", std::make_shared<defaultMatcher>(), m.ctx, true);
  if (!watch) {
    // Cancels the derived context, since no task exists yet that would do it through Close.
    m.cancelFn();
    return watch.error();
  }
  watchaggregator::FolderConfiguration cfg;
  cfg.Path = m.dir;
  cfg.FilesystemType = fs::FilesystemType::kBasic;
  cfg.FSWatcherDelayS = opts.delaySeconds;
  watchaggregator::Options aopts;
  aopts.bus = m.bus;
  watchaggregator::Aggregate(watch->events, m.changedCh, cfg, m.ctx, aopts);
  // Watch errors end nothing: the index goes on with what it gets and full re-indexes.
  Go("search.watchErrors", [errs = watch->errors, ctx = m.ctx, dir = m.dir] {
    // The task captures the channel, the context and a copy of the path instead of `idx`, so it
    // does not keep the index alive. An empty receive means that the channel is closed.
    bool done = false;
    while (!done) {
      Select()
          .Recv<Error>(*errs,
                       [&](std::optional<Error> e) {
                         if (!e) {
                           done = true;
                           return;
                         }
                         SearchLog().Warnln("watch", dir, "failed, err=", *e);
                       })
          .On(ctx->Done(), [&] { done = true; })
          .Run();
    }
  });
  // Subscribed before the task starts, so that no upload event after this call is missed.
  auto sub = m.bus->Subscribe(events::FileChanged);
  // The task holds a reference to the index, so the object lives at least until run returns.
  // Dropping the caller's pointer does not stop it; Close or the context must.
  Go("search.index", [idx, sub] { idx->run(sub); });
  return idx;
}

// Defined here because destroying the unique_ptr to Impl needs the complete type.
RootIndex::~RootIndex() = default;

// The first call stops the index and later ones return ErrAlreadyDie. The lock makes test and set
// one step, so two concurrent calls cannot both succeed. It does not wait for the index task to
// finish.
Status RootIndex::Close() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->dieCh.IsSet()) return ErrAlreadyDie;
    impl_->dieCh.Set();
  }
  impl_->cancelFn();
  return Ok();
}

// Never waits: if a request is already pending, this one is dropped, as the pending pass will
// cover it.
void RootIndex::IndexAll() { (void)impl_->indexAllCh.TrySend(true); }

// Body of the index task. One source is served per round and its indexing finishes before the next
// is looked at, so passes never overlap and the writer needs no lock.
void RootIndex::run(const std::shared_ptr<events::Subscription>& sub) {
  Impl& m = *impl_;
  for (;;) {
    std::optional<watchaggregator::Batch> changed;
    std::optional<events::Event> event;
    bool all = false;
    bool stop = false;
    Select()
        .On(m.dieCh, [&] { stop = true; })
        .Recv<watchaggregator::Batch>(*m.changedCh,
                                      [&](std::optional<watchaggregator::Batch> b) { changed = b; })
        .Recv<bool>(m.indexAllCh, [&](std::optional<bool>) { all = true; })
        .Recv<events::Event>(sub->C(), [&](std::optional<events::Event> e) { event = e; })
        .On(m.ctx->Done(), [&] { stop = true; })
        .Run();
    if (stop) break;
    if (changed) IndexPaths(*changed);
    if (all) IndexPaths({""});
    if (event && event->Type == events::FileChanged && event->Data) {
      const events::DataMap& d = *event->Data;
      // Upload events count only with the action "add" and a path; both values are optional, so
      // each is checked before use.
      auto action = d.find("action");
      auto item = d.find("item");
      if (action == d.end() || !action->second || *action->second != "add" || item == d.end() ||
          !item->second) {
        continue;
      }
      std::string abs = fs::CleanPath(*item->second);
      // A cheap text prefix test, not enough alone: with the root "/data/files", "/data/files2/x"
      // passes it. Its relative path is "../files2/x", which the check on ".." below then drops.
      if (!abs.starts_with(m.dir)) continue;
      std::string rel = std::filesystem::path(abs).lexically_relative(m.dir).generic_string();
      if (rel.empty() || rel.starts_with("..")) continue;
      auto info = m.fsys->Lstat(rel);
      // Folders, empty files and paths that are already gone are passed over.
      if (!info || (*info)->IsDir() || (*info)->Size() == 0) continue;
      IndexPaths({rel});
    }
  }
  (void)Close();
  m.bus->Unsubscribe(sub);
}

// Looks up documents by id and returns them keyed by path. Unknown ids are simply absent and
// duplicates give one entry. Takes readMu, so it must not be called with that lock held.
Result<std::map<std::string, FileStat>> RootIndex::SearchPaths(
    const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> l(impl_->readMu);
  Db& db = *impl_->reader;
  Stmt s(db,
         "SELECT path,fileType,name,ext,modTimeTick,mode,iconType FROM docs WHERE path IN"
         " (SELECT value FROM json_each(?1))");
  LARIMO_RETURN_IF_ERROR(s.Ready());
  std::map<std::string, FileStat> out;
  // Each round binds its ids as one JSON array, so the same statement serves any number: 1000 ids
  // make two queries, of 512 and 488.
  for (size_t i = 0; i < ids.size(); i += kReadChunk) {
    std::string list = "[";
    for (size_t j = i; j < ids.size() && j < i + kReadChunk; ++j) {
      if (j > i) list += ',';
      list += '"';
      for (char c : fs::CleanPath(ids[j])) {
        if (c == '"' || c == '\\') {
          list += '\\';
          list += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          list += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          list += c;
        }
      }
      list += '"';
    }
    list += ']';
    s.Text(1, list);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      FileStat f = StatOf(s);
      out[f.Path] = std::move(f);
    }
    if (rc != SQLITE_DONE) return db.Err("search paths");
    s.Reset();
  }
  return out;
}

// Must run on the index task, since it writes through `writer`. Errors are logged and not
// returned, and a path that fails does not keep the others from being indexed.
void RootIndex::IndexPaths(const std::vector<std::string>& paths) {
  Impl& m = *impl_;
  SearchLog().Debugln("indexPaths paths=", fmt::format("{}", fmt::join(paths, " ")));
  if (paths.empty()) return;
  auto stored = SearchPaths(paths);
  if (!stored) {
    SearchLog().Debugln("search path failed, err=", stored.error());
    // With an empty map the pass still goes on: every entry found counts as new and is written
    // again, while vanished paths are left as they are.
    stored = std::map<std::string, FileStat>{};
  }
  Batch batch;
  size_t count = 0;
  Error last;
  for (const std::string& p : paths) {
    if (auto st = m.indexPath(p, *stored, batch, count); !st) {
      last = st.error();
      SearchLog().Warnln("index batch failed, path=", p, "err=", last);
    }
  }
  if (batch.Size() > 0) {
    if (auto st = m.Apply(batch); !st) last = st.error();
  }
  SearchLog().Debugln("index batch count=", count, "err=", last);
}

// Returns one page of files with the given icon type, newest first and by path among equal times.
// `next` is a decimal row offset into that order, and empty means the start.
Result<api::FileExplorer::TimelinePage> RootIndex::SearchFileType(std::string_view fileType,
                                                                  std::string_view next,
                                                                  int pageSize) {
  Impl& m = *impl_;
  int64_t offset = 0;
  if (!next.empty()) {
    auto [p, ec] = std::from_chars(next.data(), next.data() + next.size(), offset);
    // The whole text must be a number that is not negative: "40" passes, while "40x", "-1" and a
    // value too large for 64 bits are refused.
    if (ec != std::errc() || p != next.data() + next.size() || offset < 0) {
      return Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", next);
    }
  }
  size_t page = pageSize <= 0 ? kDefaultPageSize : static_cast<size_t>(pageSize);
  // Reads twice the page size, so that some indexed files may be gone from disk without costing a
  // second query.
  int64_t window = static_cast<int64_t>(2 * page);
  api::FileExplorer::TimelinePage out;

  // Held to the end, including the Stat calls, so other searches and the index task's lookup wait
  // meanwhile.
  std::lock_guard<std::mutex> l(m.readMu);
  Db& db = *m.reader;
  {
    Stmt count(db, "SELECT COUNT(*) FROM docs WHERE iconType=?1");
    LARIMO_RETURN_IF_ERROR(count.Ready());
    count.Text(1, fileType);
    if (count.Step() != SQLITE_ROW) return db.Err("search");
    // Counts index rows, so files that have vanished but are still indexed are included.
    out.total = count.ColInt(0);
  }
  Stmt s(db,
         "SELECT path FROM docs WHERE iconType=?1 ORDER BY modTimeTick DESC, path ASC"
         " LIMIT ?2 OFFSET ?3");
  LARIMO_RETURN_IF_ERROR(s.Ready());
  size_t found = 0;
  for (;;) {
    s.Text(1, fileType);
    s.Int(2, window);
    s.Int(3, offset);
    std::vector<std::string> hits;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) hits.push_back(s.ColText(0));
    if (rc != SQLITE_DONE) return db.Err("search");
    s.Reset();
    bool full = false;
    for (size_t k = 0; k < hits.size(); ++k) {
      auto info = m.fsys->Stat(hits[k]);
      if (!info) continue;
      // Finding one entry too many shows where the next page begins. With a page of 2 and hits A,
      // B, C, D where B is gone, A and C fill the page and D is the third found at k = 3, so the
      // offset moves on by 3 and the next page starts at D.
      if (++found > page) {
        offset += static_cast<int64_t>(k);
        full = true;
        break;
      }
      const fs::FileInfo& fi = **info;
      models::FileBasicEntry e;
      e.FileType = "file";
      e.IconType = std::string(fileType);
      e.Mode = fi.Mode().bits();
      e.ModifiedTick = utils::TimeToString(fi.ModTime());
      e.ModifiedTime = utils::ModifiedTimeText(fi.ModTime());
      e.Name = fi.Name();
      e.Rights = fi.Mode().String();
      e.RootPath = fs::CleanPath("/" + m.rootName + "/" + hits[k]);
      e.Size = std::to_string(fi.Size());
      if (fileType == "image") e.TimeTag = utils::TimeToWeekString(fi.ModTime());
      out.entries.push_back(std::move(e));
    }
    if (full) break;
    // The whole window is used up, missing files included, so the next round or call does not look
    // at them again.
    offset += static_cast<int64_t>(hits.size());
    if (static_cast<int64_t>(hits.size()) < window) break;
  }
  // Set on the last page too: it is then the offset after the last row, and asking with it gives
  // no entries as long as no rows are added.
  out.next = std::to_string(offset);
  return out;
}

}  // namespace larimo::search
