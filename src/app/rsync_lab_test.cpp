// A folder of one device copied to another device of the same user through the transfer
// engine, the transport's streams and the far side's "/rsync/request" route, with both
// application objects in this process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "api/files.h"
#include "app/appbase.h"
#include "message/user_records.h"
#include "testing/lab/inprocess.h"
#include "user/user.h"

namespace larimo::app {
namespace {

namespace stdfs = std::filesystem;

void WriteFile(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every regular file and folder below `root`, by relative path; folders map to "/". Links
// are left out.
std::map<std::string, std::string> Tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = stdfs::relative(e.path(), root).generic_string();
    if (e.is_symlink()) continue;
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

// The destination's roots come from the service's device list, as the destination device
// reported them: the copy needs no description of the far side.
TEST(RsyncLab, DestinationRootsComeFromTheDeviceList) {
  auto lab = lab::InProcessLab::Start();
  ASSERT_TRUE(lab.ok()) << lab.error().message();
  lab::InProcessDevice& a = (*lab)->Device(0);
  lab::InProcessDevice& b = (*lab)->Device(1);

  auto listed = b.app->GetUserService()->GetDevice(user::kAppSessionKey, a.deviceId);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  const auto& roots = (*listed)->RootPaths;
  ASSERT_TRUE(roots.contains("abs") && roots.at("abs"));
  EXPECT_EQ(roots.at("abs")->AbsPath, "/");
  ASSERT_TRUE(roots.contains("cache") && roots.at("cache"));
  EXPECT_EQ(roots.at("cache")->AbsPath, a.root + "/cache");

  const stdfs::path src = stdfs::path(b.root) / "send/tree";
  WriteFile(src / "one.txt", "one");
  WriteFile(src / "nested/two.bin", std::string(70000, 'x'));
  api::RsyncRequest req;
  req.sources = {"/" + b.deviceId + "/abs" + src.string()};
  req.destination = "/" + a.deviceId + "/cache/download";
  req.action = "copy";
  req.userToken = (*lab)->UserToken();
  req.wait = true;
  auto r = b.app->Rsync(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Tree(stdfs::path(a.root) / "cache/download/tree"), Tree(src));
}

// A folder with nested and empty folders, an ignore file, an ignored file, a link, an empty
// file and one of 3 MiB.
void MakeFolder(const stdfs::path& src) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  WriteFile(src / "empty.bin", "");
  WriteFile(src / "big.bin", big);
  WriteFile(src / "nested/deeper/note.txt", "note");
  WriteFile(src / "skipped.log", "ignored");
  WriteFile(src / ".gitignore", "*.log\n");
  stdfs::create_directories(src / "nested/empty");
  stdfs::create_symlink("big.bin", src / "link");
}

// `from`'s folder `src` to `to`'s `dest` with `action`, waiting for the end.
Status Transfer(lab::InProcessLab& lab, lab::InProcessDevice& from, lab::InProcessDevice& to,
                const stdfs::path& src, const stdfs::path& dest, const std::string& action) {
  api::RsyncRequest req;
  req.sources = {"/" + from.deviceId + "/abs" + src.string()};
  req.destination = "/" + to.deviceId + "/abs" + dest.string();
  req.action = action;
  req.userToken = lab.UserToken();
  req.wait = true;
  auto r = from.app->Rsync(Context::Background(), req);
  if (!r.ok()) return r.error();
  return Ok();
}

// A move across devices removes from the source only what it sent, then the folders left
// empty: the ignored file and the link stay, and the link is not made on the far side.
TEST(RsyncLab, MoveLeavesOnlyWhatWasNotSent) {
  auto lab = lab::InProcessLab::Start();
  ASSERT_TRUE(lab.ok()) << lab.error().message();
  lab::InProcessDevice& a = (*lab)->Device(0);
  lab::InProcessDevice& b = (*lab)->Device(1);
  const stdfs::path src = stdfs::path(b.root) / "send/tree";
  MakeFolder(src);
  auto want = Tree(src);
  want.erase("skipped.log");
  const stdfs::path dest = stdfs::path(a.root) / "recv";
  stdfs::create_directories(dest);

  Status st = Transfer(**lab, b, a, src, dest, "move");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Tree(dest / "tree"), want);
  EXPECT_FALSE(stdfs::is_symlink(dest / "tree/link"));
  EXPECT_EQ(Tree(src), (std::map<std::string, std::string>{{"skipped.log", "ignored"}}));
  EXPECT_TRUE(stdfs::is_symlink(src / "link"));
}

// A mirror across devices makes the far folder equal to the source: what the source lacks
// goes, a folder where the source has a file and a file where it has a folder are
// replaced, side files and links of the far side stay.
TEST(RsyncLab, MirrorResolvesTypeClashesOnTheFarDevice) {
  auto lab = lab::InProcessLab::Start();
  ASSERT_TRUE(lab.ok()) << lab.error().message();
  lab::InProcessDevice& a = (*lab)->Device(0);
  lab::InProcessDevice& b = (*lab)->Device(1);
  const stdfs::path src = stdfs::path(b.root) / "send/tree";
  MakeFolder(src);
  const stdfs::path dest = stdfs::path(a.root) / "recv";
  WriteFile(dest / "tree/big.bin/inner", "a folder where the source has a file");
  WriteFile(dest / "tree/nested/empty", "a file where the source has a folder");
  WriteFile(dest / "tree/gone.txt", "not in the source");
  WriteFile(dest / "tree/old/deep/gone.bin", "not in the source");
  WriteFile(dest / "tree/keep.syn", "side files stay");
  stdfs::create_symlink("gone.txt", dest / "tree/farlink");

  Status st = Transfer(**lab, b, a, src, dest, "rsync");
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto want = Tree(src);
  want.erase("skipped.log");
  want["keep.syn"] = "side files stay";
  // Sizes and digests: a difference shows without the content of 3 MiB.
  auto brief = [](std::map<std::string, std::string> tree) {
    for (auto& [path, data] : tree) {
      data = std::to_string(data.size()) + "/" + std::to_string(std::hash<std::string>{}(data));
    }
    return tree;
  };
  EXPECT_EQ(brief(Tree(dest / "tree")), brief(want));
  EXPECT_TRUE(stdfs::is_symlink(dest / "tree/farlink"));
}

}  // namespace
}  // namespace larimo::app
