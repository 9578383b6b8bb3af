// GoogleMock fakes of the api interfaces, for tests of the services that call them. Their
// constructors and destructors live in mocks.cpp, so the mocks' virtual tables and methods
// are compiled once rather than in every test that includes this header.
#pragma once

#include <gmock/gmock.h>

#include "api/files.h"
#include "api/services.h"
#include "message/user_records.h"

namespace larimo::api {

// The methods share no state: adding a star or making a folder through the mock changes nothing
// that a later listing returns. Each answer comes from the ON_CALL or EXPECT_CALL that matches the
// call, and expectations must be set before the code under test makes its first call.
class MockFileExplorer : public FileExplorer {
 public:
  MockFileExplorer();
  // With override the compiler insists that the base destructor is virtual. Deletion through a
  // FileExplorer pointer therefore reaches this destructor, which verifies the expectations.
  ~MockFileExplorer() override;
  // Without an action this returns a null shared_ptr, so a test whose code uses the database must
  // supply one, for example a MockActionDB.
  MOCK_METHOD(std::shared_ptr<ActionDB>, GetActionDB, (), (override));
  MOCK_METHOD(Status, AddRecent, (const ContextPtr&, std::string_view, std::string_view),
              (override));
  MOCK_METHOD(Status, AddStar, (const ContextPtr&, std::string_view), (override));
  MOCK_METHOD(Status, ChangeModTime, (const ContextPtr&, std::string_view, WallTime), (override));
  MOCK_METHOD(Result<bool>, CheckModTime, (const ContextPtr&, std::string_view, WallTime),
              (override));
  MOCK_METHOD(Status, Chmod, (const ContextPtr&, const std::vector<std::string>&, uint32_t, bool),
              (override));
  MOCK_METHOD(Status, Compress,
              (const ContextPtr&, const std::vector<std::string>&, std::string_view,
               std::string_view),
              (override));
  // No job is started and no file is touched. Move below has the same signature, so the method
  // name alone tells the two apart in an expectation.
  MOCK_METHOD(Result<std::vector<models::FileJobKey>>, Copy,
              (const ContextPtr&, const std::vector<std::string>&, std::string_view,
               std::string_view, bool),
              (override));
  MOCK_METHOD(Status, Decompress, (const ContextPtr&, std::string_view, std::string_view),
              (override));
  MOCK_METHOD(Status, Delete, (const ContextPtr&, const std::vector<std::string>&), (override));
  MOCK_METHOD(Result<CacheImage>, GetCacheImage, (std::string_view, int, int), (override));
  MOCK_METHOD(Result<std::string>, Hash, (const ContextPtr&, std::string_view, std::string_view),
              (override));
  MOCK_METHOD(Result<std::vector<models::FileBasicEntry>>, ListDir,
              (const ContextPtr&, std::string_view, std::string_view, std::string_view),
              (override));
  MOCK_METHOD(Status, Mkdir, (const ContextPtr&, std::string_view, uint32_t), (override));
  MOCK_METHOD(Result<std::vector<models::FileJobKey>>, Move,
              (const ContextPtr&, const std::vector<std::string>&, std::string_view,
               std::string_view, bool),
              (override));
  MOCK_METHOD(Result<HttpFilePtr>, Open, (std::string_view), (override));
  MOCK_METHOD(Result<ReadCloserPtr>, OpenFile,
              (const ContextPtr&, std::string_view, int64_t, int64_t), (override));
  // With no return value, the call can be observed only through an expectation. Without one,
  // GoogleMock prints a warning, which NiceMock silences and StrictMock turns into a failure.
  MOCK_METHOD(void, RecentClick, (const ContextPtr&, std::string_view, std::string_view),
              (override));
  MOCK_METHOD(RootTablePtr, RootPaths, (), (override));
  MOCK_METHOD(Result<TimelinePage>, Timeline,
              (std::string_view, std::string_view, std::string_view, int), (override));
  // The mock leaves the Reader unread. A test that cares about the uploaded bytes needs an action
  // that reads them from the fifth argument (index 4) during the call.
  MOCK_METHOD(Status, UploadFile,
              (const ContextPtr&, std::string_view, std::string_view, bool, Reader&), (override));
};

class MockActionDB : public ActionDB {
 public:
  MockActionDB();
  ~MockActionDB() override;
  // Takes the time as its last argument, where the explorer's AddRecent takes a context first. If
  // the caller reads the clock, match that argument with a wildcard and the four strings by value.
  MOCK_METHOD(Status, AddRecent,
              (std::string_view, std::string_view, std::string_view, std::string_view, WallTime),
              (override));
  MOCK_METHOD(Status, AddStar, (std::string_view, std::string_view, std::string_view, WallTime),
              (override));
  MOCK_METHOD(Status, DeleteByGroupId, (uint64_t), (override));
  MOCK_METHOD(Status, DeleteStar, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<models::RecentActionListResponse>, FetchActions, (uint64_t, int), (override));
  MOCK_METHOD(Result<models::RecentActionGroupListResponse>, FetchRecentActionGroups, (),
              (override));
  MOCK_METHOD(Result<models::StarActionListResponse>, FetchStars, (std::string_view, int),
              (override));
};

class MockSearchRoot : public SearchRoot {
 public:
  MockSearchRoot();
  ~MockSearchRoot() override;
  MOCK_METHOD(Status, Close, (), (override));
  MOCK_METHOD(void, IndexAll, (), (override));
  // TimelinePage is nested in FileExplorer, hence the prefix here, while
  // MockFileExplorer::Timeline finds it unqualified through its base class. One page value can
  // serve as the answer of both mocks.
  MOCK_METHOD(Result<FileExplorer::TimelinePage>, SearchFileType,
              (std::string_view, std::string_view, int), (override));
};

// Holds no entries: a Get after a Set finds only what the test told Get to return.
class MockCache : public Cache {
 public:
  MockCache();
  ~MockCache() override;
  MOCK_METHOD(Result<int64_t>, CacheSize, (), (override));
  // Answers false unless told otherwise, as Refresh does, because that is GoogleMock's default for
  // bool.
  MOCK_METHOD(bool, Clear, (), (override));
  MOCK_METHOD(void, Delete, (std::string_view), (override));
  MOCK_METHOD(Result<HttpFilePtr>, Get, (std::string_view), (override));
  MOCK_METHOD(bool, Refresh, (), (override));
  MOCK_METHOD(Result<WritableFilePtr>, Set, (std::string_view), (override));
};

class MockHttpCache : public HttpCache {
 public:
  MockHttpCache();
  ~MockHttpCache() override;
  // Neither calls the opener nor writes a response by itself. An action that imitates a cache miss
  // has to use the opener (index 2) and fill the ResponseWriter (index 3) itself.
  MOCK_METHOD(Status, Do,
              (int, std::string_view, const RequestOpener&, http::ResponseWriter&, http::Request&),
              (override));
};

class MockImageCache : public ImageCache {
 public:
  MockImageCache();
  ~MockImageCache() override;
  MOCK_METHOD(Result<HttpFilePtr>, GetImage, (std::string_view, std::string_view, int, int),
              (override));
};

// Services reach each other through App, so a test usually hands them this mock and lets its
// getters return further mocks. Getters that return a plain shared_ptr give null until an action
// is set.
class MockApp : public App {
 public:
  MockApp();
  ~MockApp() override;
  MOCK_METHOD(std::string, ApiAddr, (), (override));
  MOCK_METHOD(message::ProductChannel, Channel, (), (override));
  // The interface's rule that a second call returns ErrDie is not built in. A test that depends on
  // it must script two answers, first success and then ErrDie. Close also leaves DieChannel and
  // IsClosed as they were.
  MOCK_METHOD(Status, Close, (), (override));
  MOCK_METHOD(std::string, DeviceId, (), (override));
  MOCK_METHOD(message::DeviceType, GetDeviceType, (), (override));
  // Returns a reference, for which GoogleMock has no default value, so a call without an action
  // fails at run time. Use ReturnRef with a Signal that outlives every user of the mock.
  MOCK_METHOD(const Signal&, DieChannel, (), (override));
  // A Return action stores its own copy of the shared_ptr. If that service in turn owns this mock
  // through a shared_ptr, the two keep each other alive and the mock's expectations are not
  // verified at the end of the test.
  MOCK_METHOD(std::shared_ptr<DeviceService>, GetDeviceService, (), (override));
  MOCK_METHOD(std::shared_ptr<http::CurlClient>, GetHttpClient, (), (override));
  MOCK_METHOD(std::shared_ptr<http::Router>, GetHttpRouter, (), (override));
  // Returning a Status alone leaves the caller's NetInfo unchanged; the action must also write
  // through the pointer, for example with SetArgPointee<0>.
  MOCK_METHOD(Status, GetLocalNetInfo, (message::NetInfo*), (override));
  MOCK_METHOD(std::shared_ptr<msgrouter::MsgRouter>, GetMsgRouter, (), (override));
  MOCK_METHOD(std::shared_ptr<msgrouter::MuxRouter>, GetPeerRouter, (), (override));
  MOCK_METHOD(std::string, GetRootDir, (), (override));
  // Answers at once, whatever the number of seconds. A test can split the cases by argument: 0
  // returns the "not ready" error and a positive number returns a MockServerPeer.
  MOCK_METHOD(Result<std::shared_ptr<ServerPeer>>, GetServerPeer, (int), (override));
  MOCK_METHOD(std::shared_ptr<msgrouter::MuxRouter>, GetSystemRouter, (), (override));
  MOCK_METHOD(std::shared_ptr<Transport>, GetTransport, (), (override));
  MOCK_METHOD(Result<UserKey>, GetUserKey, (std::string_view), (override));
  MOCK_METHOD(std::shared_ptr<UserService>, GetUserService, (), (override));
  MOCK_METHOD(std::string, GetVersion, (), (override));
  MOCK_METHOD(bool, IsClosed, (), (override));
  // The subscriber is dropped when the call ends unless an action keeps it. Save argument 3 to
  // invoke it later and play a change of external addresses.
  MOCK_METHOD(void, OnMapping,
              (const std::string&, const std::string&, int, MappingChangeSubscriber), (override));
  MOCK_METHOD(Result<net::ConnPtr>, P2POverTcpServer,
              (std::string_view, std::string_view, message::DeviceType, const message::Message&),
              (override));
  MOCK_METHOD(std::string, PeerAddr, (), (override));
  // Without an action the caller gets a Config built from its member initialisers:
  // value-initialised durations, Verbose false and an empty StunServer.
  MOCK_METHOD(peer::Config, PeerConfig, (), (override));
  MOCK_METHOD(Status, ResetServerPeer, (), (override));
  // The request's wait flag has no effect here, since the action's result comes back directly.
  // Match on the fields of RsyncRequest to tell a "copy" from a "move".
  MOCK_METHOD(Result<std::vector<models::FileJobKey>>, Rsync,
              (const ContextPtr&, const RsyncRequest&), (override));
  // A null config is a valid argument that stands for the multiplexer's defaults, so an action
  // must check argument 2 before it dereferences it.
  MOCK_METHOD(Status, ServeNatConn,
              (const ContextPtr&, net::ConnPtr, std::shared_ptr<const plexon::Config>, bool),
              (override));
  // The reply travels through the third argument (index 2), so an action that plays a successful
  // request has to fill it as well as return the Status.
  MOCK_METHOD(Status, TlsRequest,
              (const message::Message&, const message::MessageBody&, message::MessageBody*),
              (override));
  // The default null is meaningful: the interface uses it for "offline". Tests of the connected
  // case must supply a TunnelApi implementation of their own.
  MOCK_METHOD(std::shared_ptr<TunnelApi>, GetTunnelApi, (), (override));
};

class MockServerPeer : public ServerPeer {
 public:
  MockServerPeer();
  ~MockServerPeer() override;
  // Does not block as a wait for a connection would. If the caller accepts in a loop, the action
  // must eventually block or return an error, or the loop spins.
  MOCK_METHOD(Result<net::ConnPtr>, Accept, (), (override));
  MOCK_METHOD(std::string, Addr, (), (override));
  MOCK_METHOD(Status, Close, (), (override));
  MOCK_METHOD(const Signal&, DieChannel, (), (override));
  MOCK_METHOD(Result<message::DeviceUser>, GetDeviceUser, (std::string_view), (override));
  MOCK_METHOD(std::vector<message::DeviceUser>, GetDeviceUsers, (), (override));
  MOCK_METHOD(uint32_t, ID, (), (override));
  MOCK_METHOD(bool, IsClosed, (), (override));
  MOCK_METHOD(std::string, ServerKey, (), (override));
  // The extra parentheses around the type keep the comma inside std::map from being read by the
  // macro as a separator between two parameters. The users passed here do not show up in
  // GetDeviceUser or GetDeviceUsers.
  MOCK_METHOD(void, UpdateUserDevices, ((const std::map<std::string, message::DeviceUser>&)),
              (override));
};

class MockTransport : public Transport {
 public:
  MockTransport();
  ~MockTransport() override;
  MOCK_METHOD(std::shared_ptr<message::TransportPeerInfo>, AccessDirectly, (std::string_view),
              (override));
  MOCK_METHOD(std::vector<std::shared_ptr<message::TransportClientInfo>>, LinkStatus, (),
              (override));
  MOCK_METHOD(void, NetworkReset, (), (override));
  // The user token comes before the device id and both are string_view, so an expectation with the
  // two swapped still compiles and simply never matches.
  MOCK_METHOD(Result<net::ConnPtr>, OpenStream,
              (const ContextPtr&, std::string_view, std::string_view, message::DeviceType,
               uint32_t),
              (override));
};

class MockAppSuper : public AppSuper {
 public:
  MockAppSuper();
  ~MockAppSuper() override;
  // Writes nothing to the response unless an action does so through the first argument.
  MOCK_METHOD(void, ServeHTTP, (http::ResponseWriter&, http::Request&), (override));
  MOCK_METHOD(bool, ShowLocalDir, (), (override));
  MOCK_METHOD(std::string, UpgradeUrl, (), (override));
};

// DeviceId and GetDeviceType look like those of MockApp but belong to a separate interface. A test
// that uses both mocks must set the answers on each.
class MockBisyncApp : public BisyncApp {
 public:
  MockBisyncApp();
  ~MockBisyncApp() override;
  MOCK_METHOD(std::string, DeviceId, (), (override));
  MOCK_METHOD(message::DeviceType, GetDeviceType, (), (override));
  MOCK_METHOD(Result<net::ConnPtr>, OpenStream,
              (const ContextPtr&, const message::BisyncHostEncoder&), (override));
};

class MockBisyncService : public BisyncService {
 public:
  MockBisyncService();
  ~MockBisyncService() override;
  MOCK_METHOD(std::vector<message::BisyncHostEncoder>, AllRequests, (), (override));
  // The request is passed by reference and is certain to exist only during the call, so copy what
  // is checked later. Its syncMode is 0 unless the caller sets it to 1 (one-way) or 2 (two-way).
  MOCK_METHOD(Result<std::string>, CreateSession, (const ContextPtr&, const CreateRequest&),
              (override));
  MOCK_METHOD(Status, HandleStream,
              (const ContextPtr&, const message::Message&, net::ConnPtr, const msgrouter::Params&),
              (override));
  // Does not filter by user as the interface demands of a real service: the test's SessionList
  // comes back whatever the user key, previous index or ids.
  MOCK_METHOD(Result<SessionList>, LocalSessions,
              (std::string_view, uint64_t, const std::vector<std::string>&), (override));
  // The user key is the first string and the session id the second, here and in the three methods
  // below.
  MOCK_METHOD(Status, SessionFlush, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Status, SessionPause, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Status, SessionResume, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Status, SessionTerminate, (std::string_view, std::string_view), (override));
};

class MockDeviceService : public DeviceService {
 public:
  MockDeviceService();
  ~MockDeviceService() override;
  MOCK_METHOD(Status, AppUserSetup, (const message::DeviceUser&), (override));
  MOCK_METHOD(Status, Close, (), (override));
  MOCK_METHOD(std::string, DeviceId, (), (override));
  MOCK_METHOD(Status, DeviceUserSetup, (const message::DeviceUser&), (override));
  // Returns a bare shared_ptr, so absence shows as null, while GetExplorer and GetFileRouter wrap
  // theirs in a Result and can report an error.
  MOCK_METHOD(std::shared_ptr<Cache>, GetCache, (std::string_view), (override));
  MOCK_METHOD(Result<message::DeviceUser>, GetDeviceUser, (std::string_view), (override));
  MOCK_METHOD(Result<std::shared_ptr<FileExplorer>>, GetExplorer, (std::string_view), (override));
  MOCK_METHOD(Result<std::shared_ptr<http::Router>>, GetFileRouter, (std::string_view), (override));
  MOCK_METHOD(std::shared_ptr<HttpCache>, GetHttpCache, (std::string_view), (override));
  MOCK_METHOD(Status, GetLocalNetInfo, (message::NetInfo*), (override));
  MOCK_METHOD(std::string, GetOwnerUser, (), (override));
  MOCK_METHOD(void, IndexAll, (), (override));
  MOCK_METHOD(Status, NetworkDiscovery, (), (override));
  MOCK_METHOD(Result<net::ConnPtr>, P2POverTcpServer,
              (std::string_view, std::string_view, message::DeviceType, const message::Message&),
              (override));
  MOCK_METHOD(void, RefreshNetInfo, (), (override));
  MOCK_METHOD(void, SetCache, (std::string_view), (override));
  MOCK_METHOD(void, SetExternalIpv4, (std::string_view), (override));
  // Matching on a particular peer stores a shared_ptr in the expectation, which keeps that peer
  // alive, and its own verification pending, until the expectation is gone.
  MOCK_METHOD(Status, UpdateDevice, (std::shared_ptr<ServerPeer>), (override));
  MOCK_METHOD(Result<std::string>, VerifyDeviceToken, (std::string_view), (override));
};

class MockUserService : public UserService {
 public:
  MockUserService();
  ~MockUserService() override;
  MOCK_METHOD(Status, Close, (), (override));
  MOCK_METHOD(Result<net::ConnPtr>, ConnectDeviceOverTcp,
              (std::string_view, std::string_view, const message::Message&), (override));
  MOCK_METHOD(Status, DeviceListReset, (), (override));
  MOCK_METHOD(Result<UserDevicePtr>, GetDevice, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<UserDevicePtr>, GetDeviceByBusinessId, (std::string_view, int64_t),
              (override));
  MOCK_METHOD(Result<std::string>, GetDeviceToken, (std::string_view, std::string_view),
              (override));
  // Returns UserDevice objects by value, so their full definition must be included here; the
  // forward declaration in services.h is not enough.
  MOCK_METHOD(Result<std::vector<message::UserDevice>>, GetDevices, (std::string_view), (override));
  MOCK_METHOD(Result<std::shared_ptr<message::User>>, GetUser, (std::string_view), (override));
  MOCK_METHOD(Result<LoginResultPtr>, PhoneLogin, (std::string_view, std::string_view, bool),
              (override));
  MOCK_METHOD(Result<LoginResultPtr>, RegistAndLogin,
              (std::string_view, std::string_view, std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<UserDevicePtr>, Rename, (std::string_view, int64_t, std::string_view),
              (override));
  MOCK_METHOD(Result<LoginResultPtr>, ResetAndLogin,
              (std::string_view, std::string_view, std::string_view, std::string_view), (override));
  // The uuid comes first and the session id second, unlike the methods here that begin with the
  // session id.
  MOCK_METHOD(Result<LoginResultPtr>, SessionLogin, (std::string_view, std::string_view, bool),
              (override));
  // To play a log-in that is still pending, return a ThirdPartResult with a null result and the
  // pending string set; a completed one carries the result.
  MOCK_METHOD(Result<ThirdPartResult>, ThirdPartLogin, (std::string_view, bool), (override));
  MOCK_METHOD(Result<LoginResultPtr>, ThirdPartRegist,
              (std::string_view, std::string_view, std::string_view, std::string_view,
               std::string_view, bool),
              (override));
  // A rejected id is a successful Result that holds an empty token. Return an error only to play a
  // check that could not be carried out.
  MOCK_METHOD(Result<std::string>, VerifySessionId, (std::string_view), (override));
};

}  // namespace larimo::api
