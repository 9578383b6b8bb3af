// Watch of the basic file system, on inotify.
#include "lib/fs/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "base/select.h"
#include "base/task.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/log.h"
#include "lib/fs/unique_fd.h"

namespace larimo::fs {

std::atomic<uint64_t> internal::watchBackendDrops{0};

namespace {

enum class Action { kAdded, kRemoved, kModified, kRenamedOld, kRenamedNew };

// One change as the notifier saw it; `overflow` marks lost changes instead.
struct BackendEvent {
  std::string path;  // absolute
  Action action = Action::kModified;
  bool overflow = false;
};

using Filter = std::function<bool(const std::string& absDir)>;  // true: leave unwatched

std::string RealPath(const std::string& p, Error* err) {
  char* r = realpath(p.c_str(), nullptr);
  if (r == nullptr) {
    *err = PathError("realpath", p, errno);
    return {};
  }
  std::string out(r);
  free(r);
  return out;
}

// The change notifier of one watch: an inotify instance with one watch per folder, read by
// a task of its own that never waits on the backend queue.
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  Notifier(uint32_t mask, Filter filter, std::shared_ptr<Chan<BackendEvent>> backend)
      : mask_(mask), filter_(std::move(filter)), backend_(std::move(backend)) {}

  // Watches `top` and every folder below it; then starts the reading task.
  Status Start(const std::string& top) {
    ifd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!ifd_) return PathError("inotify_init", top, errno);
    efd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!efd_) return PathError("eventfd", top, errno);
    top_ = top;
    // Refusals of the top are the caller's to see; AddTree then records it (inotify hands
    // out the same watch for the same folder).
    if (inotify_add_watch(ifd_.get(), top.c_str(), mask_ | IN_ONLYDIR | IN_DONT_FOLLOW) < 0)
      return PathError("inotify_add_watch", top, errno);
    AddTree(top, false);
    auto self = shared_from_this();
    Go("fs-watch-notifier", [self] { self->Run(); });
    return Ok();
  }

  // Detaches the backend queue: the reading task ends at its next wake-up and puts
  // nothing more into it.
  void Stop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(efd_.get(), &one, sizeof one);
  }

 private:
  void Run() {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      struct pollfd fds[2] = {{ifd_.get(), POLLIN, 0}, {efd_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = read(ifd_.get(), buf, sizeof buf);
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        Handle(*ev, ev->len > 0 ? std::string(ev->name) : std::string());
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
  }

  void Put(BackendEvent ev) {
    if (backend_->TrySend(std::move(ev)) != ChanStatus::kOk) ++internal::watchBackendDrops;
  }

  void Handle(const struct inotify_event& ev, const std::string& name) {
    if (ev.mask & IN_Q_OVERFLOW) {
      Put(BackendEvent{{}, Action::kModified, true});
      return;
    }
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) return;
    if (ev.mask & IN_IGNORED) {
      paths_.erase(it->second);
      dirs_.erase(it);
      return;
    }
    const std::string dir = it->second;
    if (name.empty()) {
      // Changes of a folder itself reach its parent's watch too; only the top has none.
      if (dir != top_) return;
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        Put(BackendEvent{dir, Action::kRemoved});
      } else if (ev.mask & IN_ATTRIB) {
        Put(BackendEvent{dir, Action::kModified});
      }
      return;
    }
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    Action action = Action::kModified;
    if (ev.mask & IN_CREATE) action = Action::kAdded;
    if (ev.mask & IN_DELETE) action = Action::kRemoved;
    if (ev.mask & IN_MOVED_FROM) action = Action::kRenamedOld;
    if (ev.mask & IN_MOVED_TO) action = Action::kRenamedNew;
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & IN_MOVED_FROM) Forget(path);
      Put(BackendEvent{path, action});
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) AddTree(path, true);
      return;
    }
    Put(BackendEvent{path, action});
  }

  // Watches `dir` and the folders below it; with `report`, everything found inside is
  // reported as added, since it may have been made before the watch was in place.
  void AddTree(const std::string& dir, bool report) {
    if (filter_ && dir != top_ && filter_(dir)) return;
    int wd = inotify_add_watch(ifd_.get(), dir.c_str(), mask_ | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
      int e = errno;
      FsLog().Debugln("Watch: cannot watch", dir, PathError("inotify_add_watch", dir, e));
      // Out of watches: changes below `dir` would go unseen, so the reader is told that
      // anything may have changed.
      if (e == ENOSPC || e == ENOMEM) {
        FsLog().Warnln("Watch: out of inotify watches at", dir,
                       "(raise fs.inotify.max_user_watches)");
        Put(BackendEvent{{}, Action::kModified, true});
      }
      return;
    }
    if (auto old = paths_.find(dir); old != paths_.end() && old->second != wd) {
      dirs_.erase(old->second);
    }
    dirs_[wd] = dir;
    paths_[dir] = wd;
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    DIR* d = fdopendir(fd.release());
    if (d == nullptr) return;
    std::vector<std::string> subdirs;
    while (struct dirent* ent = readdir(d)) {
      std::string n = ent->d_name;
      if (n == "." || n == "..") continue;
      std::string path = dir == "/" ? "/" + n : dir + "/" + n;
      bool isDir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir =
            fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (report) Put(BackendEvent{path, Action::kAdded});
      if (isDir) subdirs.push_back(std::move(path));
    }
    closedir(d);
    for (const std::string& s : subdirs) AddTree(s, report);
  }

  // Drops the watches of a folder that moved away, and of everything below it.
  void Forget(const std::string& path) {
    const std::string prefix = path + "/";
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (it->first == path || it->first.compare(0, prefix.size(), prefix) == 0) {
        inotify_rm_watch(ifd_.get(), it->second);
        dirs_.erase(it->second);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const uint32_t mask_;
  const Filter filter_;
  const std::shared_ptr<Chan<BackendEvent>> backend_;
  UniqueFd ifd_;
  UniqueFd efd_;
  std::string top_;
  // Touched by Start and then only by the reading task.
  std::unordered_map<int, std::string> dirs_;
  std::unordered_map<std::string, int> paths_;
};

// The path of `abs` relative to `watchRoot`, or ErrWatchEventOutsideRoot.
Result<std::string> UnrootedChecked(const std::string& fsRoot, const std::string& abs,
                                    const std::string& watchRoot) {
  if (watchRoot == "/") {
    if (abs == "/") return std::string(".");
    if (!abs.empty() && abs[0] == '/') return abs.substr(1);
  } else {
    if (abs == watchRoot) return std::string(".");
    if (abs.size() > watchRoot.size() && abs.compare(0, watchRoot.size(), watchRoot) == 0 &&
        abs[watchRoot.size()] == '/')
      return abs.substr(watchRoot.size() + 1);
  }
  return ErrWatchEventOutsideRoot(fsRoot, watchRoot, abs);
}

struct WatchTask {
  std::string name;
  std::string fsRoot;
  std::string uri;
  std::string watchRoot;
  std::shared_ptr<Chan<BackendEvent>> backend;
  std::shared_ptr<Notifier> notifier;
  WatchQueues out;
  std::shared_ptr<const Matcher> matcher;
  ContextPtr ctx;

  template <typename... Args>
  void Log(const Args&... args) const {
    FsLog().Debugln("basic", uri, args...);
  }

  void Stop(std::string_view why) {
    notifier->Stop();
    Log(why);
  }

  // Hands `ev` over; false when the context ended first.
  bool Send(Event ev) { return SendOrDone(*out.events, ev, ctx->Done()); }

  void Run() {
    for (;;) {
      if (backend->size() >= kWatchBackendCapacity) {
        std::optional<BackendEvent> dropped;
        while (backend->TryRecv(&dropped) == ChanStatus::kOk) {
        }
        if (!Overflow()) return;
      }
      std::optional<BackendEvent> got;
      bool done = false;
      Select()
          .Recv<BackendEvent>(*backend, [&](std::optional<BackendEvent> e) { got = std::move(e); })
          .On(ctx->Done(), [&] { done = true; })
          .Run();
      if (done || !got) {
        Stop("Watch: Stopped");
        return;
      }
      if (got->overflow) {
        if (!Overflow()) return;
        continue;
      }
      auto rel = UnrootedChecked(fsRoot, got->path, watchRoot);
      if (!rel.ok()) {
        Error err = rel.error();
        if (SendOrDone(*out.errors, err, ctx->Done())) Log("Watch: Sending error", err);
        notifier->Stop();
        Log("Watch: Stopped due to", err);
        return;
      }
      if (matcher && matcher->ShouldIgnore(*rel)) {
        Log("Watch: Ignoring", *rel);
        continue;
      }
      EventType type = got->action == Action::kRemoved || got->action == Action::kRenamedOld
                           ? EventType::kRemove
                           : EventType::kNonRemove;
      if (!Send(Event{*rel, type})) {
        Stop("Watch: Stopped");
        return;
      }
      Log("Watch: Sending", *rel, String(type));
    }
  }

  // Sends the record that stands for every lost change. It too gives up when the context
  // ends: nobody reads after that, and the task must not outlive its watch.
  bool Overflow() {
    if (!Send(Event{name, EventType::kNonRemove})) {
      Stop("Watch: Stopped");
      return false;
    }
    Log("Watch: Event overflow, send \".\"");
    return true;
  }
};

}  // namespace

