// Two sync services in one process: A runs sessions, B serves their far sides. A's device
// streams reach B's HandleStream over in-memory pipes, carrying the link user the
// transport would have admitted.
#include "bisync/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/mocks.h"
#include "base/net/pipe.h"
#include "base/task.h"
#include "lib/json/writer.h"
#include "message/user_records.h"
#include "msgrouter/router.h"
#include "ostrel/pkg/filesystem/paths.h"
#include "ostrel/pkg/session/controller.h"
#include "ostrel/pkg/session/endpoint/remote/remote.h"
#include "testing/file_tree.h"
#include "transport/udp_path.h"

using larimo::testutil::FileTree;
using larimo::testutil::ReadFile;
using larimo::testutil::WriteFile;

namespace larimo::bisync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::_;
using ::testing::Return;

// The only user that SetUp registers on both mock devices; GetDeviceUser answers "no such user"
// for kOther, which plays the stranger in the refusal cases.
const std::string kUser = "user-u";
const std::string kOther = "user-v";

// Gives the record in the form that HandleStream expects under the message's "bisynchost" extra;
// pipeApp and the refusal test both announce streams through it.
std::string HostJSON(const message::BisyncHostEncoder& host) {
  std::string out;
  json::Writer w(&out);
  host.WriteJSON(w);
  return out;
}

// One device: its id, the roots its users have, and the service.
struct Device {
  std::string id;
  std::string root;  // the users' root "share" (kUser) on this device
  std::shared_ptr<api::MockDeviceService> devices = std::make_shared<api::MockDeviceService>();
  std::shared_ptr<api::MockFileExplorer> explorer = std::make_shared<api::MockFileExplorer>();
  std::shared_ptr<BisyncService> service;
};

// Opens A's streams to B: the stream is announced as the application would and served by
// B's service in a task of its own, under B's link user.
class pipeApp final : public api::BisyncApp {
 public:
  // `far` is called at every OpenStream instead of once here, because the one pipeApp given to
  // ServiceInit outlives each test's devices and must find the current one.
  pipeApp(std::string id, std::function<Device*()> far)
      : id_(std::move(id)), far_(std::move(far)) {}
  std::string DeviceId() override { return id_; }
  message::DeviceType GetDeviceType() override { return message::DeviceTypeUser; }
  Result<net::ConnPtr> OpenStream(const ContextPtr&,
                                  const message::BisyncHostEncoder& host) override {
    // With no far device, or one whose id differs from the record's ToDevice, the caller gets an
    // error and no pipe is made. B's own pipeApp always ends here, so B can only serve.
    Device* far = far_();
    if (!far || far->id != host.ToDevice) return NewError("device offline");
    auto [near, farEnd] = net::Pipe();
    message::Message msg;
    msg.Path = "/bisync/request";
    msg.Action = "POST";
    // The sender's claim comes from the record itself, while the admitted user travels apart in
    // the context, so a test can make the two disagree.
    msg.FromUser = host.UserToken;
    msg.Extra["bisynchost"] = HostJSON(host);
    auto service = far->service;
    // The task holds copies of everything it uses, including a shared pointer to the service, so
    // it depends neither on this object nor on `far` staying valid. TearDown waits for the task by
    // its name prefix "bisync-test".
    Go("bisync-test-serve", [service, msg, farEnd = farEnd, linkUser = linkUser] {
      msgrouter::Params params;
      (void)service->HandleStream(transport::WithLinkUser(Context::Background(), linkUser), msg,
                                  farEnd, params);
      (void)farEnd->Close();
    });
    return near;
  }
  // Belongs to the object shared by the whole suite, so SetUp puts it back to kUser before each
  // test.
  std::string linkUser = kUser;

 private:
  std::string id_;
  std::function<Device*()> far_;
};

