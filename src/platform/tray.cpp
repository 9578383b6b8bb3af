/*
 * Acts as a tray without drawing one: tooltips and balloons go to the log, and the menu lives in
 * memory. Click and Post queue work, and Run carries it out one piece at a time on its caller's
 * thread. A termination signal travels through a pipe to a watcher task, which clicks the quit
 * entry or, without one, calls Quit. One mutex guards the menu, the queue and the quit state, and
 * it is released before callbacks run, so they may call the tray again.
 */
#include "platform/tray.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "base/task.h"
#include "lib/logger/logger.h"

namespace larimo::platform {
namespace {

const logger::Logger& TrayLog() {
  static const logger::Logger l = logger::Facility("tray", "tray stand-in");
  return l;
}

// The pipe that the signal handler pokes; made once, kept for the process.
std::atomic<int> gSignalFd{-1};
// Needs no atomic: it is set inside call_once, and Run reads it after CatchQuitSignals returns. It
// stays -1 when there is no pipe.
int gSignalReadFd = -1;

void OnSignal(int) {
  // A signal handler may not lock or log, so it does no more than load an atomic and write one
  // byte.
  int fd = gSignalFd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

class LinuxTray final : public Tray {
 public:
  Status SetTooltip(const std::string& text) override {
    TrayLog().Infof("tray tooltip: {}", text);
    return Ok();
  }
  Status ShowBalloon(const std::string& title, const std::string& text) override {
    TrayLog().Infof("tray balloon: {}: {}", title, text);
    return Ok();
  }
  int AddEntry(MenuEntry entry) override {
    std::lock_guard<std::mutex> l(mu_);
    entries_.push_back(std::move(entry));
    // Entries are only ever appended, so the index stays valid for the life of the tray.
    return static_cast<int>(entries_.size()) - 1;
  }
  void SetEntryText(int index, const std::string& text) override {
    std::lock_guard<std::mutex> l(mu_);
    if (index >= 0 && index < static_cast<int>(entries_.size())) entries_[index].text = text;
  }
  std::vector<EntryState> Entries() override {
    std::vector<std::pair<MenuEntry, bool>> copy;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Copied so that the checked callbacks below run without the lock.
      for (auto& e : entries_) copy.push_back({e, false});
    }
    std::vector<EntryState> out;
    for (auto& [e, _] : copy) {
      out.push_back({e.text, e.checkable, e.checkable && e.checked ? e.checked() : false});
    }
    return out;
  }
  void Click(int index) override {
    // The index is looked up when the loop reaches the click, not now, and one out of range is
    // then dropped.
    Post([this, index] {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (index < 0 || index >= static_cast<int>(entries_.size())) return;
        fn = entries_[index].onClick;
      }
      if (fn) fn();
    });
  }
  void SetOnLeftClick(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    leftClick_ = std::move(fn);
  }
  void SetQuitEntry(int index) override {
    std::lock_guard<std::mutex> l(mu_);
    quitEntry_ = index;
  }
  void Post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void Quit(int code) override {
    std::lock_guard<std::mutex> l(mu_);
    // Only sets a flag: Run still finishes what is queued before it returns the code.
    quit_ = true;
    code_ = code;
    cv_.notify_all();
  }
  int Run() override {
    // Must come before the descriptor is read, since the first call creates the pipe.
    CatchQuitSignals();
    int rfd = gSignalReadFd;
    bool watching = rfd >= 0;
    if (watching) {
      Go("platform.tray.signals", [this, rfd] {
        char b;
        while (::read(rfd, &b, 1) == 1) {
          // The handler writes 1; a zero comes from Run itself.
          if (b == 0) break;  // the loop ended
          int quit;
          {
            std::lock_guard<std::mutex> l(mu_);
            quit = quitEntry_;
          }
          TrayLog().Infoln("signal received: exit");
          // With a quit entry set, its onClick has to call Quit, as the click alone does not end
          // the loop.
          if (quit >= 0)
            Click(quit);
          else
            Quit(0);
        }
      });
    }
    int code;
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return quit_ || !queue_.empty(); });
        // Looks at the queue and not at quit_: with two functions waiting when Quit is called,
        // both run before the loop ends.
        if (queue_.empty()) {
          code = code_;
          break;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    // The default signal actions return first, then the zero byte ends the watcher. It uses this
    // object, so Run waits up to two seconds for it before returning.
    if (watching) {
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      char zero = 0;
      [[maybe_unused]] ssize_t n = ::write(gSignalFd.load(), &zero, 1);
      WaitTasksGone("platform.tray.signals", std::chrono::seconds(2));
    }
    return code;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MenuEntry> entries_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> leftClick_;
  int quitEntry_ = -1;
  bool quit_ = false;
  int code_ = 0;
};

}  // namespace

void CatchQuitSignals() {
  static std::once_flag once;
  // The pipe is made once, but the handlers below are installed on every call, because Run puts
  // the defaults back when it ends.
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    gSignalReadFd = fds[0];
    gSignalFd.store(fds[1]);
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

std::unique_ptr<Tray> NewTray() { return std::make_unique<LinuxTray>(); }

void MessageBox(const std::string& title, const std::string& text) {
  // Prints and returns at once, without waiting for the user.
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
  logger::Default().Warnf("{}: {}", title, text);
}

}  // namespace larimo::platform
