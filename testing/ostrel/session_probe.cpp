// Child process of the crash tests: runs this device's session manager on a home folder
// given on the command line, so that a test can kill it with SIGKILL at a known point of a
// cycle and start it again.
//
//   session_probe HOME create ALPHA BETA MODE   creates a session (flush-only), runs its
//                                               first cycle, prints "created ID"
//   session_probe HOME flush [POINT]            loads the saved sessions and runs one cycle
//                                               of each; with POINT (a CyclePoint number)
//                                               prints "stopped N" when a cycle reaches it
//                                               and waits there to be killed
// Each successful run ends with "conflicts N" (over all sessions) and exit code 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/signal.h"
#include "ostrel/pkg/filesystem/paths.h"
#include "ostrel/pkg/session/endpoint/local/endpoint.h"
#include "ostrel/pkg/session/manager.h"

namespace {

using namespace larimo;
using namespace larimo::ostrel;
using namespace larimo::ostrel::session;

void Say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(STDOUT_FILENO, l.data(), l.size());
}

int Fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  return 1;
}

Selection All() {
  Selection s;
  s.set_all(true);
  return s;
}

int Finish(Manager& m) {
  auto states = m.List(All(), 0);
  if (!states) return Fail("list", states.error());
  size_t conflicts = 0;
  for (const State& s : states->second) {
    if (!s.lastError.empty()) std::fprintf(stderr, "session error: %s\n", s.lastError.c_str());
    conflicts += s.conflicts.size();
  }
  m.Shutdown();
  Say("conflicts " + std::to_string(conflicts));
  return 0;
}

int Create(const std::string& alpha, const std::string& beta, int mode) {
  auto m = NewManager();
  if (!m) return Fail("manager", m.error());
  ostrel::url::URL a, b;
  a.set_path(alpha);
  b.set_path(beta);
  Configuration c;
  c.set_synchronizationmode(static_cast<sync_pb::SynchronizationMode>(mode));
  c.set_watchmode(::session::WatchModeNoWatch);
  auto id = (*m)->Create(a, b, c, {}, {}, {}, "");
  if (!id) return Fail("create", id.error());
  if (auto st = (*m)->Flush(All(), "", false, Context::Background()); !st) {
    return Fail("flush", st.error());
  }
  Say("created " + *id);
  return Finish(**m);
}

int Flush(int stopAt) {
  if (stopAt >= 0) {
    CycleHook() = [stopAt](CyclePoint point) {
      if (point == CyclePointBetaTransitioning && stopAt == CyclePointAlphaTransitioned) {
        // Beta's transition waits, so that the kill finds alpha's side done and beta's not.
        Signal().Wait();
      }
      if (static_cast<int>(point) != stopAt) return;
      Say("stopped " + std::to_string(stopAt));
      Signal().Wait();
    };
  }
  auto m = NewManager();
  if (!m) return Fail("manager", m.error());
  if (auto st = (*m)->Flush(All(), "", false, Context::Background()); !st) {
    return Fail("flush", st.error());
  }
  return Finish(**m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: session_probe HOME create|flush ...\n");
    return 2;
  }
  filesystem::SetHomeDirectory(argv[1]);
  local::RegisterProtocolHandler();
  const std::string command = argv[2];
  if (command == "create" && argc == 6) return Create(argv[3], argv[4], std::atoi(argv[5]));
  if (command == "flush" && argc <= 4) return Flush(argc == 4 ? std::atoi(argv[3]) : -1);
  std::fprintf(stderr, "unknown command\n");
  return 2;
}
