/*
 * Runs an application object in a throwaway folder and lets a test talk to it over plain HTTP.
 * Start makes the folder, builds the object around a TestHost and records where it listens; Do
 * dials that address, so Start has to succeed first. The destructor undoes this in reverse order.
 */
#include "testing/apphost/app_host.h"

#include <stdlib.h>

#include <filesystem>

#include "base/io.h"
#include "base/net/tcp.h"
#include "lib/http/client.h"
#include "testing/temp_dir.h"

namespace larimo::apphost {

void TestHost::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/") {
    (void)w.Write(std::string_view("redirect page"));
    return;
  }
  http::NotFound(w, r);
}

AppHost::~AppHost() {
  // Closing comes before the folder goes, since the object's data and cache live there; a null
  // `app` means Start failed or never ran.
  if (app) (void)app->Close();
  app.reset();
  std::error_code ec;
  if (!root.empty()) std::filesystem::remove_all(root, ec);
}

Status AppHost::Start(const std::string& deviceId, const std::string& serverAddr,
                      app::AppOptions opts) {
  char tmpl[] = "/tmp/apphostXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return ErrnoError(errno, "mkdtemp");
  root = std::filesystem::canonical(tmpl).string();
  testutil::RemoveFirstAppFolderAtExit(root);
  host = std::make_shared<TestHost>();
  auto a = app::NewAppBase(nullptr, host, root + "/data", "127.0.0.1:0", serverAddr, deviceId, "",
                           message::DeviceTypeUser, message::ProductChannel{}, std::move(opts));
  if (!a.ok()) return a.error();
  app = *a;
  // The object was given port 0, so the real port is known only now.
  addr = app->ListenAddr();
  app->GetDeviceService()->SetCache(root + "/cache");
  return Ok();
}

Reply AppHost::Do(const std::string& method, const std::string& target, const std::string& body,
                  const std::map<std::string, std::string>& headers) const {
  auto c = net::DialTCP(addr, std::chrono::seconds(5));
  if (!c.ok()) return {0, {}, c.error().message()};
  auto req = http::NewRequest(method, "http://" + addr + target, http::NewStringBody(body));
  if (!req.ok()) return {0, {}, req.error().message()};
  req->contentLength = static_cast<int64_t>(body.size());
  for (const auto& [k, v] : headers) req->header.Set(k, v);
  auto resp = http::RoundTrip(*c, *req);
  if (!resp.ok()) return {0, {}, resp.error().message()};
  auto data = ReadAll(*resp->body, 1 << 20);
  (void)resp->body->Close();
  // Earlier failures give status 0 and the error text, but a failed body read keeps status and
  // headers and leaves the body empty.
  return {resp->status, resp->header, data.ok() ? *data : ""};
}

}  // namespace larimo::apphost
