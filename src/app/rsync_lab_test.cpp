// A folder of one device copied to another device of the same user through the transfer
// engine, the transport's streams and the far side's "/rsync/request" route, with both
// application objects in this process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "api/files.h"
#include "app/appbase.h"
#include "message/user_records.h"
#include "testing/lab/inprocess.h"

namespace larimo::app {
namespace {

namespace stdfs = std::filesystem;

void WriteFile(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every regular file and folder below `root`, by relative path; folders map to "/".
std::map<std::string, std::string> Tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = stdfs::relative(e.path(), root).generic_string();
    if (e.is_directory()) {
      out[rel] = "/";
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

TEST(RsyncLab, FolderCopyReachesTheOtherDeviceByteExact) {
  auto lab = lab::InProcessLab::Start();
  ASSERT_TRUE(lab.ok()) << lab.error().message();
  lab::InProcessDevice& a = (*lab)->Device(0);
  lab::InProcessDevice& b = (*lab)->Device(1);

  const stdfs::path src = stdfs::path(a.root) / "send/tree";
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  WriteFile(src / "empty.bin", "");
  WriteFile(src / "big.bin", big);
  WriteFile(src / "nested/deeper/note.txt", "note");
  WriteFile(src / "skipped.log", "ignored");
  WriteFile(src / ".gitignore", "*.log\n");
  stdfs::create_directories(src / "nested/empty");
  const stdfs::path dest = stdfs::path(b.root) / "recv";
  stdfs::create_directories(dest);

  // The destination as a forwarded request describes it: B with its whole-disk root.
  message::UserDevice far;
  far.DeviceId = b.deviceId;
  far.DeviceType = message::DeviceTypeUser;
  message::DeviceRoot abs;
  abs.Name = "abs";
  abs.AbsPath = "/";
  far.RootPaths["abs"] = abs;
  auto ctx = WithValue(Context::Background(), api::kContextTargetDevice,
                       std::string(message::EncodeTargetDevice(far)));
  api::RsyncRequest req;
  req.sources = {"/" + a.deviceId + "/abs" + src.string()};
  req.destination = "/" + b.deviceId + "/abs" + dest.string();
  req.action = "copy";
  req.userToken = (*lab)->UserToken();
  req.wait = true;
  auto r = a.app->Rsync(ctx, req);
  ASSERT_TRUE(r.ok()) << r.error().message();

  auto sent = Tree(src);
  sent.erase("skipped.log");
  EXPECT_EQ(Tree(dest / "tree"), sent);
}

}  // namespace
}  // namespace larimo::app
