/*
 * Gives every mock class its default constructor and destructor, written outside the class bodies.
 * A mock's constructor sets up the GoogleMock object behind each mocked method, and its destructor
 * checks the expectations set on them and reports those not met. A class added to the header with
 * these two declared needs both definitions here, or tests that create it fail to link.
 */
#include "api/mocks.h"

namespace larimo::api {

MockFileExplorer::MockFileExplorer() = default;
MockFileExplorer::~MockFileExplorer() = default;
MockActionDB::MockActionDB() = default;
MockActionDB::~MockActionDB() = default;
MockSearchRoot::MockSearchRoot() = default;
MockSearchRoot::~MockSearchRoot() = default;
MockCache::MockCache() = default;
MockCache::~MockCache() = default;
MockHttpCache::MockHttpCache() = default;
MockHttpCache::~MockHttpCache() = default;
MockImageCache::MockImageCache() = default;
MockImageCache::~MockImageCache() = default;
MockApp::MockApp() = default;
MockApp::~MockApp() = default;
MockServerPeer::MockServerPeer() = default;
MockServerPeer::~MockServerPeer() = default;
MockTransport::MockTransport() = default;
MockTransport::~MockTransport() = default;
MockAppSuper::MockAppSuper() = default;
MockAppSuper::~MockAppSuper() = default;
MockBisyncApp::MockBisyncApp() = default;
MockBisyncApp::~MockBisyncApp() = default;
MockBisyncService::MockBisyncService() = default;
MockBisyncService::~MockBisyncService() = default;
MockDeviceService::MockDeviceService() = default;
MockDeviceService::~MockDeviceService() = default;
MockUserService::MockUserService() = default;
MockUserService::~MockUserService() = default;

}  // namespace larimo::api