// The data folder and A's application object are static because ServiceInit takes effect once per
// process. Devices, their folders and both services are made anew for each test, and the static
// far_ links the lasting application object to the current B.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/bisync-svc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    // The id must equal the a_.id set in SetUp: comparing a request's target with DeviceId() is
    // how a beta on this same device is told from a far one.
    app_ = std::make_shared<pipeApp>("devA", [] { return far_; });
    ServiceInit(data_, app_);
  }
  static void TearDownTestSuite() { stdfs::remove_all(data_); }

  void SetUp() override {
    char tmpl[] = "/tmp/bisync-dev-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Shutdown stops sessions without terminating them, so what an earlier test saved would be
    // loaded by the services made below.
    stdfs::remove_all(data_ + "/.sync2way");
    // Short waits let reconnects and rescans happen many times within the 20 s that Until allows.
    ostrel::session::ControllerTimes().reconnectWait = 100ms;
    ostrel::session::ControllerTimes().rescanWait = 100ms;
    a_.id = "devA";
    a_.root = dir_ + "/a";
    b_.id = "devB";
    b_.root = dir_ + "/b";
    stdfs::create_directories(a_.root);
    stdfs::create_directories(b_.root);
    // Both devices get the same mocks and differ only in where "share" lies. ON_CALL supplies the
    // answers; EXPECT_CALL with AnyNumber merely permits the calls, without which gMock would warn
    // about each as uninteresting.
    for (Device* d : {&a_, &b_}) {
      auto roots = std::make_shared<api::RootTable>();
      message::DeviceRoot share;
      share.Name = "share";
      share.AbsPath = d->root;
      (*roots)["share"] = share;
      ON_CALL(*d->explorer, RootPaths()).WillByDefault(Return(roots));
      EXPECT_CALL(*d->explorer, RootPaths()).Times(::testing::AnyNumber());
      ON_CALL(*d->devices, GetExplorer(_))
          .WillByDefault(Return(Result<std::shared_ptr<api::FileExplorer>>(d->explorer)));
      EXPECT_CALL(*d->devices, GetExplorer(_)).Times(::testing::AnyNumber());
      // The catch-all must come before the answer for kUser: gMock tries the newest matching
      // ON_CALL first, so in the opposite order kUser would be unknown too.
      ON_CALL(*d->devices, GetDeviceUser(_))
          .WillByDefault(Return(Result<message::DeviceUser>(NewError("no such user"))));
      message::DeviceUser user;
      user.UserToken = kUser;
      ON_CALL(*d->devices, GetDeviceUser(kUser))
          .WillByDefault(Return(Result<message::DeviceUser>(user)));
      EXPECT_CALL(*d->devices, GetDeviceUser(_)).Times(::testing::AnyNumber());
    }
    app_->linkUser = kUser;
    // B first: each service loads the sessions saved so far, and B is to run none of A's.
    auto b =
        NewBisyncService(std::make_shared<pipeApp>("devB", [] { return nullptr; }), b_.devices);
    ASSERT_TRUE(b) << b.error().message();
    b_.service = *b;
    auto a = NewBisyncService(app_, a_.devices);
    ASSERT_TRUE(a) << a.error().message();
    a_.service = *a;
    // Set once both services exist; until then a stream opened by A fails with "device offline".
    far_ = &b_;
  }

  // The order matters. Session loops stop first, so that none asks for a new stream while far_ is
  // cleared, and far_ must not keep pointing into a destroyed fixture. The folders go last, after
  // the tasks that use them have ended. The null checks cover a SetUp that failed halfway.
  void TearDown() override {
    if (a_.service) a_.service->Shutdown();
    if (b_.service) b_.service->Shutdown();
    far_ = nullptr;
    EXPECT_TRUE(WaitTasksGone("ostrel-", 10s));
    EXPECT_TRUE(WaitTasksGone("bisync-test", 10s));
    stdfs::remove_all(dir_);
  }

  // A valid request from kUser to B. The service appends the last part of the local folder to the
  // target path: a/photos with "/backup" becomes b/backup/photos, shown as "share/backup/photos".
  // Tests change single fields to reach the other cases.
  api::BisyncService::CreateRequest ToB(const std::string& local, int mode = 2) {
    api::BisyncService::CreateRequest req;
    req.localAbsPath = local;
    req.targetDeviceId = "devB";
    req.targetRoot = "share";
    req.targetPath = "/backup";
    req.userToken = kUser;
    req.syncMode = mode;
    // The caller's view of B's roots, from which A can tell the absolute beta path without asking
    // B.
    auto device = std::make_shared<message::UserDevice>();
    device->DeviceId = "devB";
    message::DeviceRoot share;
    share.Name = "share";
    share.AbsPath = b_.root;
    device->RootPaths["share"] = share;
    req.targetDevice = device;
    return req;
  }

  // Waits for listing changes until `done` holds for A's listing (at most 20 s).
  void Until(const std::function<bool(const api::BisyncService::SessionList&)>& done) {
    // Each listing's stateIndex goes into the next call, so the loop waits for a state later than
    // the one it has already judged.
    uint64_t index = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto listed = a_.service->LocalSessions(kUser, index, {});
      // A fatal assertion in a helper leaves only the helper, so the test body goes on after a
      // failure here or at the FAIL below.
      ASSERT_TRUE(listed) << listed.error().message();
      if (done(*listed)) return;
      index = listed->stateIndex;
    }
    // A fresh listing, so that the failure message shows the status and error the session was left
    // in.
    auto last = a_.service->LocalSessions(kUser, 0, {});
    FAIL() << "condition not reached: "
           << (last && !last->sessions.empty()
                   ? last->sessions[0].Status_ + " " + last->sessions[0].LastError
                   : std::string("no session"));
  }

  // Both conditions are needed: equal trees alone could be seen in the middle of a cycle, and
  // "Watching" alone could be a state from before the latest edits. Looking at sessions[0] is
  // enough because the tests that call this hold one session.
  void Converged(const std::string& alpha, const std::string& beta) {
    Until([&](const auto& l) {
      return !l.sessions.empty() && l.sessions[0].Status_ == "Watching" &&
             FileTree(alpha) == FileTree(beta);
    });
  }

  // Static members are shared by the suite, the plain ones below are new for each test; far_ is
  // static so that the capture-free function given to app_ can read it.
  static inline std::string data_;
  static inline std::shared_ptr<pipeApp> app_;
  static inline Device* far_ = nullptr;
  std::string dir_;
  Device a_, b_;
};