Result<WatchQueues> BasicFilesystem::Watch(std::string_view name,
                                           std::shared_ptr<const Matcher> matcher, ContextPtr ctx,
                                           bool ignorePerms) {
  if (!valid_) return ErrInvalidFilename;
  // watchPaths: the real path of the root, and the watched folder beneath it.
  Error err;
  std::string watchRoot = RealPath(root_, &err);
  if (err) return err;
  std::string watchPath;
  if (whole_) {
    watchPath = CleanPath("/" + std::string(name));
  } else {
    LARIMO_ASSIGN_OR_RETURN(std::string rel, Canonicalize(name));
    // The folder must resolve beneath the root, links included.
    std::string display;
    LARIMO_ASSIGN_OR_RETURN(int fd, OpenFull(name, O_PATH | O_DIRECTORY, 0, "watch", &display));
    close(fd);
    watchPath = rel == "." ? watchRoot : watchRoot + "/" + rel;
  }
  std::string real = RealPath(watchPath, &err);
  if (err) return err;
  LARIMO_RETURN_IF_ERROR(UnrootedChecked(root_, real, watchRoot));

  uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_DELETE_SELF |
                  IN_MOVE_SELF | IN_EXCL_UNLINK;
  if (!ignorePerms) mask |= IN_ATTRIB;

  Filter filter;
  if (matcher && matcher->SkipIgnoredDirs()) {
    filter = [matcher, root = root_, watchRoot](const std::string& absDir) {
      auto rel = UnrootedChecked(root, absDir, watchRoot);
      return !rel.ok() || matcher->ShouldIgnore(*rel);
    };
  }
  auto backend = std::make_shared<Chan<BackendEvent>>(kWatchBackendCapacity);
  auto notifier = std::make_shared<Notifier>(mask, std::move(filter), backend);
  if (Status st = notifier->Start(real); !st.ok()) return st.error();

  auto task = std::make_shared<WatchTask>();
  task->name = std::string(name);
  task->fsRoot = root_;
  task->uri = URI();
  task->watchRoot = watchRoot;
  task->backend = backend;
  task->notifier = notifier;
  task->out.events = std::make_shared<Chan<Event>>(0);
  task->out.errors = std::make_shared<Chan<Error>>(0);
  task->matcher = std::move(matcher);
  task->ctx = std::move(ctx);
  WatchQueues out = task->out;
  Go("fs-watch", [task] { task->Run(); });
  return out;
}

}  // namespace larimo::fs
