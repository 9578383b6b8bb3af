// A temp tree with the roots of one user, and an explorer over it, for tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/task.h"
#include "device/explorer.h"
#include "lib/events/events.h"
#include "testing/temp_dir.h"

namespace larimo::device::testing {

inline constexpr const char* kId = "1A2B3C4D";
inline constexpr const char* kDev = "/PC-1A2B3C4D";

// private, share and cache roots in folders of their own, with an "outside" folder beside
// them that no root covers.
class Tree {
 public:
  explicit Tree(std::shared_ptr<api::App> app = nullptr) : app_(std::move(app)) {
    for (const char* r : {"private", "share", "cache"}) {
      dir.Mkdir(std::string("roots/") + r);
      message::DeviceRoot rec;
      rec.Name = r;
      rec.DisplayName = std::string("Disp-") + r;
      rec.AbsPath = dir / (std::string("roots/") + r);
      table[r] = rec;
    }
    dir.Write("outside/secret", "secret");
    bus = events::NewLogger();
    Go("test-bus", [b = bus] { b->Serve(); });
    sub = bus->Subscribe(events::FileChanged | events::RecentClick);
    explorer = std::make_shared<DeviceExplorer>(kId, "user-1",
                                                std::make_shared<const api::RootTable>(table),
                                                app_.get(), nullptr, bus.get());
  }
  ~Tree() {
    bus->Unsubscribe(sub);
    bus->Stop();
    WaitTasksGone("test-bus", std::chrono::seconds(5));
  }
  std::string Root(const std::string& r) const { return dir / ("roots/" + r); }
  void Write(const std::string& rel, const std::string& data) const {
    dir.Write("roots/" + rel, data);
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(dir / ("roots/" + rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& rel) const {
    return std::filesystem::exists(std::filesystem::symlink_status(dir / ("roots/" + rel)));
  }
  // Events published so far (waits briefly for each).
  std::vector<events::Event> Drain() {
    std::vector<events::Event> out;
    for (;;) {
      auto e = sub->Poll(std::chrono::milliseconds(100));
      if (!e.ok()) return out;
      out.push_back(*e);
    }
  }

  std::shared_ptr<api::App> app_;  // outlives the explorer
  testutil::TempDir dir;
  api::RootTable table;
  std::shared_ptr<events::Logger> bus;
  std::shared_ptr<events::Subscription> sub;
  std::shared_ptr<DeviceExplorer> explorer;
};

}  // namespace larimo::device::testing
