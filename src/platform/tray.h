// The notification-area icon and its menu, and the user-interface loop they live on. On
// Linux there is no icon: the menu is kept (texts, check marks, click handlers) so the
// program and tests can click entries; the tooltip and balloon go to the log; SIGINT and
// SIGTERM click the entry named by SetQuitEntry.
//
// Run and the click handlers belong to the thread that calls Run (the process's first
// thread); Post, Quit and Click may be called from any thread and run their work there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace larimo::platform {

struct MenuEntry {
  std::string text;
  bool checkable = false;
  std::function<void()> onClick;
  // Evaluated after every click of a checkable entry to give its check mark.
  std::function<bool()> checked;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status SetTooltip(const std::string& text) = 0;
  virtual Status ShowBalloon(const std::string& title, const std::string& text) = 0;
  // Appends an entry; returns its index.
  virtual int AddEntry(MenuEntry entry) = 0;
  virtual void SetEntryText(int index, const std::string& text) = 0;
  // Snapshot of the menu, for display and tests.
  struct EntryState {
    std::string text;
    bool checkable = false;
    bool checked = false;
  };
  virtual std::vector<EntryState> Entries() = 0;
  // Clicks entry `index` on the loop's thread (the handler runs there).
  virtual void Click(int index) = 0;
  // The left mouse button on the icon.
  virtual void SetOnLeftClick(std::function<void()> fn) = 0;
  // The entry SIGINT and SIGTERM click once Run has started.
  virtual void SetQuitEntry(int index) = 0;
  // Runs `fn` on the loop's thread.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs the loop until Quit; returns its code.
  virtual int Run() = 0;
  virtual void Quit(int code) = 0;
};

std::unique_ptr<Tray> NewTray();

// Starts catching SIGINT and SIGTERM; a signal that comes before the loop runs is acted on
// once it does. Call early at start-up; Run calls it too.
void CatchQuitSignals();

// A modal message box: on Linux the title and text go to standard error and to the log.
void MessageBox(const std::string& title, const std::string& text);

}  // namespace larimo::platform
