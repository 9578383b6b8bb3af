/*
 * Exercises the menu without a desktop: two clicks and a posted task are queued before the loop
 * starts, and the task then raises the signal that ends the loop through the quit entry.
 */
#include "platform/tray.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "base/task.h"
#include "platform/autostart.h"

namespace larimo::platform {
namespace {

// Clicks run on the loop's thread; the quit entry is what SIGTERM clicks.
TEST(Tray, MenuClicksAndSignalQuit) {
  auto tray = NewTray();
  char tmpl[] = "/tmp/autostartXXXXXX";
  std::string dir = mkdtemp(tmpl);
  AutoStart as("LarimoCloud", "/opt/my app/larimowin", dir + "/autostart");
  std::thread::id loop;
  tray->AddEntry({"管理界面", false, [&] { loop = std::this_thread::get_id(); }, nullptr});
  int autostart = tray->AddEntry({"开机启动", true,
                                  [&] { as.Exists() ? (void)as.Disable() : (void)as.Enable(); },
                                  [&] { return as.Exists(); }});
  int quit = tray->AddEntry({"退出", false, [&] { tray->Quit(7); }, nullptr});
  tray->SetQuitEntry(quit);
  tray->Click(0);
  tray->Click(autostart);
  // Queued behind both clicks, so the check mark is already up to date here. The signal must come
  // from inside the loop: raised before Run had begun catching it, SIGTERM would kill the test
  // process.
  tray->Post([&] {
    EXPECT_TRUE(tray->Entries()[1].checked);
    ::kill(::getpid(), SIGTERM);
  });
  EXPECT_EQ(tray->Run(), 7);
  EXPECT_TRUE(loop == std::this_thread::get_id());
  // The single click found no file, so it took the Enable branch.
  EXPECT_TRUE(as.Exists());
  EXPECT_EQ(as.Path(), dir + "/autostart/LarimoCloud.desktop");
  EXPECT_TRUE(as.Disable().ok());
  EXPECT_FALSE(as.Exists());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace larimo::platform
