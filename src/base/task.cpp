#include "base/task.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>

#include "base/error.h"

namespace larimo {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  uint64_t next = 0;
  std::map<uint64_t, std::string> running;
};

Registry& Tasks() {
  static Registry* r = new Registry();  // never destroyed: tasks may outlive main
  return *r;
}

struct Start {
  uint64_t id;
  std::string name;
  std::function<void()> fn;
  ino_t netns = 0;  // the starter's network namespace
};

// A thread whose task ended waits this long for the next task before it exits, and at most
// kIdleThreads wait at once: short tasks (one per stream served, one per file sent) then
// mostly find a thread instead of creating one, with its stack mapping, and tearing it down.
constexpr Duration kIdleWait = std::chrono::seconds(5);
constexpr size_t kIdleThreads = 32;

// A thread waiting for a task; lives on that thread's stack.
struct Idle {
  std::condition_variable cv;
  ino_t netns = 0;        // the thread's network namespace
  Start* next = nullptr;  // guarded by Pool::mu
};

// The calling thread's network namespace (0 where it cannot be told). A new thread is in
// its creator's namespace, and code that enters a namespace on one thread relies on the
// tasks it starts there being in it too: a task is given only to a thread of the same one.
ino_t NetNamespace() {
  struct stat st;
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

struct Pool {
  std::mutex mu;
  std::vector<Idle*> idle;  // the most recently parked last
};

Pool& Threads() {
  static Pool* p = new Pool();  // never destroyed, as the registry
  return *p;
}

void RunOne(std::unique_ptr<Start> s) {
  try {
    s->fn();
  } catch (const std::exception& e) {
    Fatal("task " + s->name + ": uncaught exception: " + e.what());
  } catch (...) {
    Fatal("task " + s->name + ": uncaught exception");
  }
  s->fn = nullptr;  // release captures before the task leaves the registry
  // OpenSSL keeps per-thread state (error queue, random generators) that it would free
  // only as the thread exits, after the sanitizer stopped watching the thread: a process
  // ending just then reports it as leaked. Freed here, the task leaves nothing behind it.
  OPENSSL_thread_stop();
  Registry& r = Tasks();
  std::lock_guard<std::mutex> lock(r.mu);
  r.running.erase(s->id);
  r.changed.notify_all();
}

void* RunTask(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  Idle me;
  me.netns = s->netns;
  Pool& pool = Threads();
  for (;;) {
    RunOne(std::move(s));
    std::unique_lock<std::mutex> lock(pool.mu);
    if (pool.idle.size() >= kIdleThreads) return nullptr;
    pool.idle.push_back(&me);
    if (!me.cv.wait_for(lock, kIdleWait, [&] { return me.next != nullptr; })) {
      pool.idle.erase(std::find(pool.idle.begin(), pool.idle.end(), &me));
      return nullptr;
    }
    s.reset(me.next);
    me.next = nullptr;
  }
}

}  // namespace

void Go(std::string name, std::function<void()> fn) {
  Registry& r = Tasks();
  auto* s = new Start{0, std::move(name), std::move(fn), NetNamespace()};
  {
    std::lock_guard<std::mutex> lock(r.mu);
    s->id = ++r.next;
    r.running.emplace(s->id, s->name);
  }
  {
    Pool& pool = Threads();
    std::lock_guard<std::mutex> lock(pool.mu);
    for (auto it = pool.idle.rbegin(); it != pool.idle.rend(); ++it) {
      Idle* t = *it;
      if (t->netns != s->netns) continue;
      pool.idle.erase(std::next(it).base());
      t->next = s;
      t->cv.notify_one();
      return;
    }
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTaskStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, RunTask, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) Fatal("cannot start task " + s->name + ": " + ErrnoError(rc).message());
}

std::vector<std::string> RunningTasks() {
  Registry& r = Tasks();
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto& [id, name] : r.running) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t CountTasks(std::string_view prefix) {
  Registry& r = Tasks();
  std::lock_guard<std::mutex> lock(r.mu);
  size_t n = 0;
  for (auto& [id, name] : r.running) {
    if (std::string_view(name).substr(0, prefix.size()) == prefix) n++;
  }
  return n;
}

bool WaitTasksGone(std::string_view prefix, Duration limit) {
  Registry& r = Tasks();
  std::unique_lock<std::mutex> lock(r.mu);
  return r.changed.wait_for(lock, limit, [&] {
    for (auto& [id, name] : r.running) {
      if (std::string_view(name).substr(0, prefix.size()) == prefix) return false;
    }
    return true;
  });
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ < 0) Fatal("WaitGroup: negative counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [&] { return count_ == 0; });
}

}  // namespace larimo
