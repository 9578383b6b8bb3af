/*
 * Serves the local web requests of the tray program, builds its menu and runs the monitor loop.
 * ServeHTTP answers the icon and the redirect itself and hands "/web/" paths to forwardHandler,
 * which fetches them through the HTTP cache. setupNotifyWin creates the tray and so has to come
 * before runWin, which blocks in the tray's loop. Meanwhile appMonitor turns bus events into calls
 * of the LarimoApp handlers, among them the one that saves the session. When the application
 * object closes, the monitor quits the tray loop, which lets runWin return.
 */
#include "cmd/larimowin/larimowin.h"

#include <unistd.h>

#include "base/random.h"
#include "base/select.h"
#include "base/task.h"
#include "cmd/larimowin/resources.h"
#include "httpcache/http_cache.h"
#include "lib/events/events.h"
#include "lib/http/content.h"
#include "lib/openurl/openurl.h"
#include "platform/autostart.h"
#include "platform/secret.h"
#include "platform/settings/settings.h"

namespace larimo::larimowin {
namespace {

const logger::Logger& MainLog() {
  static const logger::Logger l = logger::Facility("main", "device logging");
  return l;
}

constexpr Duration kMonitorTick = std::chrono::seconds(10);
constexpr int kMonitorMask =
    events::DeviceDiscovered | events::DeviceConnected | events::StateChanged;

// A path under "/web/" names a file of the web application, never a folder above it.
bool SafeWebPath(std::string_view p) {
  if (p.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  // The bound is inclusive so that the last segment is looked at even when it is empty: "/web/"
  // has size 5 and yields "", "web" and "" at 0, 1 and 5, then start becomes 6 and the loop ends.
  // Segments are compared whole, so "a..b" passes while "/web/.." is refused.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

void LarimoApp::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.path;
  if (p == "/favicon.ico") {
    w.Headers().Set("Content-Type", "image/png");
    http::BytesFile icon(Resources().at("resource/rc.ico"));
    http::ServeContent(w, r, "", WallTime{}, icon);
    return;
  }
  // "/web" without the slash is redirected here; with the slash it is a path of the web
  // application. The random `_r` changes the URL from one redirect to the next, so a browser is
  // unlikely to reuse its own copy of the start page.
  if (p == "/web" || p == "/" || p == "/index.html") {
    w.WriteHeader(200);
    // A browser that went away has nothing more to be told.
    w.Write("<html><body><script>window.location.href=\"/web/index.html?_r=" +
            std::to_string(RandIntn(10000000)) + "\"</script></body></html>")
        .IgnoreError();
    return;
  }
  if (p.size() > 4 && p.rfind("/web/", 0) == 0) {
    forwardHandler(w, r);
    return;
  }
  // The gateway hands over only the paths above; everything else is the API's.
  http::NotFound(w, r);
}

void LarimoApp::forwardHandler(http::ResponseWriter& w, http::Request& r) {
  if (!SafeWebPath(r.path)) {
    http::NotFound(w, r);
    return;
  }
  // The escaped form is kept where there is one, so a name such as "a%20b.js" reaches the service
  // as the browser sent it. substr(4) drops "/web" and keeps the slash: "/web/a.js" becomes
  // webBase + "/a.js".
  std::string raw = r.rawPath.rfind("/web/", 0) == 0 ? r.rawPath : http::PathEscape(r.path);
  auto base = http::NewRequest(r.method, webBase + raw.substr(4));
  // A null app leaves client null too, so the return below also keeps the later uses of app from a
  // null pointer.
  auto client = app ? app->GetHttpClient() : nullptr;
  if (!base.ok() || !client) {
    http::WriteError(w, "offline", 503);
    return;
  }
  http::Request out = r;  // shares the body and the context
  out.scheme = base->scheme;
  out.host = base->host;
  out.path = base->path;
  out.rawPath = base->rawPath;
  // The browser's credentials for this PC do not go to the service.
  out.header.Del("Cookie");
  out.header.Del("Authorization");
  api::RequestOpener opener = [client](const http::Request& q) { return client->Do(q); };
  // With no PC-wide cache the request still goes through an httpcache object, but one without a
  // store and with kCacheNone, so both cases share the one Do call below.
  auto cache = app->GetDeviceService()->GetHttpCache("");
  int policy = api::kCacheHeadEtag;
  if (!cache) {
    cache = httpcache::NewHttpCache(nullptr);
    policy = api::kCacheNone;
  }
  // Cache keys are relative to the cache's folder.
  std::string_view key = out.path;
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  // The key is the path alone, so requests that differ only in `_r` share one entry. That is what
  // lets a page load again under a new number while the service is unreachable.
  if (auto st = cache->Do(policy, key, opener, w, out); !st) {
    http::WriteError(w, st.error().message(), 503);
  }
}

void LarimoApp::OnTokenError() { MainLog().Warnln("token error"); }
void LarimoApp::OnDeviceChanged(const std::string& deviceId, bool) {
  MainLog().Debugln("device changed, deviceId=", deviceId);
}
void LarimoApp::OnUserMessage(const std::string& msgType) {
  MainLog().Debugln("got new user message, msgType=", msgType);
}

void LarimoApp::SaveSession(const std::string& sessionId) {
  // Works on a copy: cfg stays as it was at start, and the protected form goes into the file only.
  ClientConfig c = cfg;
  // Protection comes before any writing, so when it fails an existing config.toml stays untouched.
  // Reading the session back takes the same dataDir.
  auto prot = platform::Protect(dataDir, sessionId);
  if (!prot.ok()) {  // never written in the clear
    MainLog().Warnln("save session failed, err=", prot.error());
    return;
  }
  c.SessionId = *prot;
  if (auto st = WriteFileAtomic(exeDir + "/" + kConfigFile, EncodeConfig(c)); !st) {
    MainLog().Warnln("save session failed, err=", st.error());
  }
}

std::string LarimoApp::UpgradeUrl() {
  return platform::GetSettings().updateHost + "/binary/QuarnexLatest/larimowin";
}

Status LarimoApp::Close() {
  // The tray reference is dropped whether or not the application closed without error; the status
  // returned is the application's, or success when there is none.
  Status st = app ? app->Close() : Status();
  tray.reset();
  return st;
}

Status LarimoApp::setupNotifyWin() {
  tray = platform::NewTray();
  LARIMO_RETURN_IF_ERROR(tray->SetTooltip("Larimo云运行中"));
  // The menu callbacks capture copies and not `this`, so they do not depend on the lifetime of the
  // LarimoApp.
  std::string url = localUrl;
  tray->SetOnLeftClick([url] { OpenPage(url); });
  tray->AddEntry(
      {"管理界面", false, [url] { Go("main.openurl", [url] { OpenPage(url); }); }, nullptr});
  auto autostart = std::make_shared<platform::AutoStart>("LarimoCloud", exePath);
  tray->AddEntry({"开机启动", true,
                  [autostart] {
                    if (autostart->Exists()) {
                      if (auto st = autostart->Disable(); !st) {
                        logger::Default().Infoln("disable autorun error=", st.error());
                      }
                    } else if (auto st = autostart->Enable(); !st) {
                      logger::Default().Infoln("enable autorun error=", st.error());
                    }
                  },
                  [autostart] { return autostart->Exists(); }});
  auto a = app;
  // A download must never hold up the user-interface thread.
  int update = tray->AddEntry(
      {"检查更新", false, [a] { Go("main.upgrade", [a] { (void)a->TryUpgrade(); }); }, nullptr});
  Go("main.checkVersion", [a, update, weak = std::weak_ptr<platform::Tray>(tray)] {
    auto v = a->CheckVersion();
    if (!v.ok() || v->version.empty()) return;
    // The tray may go away while the version check runs, so the task holds it weakly. It is locked
    // once to post and once more when the posted function runs, as it can vanish in between too.
    if (auto t = weak.lock()) {
      t->Post([weak, update, text = "更新到v" + v->version] {
        if (auto t = weak.lock()) t->SetEntryText(update, text);
      });
    }
  });
  // A second click finds the application closed already.
  int quit = tray->AddEntry({"退出", false, [a] { a->Close().IgnoreError(); }, nullptr});
  tray->SetQuitEntry(quit);
  return Ok();
}

Status LarimoApp::runWin() {
  LARIMO_RETURN_IF_ERROR(tray->ShowBalloon("Larimo运行中", "右键可显示更多菜单"));
  // Blocks until something calls Quit on the tray, as appMonitor does at its end.
  tray->Run();
  return Ok();
}

void OpenPage(const std::string& url) {
  if (auto st = openurl::OpenURL(url); !st)
    MainLog().Warnln("open ", url, " failed, err=", st.error());
}

void appMonitor(LarimoApp& la) {
  auto a = la.app;
  auto sub = events::Default().Subscribe(kMonitorMask);
  auto creator = a->PeerCreator();
  MonoTime nextTick = std::chrono::steady_clock::now() + kMonitorTick;
  for (;;) {
    // The signals are fetched anew in each round, and either may be absent, in which case that
    // branch is left out of the select.
    auto [initSig, deathSig] = creator->GetSigs();
    bool die = false;
    Select sel;
    if (initSig) {
      sel.On(*initSig, [&] {
        // Cleared before Try, so that a signal raised while Try runs is still there for the next
        // round.
        creator->ClearSig(true);
        if (creator->Try().second) {
          if (auto st = a->GetDeviceService()->NetworkDiscovery(); !st) {
            MainLog().Debugln("network discovery failed, err=", st.error());
          }
          if (auto t = a->GetTransport()) t->NetworkReset();
        }
      });
    }
    if (deathSig) sel.On(*deathSig, [&] { creator->ClearSig(false); });
    sel.On(a->DieChannel(), [&] { die = true; });
    sel.Recv<events::Event>(sub->C(), [&](std::optional<events::Event> e) {
      if (!e || !e->Data) return;
      auto& data = *e->Data;
      // A key that is missing or has a null value reads as an empty string, so the handlers need
      // no check of their own.
      auto get = [&](const char* k) {
        auto it = data.find(k);
        return it != data.end() && it->second ? *it->second : std::string();
      };
      if (e->Type == events::DeviceDiscovered) {
        if (auto us = a->GetUserService()) {
          if (auto st = us->DeviceListReset(); !st) {
            MainLog().Debugln("device list reset failed, err=", st.error());
          }
        }
        la.OnDeviceChanged(get("item"), true);
      } else if (e->Type == events::StateChanged) {
        std::string item = get("item");
        if (item == "userlogin")
          la.SaveSession(get("sessionId"));
        else if (item == "userlogout")
          ::unlink((la.exeDir + "/" + kConfigFile).c_str());
        else if (item == "tokenerror")
          la.OnTokenError();
        else if (item == "usermessage")
          la.OnUserMessage(get("messageType"));
      }
    });
    // nextTick lives outside the loop, so a stream of events does not push the tick back. If the
    // tick due at 10 s is still in TryUpgrade until 34 s, the next one steps over 20 and 30 to 40
    // s.
    sel.Until(nextTick, [&] {
      (void)a->TryUpgrade();
      // Ticks keep their schedule whatever the passes in between cost; ticks missed while
      // a pass ran are dropped, not made up.
      auto now = std::chrono::steady_clock::now();
      while (nextTick <= now) nextTick += kMonitorTick;
      auto us = a->GetUserService();
      if (us && us->GetUser("app-any").ok() && !creator->Try().second) {
        (void)a->GetServerPeer(0);
      }
    });
    sel.Run();
    // The branch for the closed application can only set a flag, since a lambda cannot break out
    // of this loop.
    if (die) break;
  }
  events::Default().Unsubscribe(sub);
  if (la.tray) la.tray->Quit(0);
  // Closed already when the application ended itself.
  a->Close().IgnoreError();
}

}  // namespace larimo::larimowin