TEST_F(ServiceTest, SessionWithAnotherDeviceConvergesBothWaysAndKeepsConflicts) {
  const std::string alpha = a_.root + "/photos", beta = b_.root + "/backup/photos";
  WriteFile(alpha + "/one.jpg", "1");
  WriteFile(alpha + "/sub/two.jpg", std::string(70'000, 't'));
  // Beta starts with a file alpha lacks, so the first cycle has to merge in both directions
  // instead of copying one way.
  WriteFile(beta + "/from-b.txt", "b");
  auto id = a_.service->CreateSession(Context::Background(), ToB(alpha));
  ASSERT_TRUE(id) << id.error().message();
  Converged(alpha, beta);
  EXPECT_EQ(ReadFile(alpha + "/from-b.txt"), "b");

  // The listing: A's session with its far side; B's served request.
  auto listed = a_.service->LocalSessions(kUser, 0, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->sessions.size(), 1u);
  const models::BisyncSession& s = listed->sessions[0];
  EXPECT_EQ(s.SessionID, *id);
  EXPECT_EQ(s.LocalID, "devA");
  EXPECT_EQ(s.LocalPath, alpha);
  EXPECT_EQ(s.TargetID, "devB");
  EXPECT_EQ(s.TargetPath, "share/backup/photos");
  EXPECT_EQ(s.TargetAbsPath, beta);
  EXPECT_EQ(s.SyncMode, 2);
  EXPECT_TRUE(s.AlphaConnected && s.BetaConnected);
  // The listing identifies the session without handing back its user's key.
  EXPECT_EQ(s.UserToken, "");
  // B runs no session of its own here; its one entry is built from the request it is serving,
  // which is why LocalPath is a path on A.
  auto served = b_.service->LocalSessions(kUser, 0, {});
  ASSERT_TRUE(served);
  ASSERT_EQ(served->sessions.size(), 1u);
  EXPECT_EQ(served->sessions[0].LocalPath, alpha);
  EXPECT_EQ(served->sessions[0].TargetID, "devB");
  EXPECT_EQ(served->sessions[0].TargetPath, "share/backup/photos");
  EXPECT_EQ(b_.service->AllRequests().size(), 1u);
  EXPECT_TRUE(b_.service->LocalSessions(kOther, 0, {})->sessions.empty());

  // Edits on each side travel; an edit on both is a conflict with both contents kept.
  WriteFile(beta + "/sub/two.jpg", std::string(70'000, 't') + "b");
  WriteFile(alpha + "/new.txt", "n");
  // The writes above leave the trees different, so this cannot succeed before both edits have
  // crossed. It also settles them before the conflict is made.
  Converged(alpha, beta);
  WriteFile(alpha + "/one.jpg", "alpha");
  WriteFile(beta + "/one.jpg", "beta");
  // Converged would not do here: a kept conflict leaves one.jpg different on the two sides, so the
  // trees stay unequal. The contents are compared one by one instead.
  Until([&](const auto& l) {
    return !l.sessions.empty() && l.sessions[0].Status_ == "Watching" &&
           ReadFile(alpha + "/one.jpg") == "alpha" && ReadFile(beta + "/one.jpg") == "beta" &&
           ReadFile(beta + "/new.txt") == "n";
  });
  EXPECT_EQ(ReadFile(alpha + "/sub/two.jpg"), std::string(70'000, 't') + "b");

  // Pause, resume, terminate through the service.
  ASSERT_TRUE(a_.service->SessionPause(kUser, *id));
  Until(
      [](const auto& l) { return !l.sessions.empty() && l.sessions[0].Status_ == "Disconnected"; });
  ASSERT_TRUE(a_.service->SessionResume(kUser, *id));
  // Written after the resume, so its arrival on beta shows that the session really works again.
  WriteFile(alpha + "/after.txt", "x");
  Until([&](const auto&) { return ReadFile(beta + "/after.txt") == "x"; });
  ASSERT_TRUE(a_.service->SessionTerminate(kUser, *id));
  // No waiting: the session must be gone from the listing as soon as SessionTerminate returns.
  EXPECT_TRUE(a_.service->LocalSessions(kUser, 0, {})->sessions.empty());
}

TEST_F(ServiceTest, OnlyTheCreatorSeesAndControlsASession) {
  const std::string alpha = a_.root + "/docs";
  stdfs::create_directories(alpha);
  auto id = a_.service->CreateSession(Context::Background(), ToB(alpha, 1));
  ASSERT_TRUE(id) << id.error().message();
  // Asks by identifier, while the listing for the other user below asks for everything and still
  // gets nothing.
  auto mine = a_.service->LocalSessions(kUser, 0, {*id});
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_EQ(mine->sessions.size(), 1u);
  EXPECT_EQ(mine->sessions[0].SyncMode, 1);
  EXPECT_TRUE(a_.service->LocalSessions(kOther, 0, {})->sessions.empty());
  // All four operations must refuse a stranger with the same text. The creator's flush and
  // terminate at the end then succeed, which shows that the refused terminate left the session in
  // place.
  for (auto op : {&BisyncService::SessionPause, &BisyncService::SessionResume,
                  &BisyncService::SessionFlush, &BisyncService::SessionTerminate}) {
    Status st = (a_.service.get()->*op)(kOther, *id);
    EXPECT_EQ(st.error().message(),
              "unable to locate requested sessions: no session of this user matches");
  }
  // Too short to name a session. Only the start of the message is compared, since the rest depends
  // on how the selection was rejected.
  Status shortId = a_.service->SessionPause(kUser, "abc");
  EXPECT_EQ(shortId.error().message().rfind("unable to locate requested sessions: ", 0), 0u);
  EXPECT_TRUE(a_.service->SessionFlush(kUser, *id));
  EXPECT_TRUE(a_.service->SessionTerminate(kUser, *id));
}

TEST_F(ServiceTest, OverlappingFoldersAreRefused) {
  const std::string alpha = a_.root + "/data";
  stdfs::create_directories(alpha);
  ASSERT_TRUE(a_.service->CreateSession(Context::Background(), ToB(alpha)));
  // A folder inside the synced one, its parent, a neighbour whose path begins with the same text
  // ("data2" after "data"), and the folder itself. Each is refused with the path of the existing
  // session, not of the requested one.
  for (const std::string& local :
       {alpha + "/inner", a_.root, a_.root + "/data2", std::string(alpha)}) {
    SCOPED_TRACE(local);
    auto again = a_.service->CreateSession(Context::Background(), ToB(local));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "conflict with local path=" + alpha);
  }
  // A local folder clear of "data", so the overlap test passes and the missing target root is what
  // gets reported.
  auto otherRoot = ToB(a_.root + "/elsewhere");
  otherRoot.targetRoot = "missing";
  EXPECT_EQ(a_.service->CreateSession(Context::Background(), otherRoot).error().message(),
            "root not found");
}

TEST_F(ServiceTest, LocalBetaComesFromTheCallersRoots) {
  const std::string alpha = a_.root + "/music";
  WriteFile(alpha + "/song.mp3", "la");
  stdfs::create_directories(a_.root + "/copy");  // the chosen target folder exists
  api::BisyncService::CreateRequest req = ToB(alpha);
  // Naming A's own device makes beta a second folder of this PC, resolved through the explorer's
  // roots.
  req.targetDeviceId = "devA";
  // The device list would put the far folder outside the user's roots; it is not asked.
  req.targetDevice->RootPaths["share"]->AbsPath = "/etc";
  req.targetRoot = "share";
  req.targetPath = "/copy";
  auto id = a_.service->CreateSession(Context::Background(), req);
  ASSERT_TRUE(id) << id.error().message();
  // Had the planted root been used, beta would be /etc/copy/music instead.
  Converged(alpha, a_.root + "/copy/music");
  auto listed = a_.service->LocalSessions(kUser, 0, {});
  EXPECT_EQ(listed->sessions[0].TargetID, "devA");
  EXPECT_EQ(listed->sessions[0].TargetAbsPath, a_.root + "/copy/music");

  req.targetRoot = "nope";
  // Moves away from the session on "music", which would otherwise be reported as a conflict before
  // the root is looked up.
  req.localAbsPath = a_.root + "/other";
  EXPECT_EQ(a_.service->CreateSession(Context::Background(), req).error().message(),
            "root not found");
}

// Streams B refuses before serving anything.
TEST_F(ServiceTest, ServedStreamsAreHeldToTheLinkUserAndTheirRoot) {
  stdfs::create_directories(dir_ + "/outside");
  stdfs::create_symlink(dir_ + "/outside", b_.root + "/link");
  // A record that passes every check; each case below spoils one thing, so its error can have only
  // that cause.
  message::BisyncHostEncoder good;
  good.UserToken = kUser;
  good.FromDevice = "devA";
  good.FromAbsPath = "/x";
  good.ToDevice = "devB";
  good.ToRoot = "share";
  good.ToLeft = "/backup/x";
  // `change` edits the message and the record before the record is serialised. An empty linkUser
  // leaves the context without one, and an empty error accepts any refusal text.
  struct Case {
    const char* name;
    std::function<void(message::Message&, message::BisyncHostEncoder&)> change;
    std::string linkUser;
    const char* error;
  };
  // For "climbing out", B's root lies three levels deep (/tmp, the test folder, b), so four ".."
  // reach "/" and the path becomes /etc. For "through a link", the path share/link/x looks inside
  // by its text and leaves the root only once the link is resolved.
  const Case cases[] = {
      {"no record", [](auto& m, auto&) { m.Extra.clear(); }, kUser,
       "bisync request without its record"},
      {"record not JSON", [](auto& m, auto&) { m.Extra["bisynchost"] = "{"; }, kUser, ""},
      {"no link user", [](auto&, auto&) {}, "", "bisync request without a link user"},
      {"another link user", [](auto&, auto&) {}, kOther, "bisync request for another user"},
      {"token of another user", [](auto&, auto& h) { h.UserToken = kOther; }, kUser,
       "bisync request for another user"},
      {"unknown root", [](auto&, auto& h) { h.ToRoot = "private"; }, kUser, "root not found"},
      {"climbing out", [](auto&, auto& h) { h.ToLeft = "/../../../../etc"; }, kUser,
       "bisync folder outside the user's root"},
      {"through a link", [](auto&, auto& h) { h.ToLeft = "/link/x"; }, kUser,
       "bisync folder outside the user's root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    message::BisyncHostEncoder host = good;
    message::Message msg;
    msg.FromUser = kUser;
    c.change(msg, host);
    // These two cases set or clear the extra themselves, and writing the record here would undo
    // that.
    if (std::string_view(c.name) != "no record" && std::string_view(c.name) != "record not JSON") {
      msg.Extra["bisynchost"] = HostJSON(host);
    }
    auto [near, far] = net::Pipe();
    ContextPtr ctx = Context::Background();
    if (!c.linkUser.empty()) ctx = transport::WithLinkUser(ctx, c.linkUser);
    msgrouter::Params params;
    // Called directly instead of in a task: nothing is written to `near`, so the refusal has to
    // come from the message and the context alone.
    Status st = b_.service->HandleStream(ctx, msg, far, params);
    ASSERT_FALSE(st);
    if (*c.error) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    // A refused stream must not leave an entry among the served requests.
    EXPECT_TRUE(b_.service->AllRequests().empty());
  }
  // A link user's stream may not open the alpha side, nor a folder beside the named one.
  for (bool alpha : {true, false}) {
    // The announcement is valid in both rounds, so HandleStream goes on to serve, and the refusal
    // comes when the client asks for its endpoint. The first round names the right folder but as
    // alpha; the second asks as beta for a folder outside the named one.
    auto [near, far] = net::Pipe();
    message::Message msg;
    msg.FromUser = kUser;
    msg.Extra["bisynchost"] = HostJSON(good);
    // Client and server talk to each other over the pipe, so serving needs a task of its own while
    // this one opens the endpoint.
    Go("bisync-test-serve", [svc = b_.service, msg, far = far] {
      msgrouter::Params params;
      (void)svc->HandleStream(transport::WithLinkUser(Context::Background(), kUser), msg, far,
                              params);
    });
    ostrel::session::Configuration config;
    config.set_watchmode(::session::WatchModeNoWatch);
    auto client = ostrel::session::remote::NewEndpointClient(
        near, alpha ? b_.root + "/backup/x" : dir_ + "/outside", "s1", ::session::Version1, config,
        alpha);
    ASSERT_FALSE(client);
    // The "remote error" prefix shows that B sent the refusal; the reason behind it differs
    // between the rounds.
    EXPECT_EQ(client.error().message().rfind("remote error: endpoint configuration rejected", 0),
              0u)
        << client.error().message();
  }
}

}  // namespace
}  // namespace larimo::bisync
