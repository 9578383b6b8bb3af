// A folder of one device copied to another device of the same user through the transfer
// engine, the transport's streams and the far side's "/rsync/request" route, with both
// application objects in this process.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/files.h"
#include "app/appbase.h"
#include "message/user_records.h"
#include "testing/lab/inprocess.h"
#include "testing/lab/sent_folder.h"
#include "user/user.h"

namespace larimo::app {
namespace {

namespace stdfs = std::filesystem;

std::string AbsPath(const lab::InProcessDevice& d, const stdfs::path& p) {
  return "/" + d.deviceId + "/abs" + p.string();
}

// Two devices of one user, A and B, in this process.
class RsyncLab : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = lab::InProcessLab::Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    lab_ = std::move(*started);
    a_ = &lab_->Device(0);
    b_ = &lab_->Device(1);
  }

  // `action` of the virtual path `source` on `from` to the folder `destination`, waiting for
  // the end.
  Status Transfer(lab::InProcessDevice& from, const std::string& source,
                  const std::string& destination, const std::string& action,
                  const ContextPtr& ctx = Context::Background()) {
    api::RsyncRequest req;
    req.sources = {source};
    req.destination = destination;
    req.action = action;
    req.userToken = lab_->UserToken();
    req.wait = true;
    auto r = from.app->Rsync(ctx, req);
    if (!r.ok()) return r.error();
    return Ok();
  }

  std::unique_ptr<lab::InProcessLab> lab_;
  lab::InProcessDevice* a_ = nullptr;
  lab::InProcessDevice* b_ = nullptr;
};

TEST_F(RsyncLab, FolderCopyReachesTheOtherDeviceByteExact) {
  const stdfs::path src = stdfs::path(a_->root) / "send/tree";
  const lab::SentFolder sent = lab::MakeSentFolder(src);
  const stdfs::path dest = stdfs::path(b_->root) / "recv";
  stdfs::create_directories(dest);

  // The destination as a forwarded request describes it: B with its whole-disk root.
  message::UserDevice far;
  far.DeviceId = b_->deviceId;
  far.DeviceType = message::DeviceTypeUser;
  message::DeviceRoot abs;
  abs.Name = "abs";
  abs.AbsPath = "/";
  far.RootPaths["abs"] = abs;
  auto ctx = WithValue(Context::Background(), api::kContextTargetDevice,
                       std::string(message::EncodeTargetDevice(far)));
  Status st = Transfer(*a_, AbsPath(*a_, src), AbsPath(*b_, dest), "copy", ctx);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(lab::FolderTree(dest), lab::CopiedInto(sent.arrives));
}

// The destination's roots come from the service's device list, as the destination device
// reported them: the copy needs no description of the far side.
TEST_F(RsyncLab, DestinationRootsComeFromTheDeviceList) {
  auto listed = b_->app->GetUserService()->GetDevice(user::kAppSessionKey, a_->deviceId);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  const auto& roots = (*listed)->RootPaths;
  ASSERT_TRUE(roots.contains("abs") && roots.at("abs"));
  EXPECT_EQ(roots.at("abs")->AbsPath, "/");
  ASSERT_TRUE(roots.contains("cache") && roots.at("cache"));
  EXPECT_EQ(roots.at("cache")->AbsPath, a_->root + "/cache");

  const stdfs::path src = stdfs::path(b_->root) / "send/tree";
  testutil::WriteFile(src / "one.txt", "one");
  testutil::WriteFile(src / "nested/two.bin", std::string(70000, 'x'));
  Status st = Transfer(*b_, AbsPath(*b_, src), "/" + a_->deviceId + "/cache/download", "copy");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(lab::FolderTree(stdfs::path(a_->root) / "cache/download"),
            lab::CopiedInto(lab::FolderTree(src)));
}

// A move across devices removes from the source only what it sent, then the folders left
// empty: the ignored file, the side files and the link stay, and the link is not made on the
// far side.
TEST_F(RsyncLab, MoveLeavesOnlyWhatWasNotSent) {
  const stdfs::path src = stdfs::path(b_->root) / "send/tree";
  const lab::SentFolder sent = lab::MakeSentFolder(src);
  const stdfs::path dest = stdfs::path(a_->root) / "recv";
  stdfs::create_directories(dest);

  Status st = Transfer(*b_, AbsPath(*b_, src), AbsPath(*a_, dest), "move");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(lab::FolderTree(dest), lab::CopiedInto(sent.arrives));
  EXPECT_EQ(lab::FolderTree(src), sent.staysAfterMove);
}

// A mirror across devices makes the far folder equal to the source: what the source lacks
// goes, a folder where the source has a file and a file where it has a folder are
// replaced, side files and links of the far side stay.
TEST_F(RsyncLab, MirrorResolvesTypeClashesOnTheFarDevice) {
  const stdfs::path src = stdfs::path(b_->root) / "send/tree";
  const lab::SentFolder sent = lab::MakeSentFolder(src);
  const stdfs::path dest = stdfs::path(a_->root) / "recv";
  testutil::WriteFile(dest / "tree/three.bin/inner", "a folder where the source has a file");
  testutil::WriteFile(dest / "tree/nested/empty", "a file where the source has a folder");
  testutil::WriteFile(dest / "tree/gone.txt", "not in the source");
  testutil::WriteFile(dest / "tree/old/deep/gone.bin", "not in the source");
  testutil::WriteFile(dest / "tree/keep.syn", "side files stay");
  stdfs::create_symlink("gone.txt", dest / "tree/farlink");

  Status st = Transfer(*b_, AbsPath(*b_, src), AbsPath(*a_, dest), "rsync");
  ASSERT_TRUE(st.ok()) << st.error().message();
  lab::Tree want = sent.arrives;
  want["keep.syn"] = "side files stay";
  want["farlink"] = "-> gone.txt";
  EXPECT_EQ(lab::FolderTree(dest), lab::CopiedInto(want));
}

}  // namespace
}  // namespace larimo::app
