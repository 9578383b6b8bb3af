/*
 * Runs the manager against real directories under a temporary home, with sessions between local
 * paths. The single test creates two sessions, checks how specifications resolve and which errors
 * they give, then pauses one and shuts down. A second manager loads the same home to show what
 * survives, and finally terminates both sessions.
 */
#include "ostrel/pkg/session/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/task.h"
#include "ostrel/pkg/filesystem/paths.h"
#include "ostrel/pkg/session/endpoint/local/endpoint.h"
#include "ostrel/pkg/session/store.h"

namespace larimo::ostrel::session {
namespace {

namespace stdfs = std::filesystem;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/session-mgr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The old home is kept for TearDown, and the new one must be set before a manager is made, so
    // that session files land in the temporary tree.
    saved_ = filesystem::HomeDirectory();
    filesystem::SetHomeDirectory(dir_ + "/home");
    stdfs::create_directories(dir_ + "/home");
    for (auto d : {"/a1", "/b1", "/a2", "/b2"}) stdfs::create_directories(dir_ + d);
    local::RegisterProtocolHandler();
  }
  void TearDown() override {
    // Waits for background tasks to end before the home is switched back and the directories they
    // may use are deleted.
    EXPECT_TRUE(WaitTasksGone("ostrel-", std::chrono::seconds(10)));
    filesystem::SetHomeDirectory(saved_);
    stdfs::remove_all(dir_);
  }
  url::URL Local(const std::string& p) {
    url::URL u;
    u.set_path(dir_ + p);
    return u;
  }
  std::string Create(Manager& m, const std::string& a, const std::string& b) {
    Configuration c;
    c.set_watchmode(::session::WatchModeNoWatch);
    auto id = m.Create(Local(a), Local(b), c, {}, {}, {}, "");
    EXPECT_TRUE(id) << id.error().message();
    // A failed creation is reported above and gives an empty identifier, so the test carries on
    // instead of dereferencing an error.
    return id ? *id : "";
  }
  static Selection Specs(std::vector<std::string> specs) {
    Selection s;
    for (auto& x : specs) s.add_specifications(x);
    return s;
  }
  static Selection All() {
    Selection s;
    s.set_all(true);
    return s;
  }
  std::string dir_, saved_;
};

TEST_F(ManagerTest, SelectionListingAndReload) {
  std::string id1, id2;
  {
    auto m = NewManager();
    ASSERT_TRUE(m);
    id1 = Create(**m, "/a1", "/b1");
    id2 = Create(**m, "/a2", "/b2");

    struct Case {
      std::vector<std::string> specs;
      std::string want;  // error text, or "" for success
    };
    // The temporary directory's own name is part of all four paths, so alone it matches both
    // sessions. Adding "/a2" leaves just the second. "/b2" would fit one path but has three
    // characters, so the length check refuses it first.
    const std::string base = stdfs::path(dir_).filename().string();
    const Case cases[] = {
        {{"abcd"},
         "unable to locate requested sessions: session specification must be at "
         "least 5 characters"},
        {{""}, "unable to locate requested sessions: empty session specification is invalid"},
        {{id1}, ""},
        {{"/b2"},
         "unable to locate requested sessions: session specification must be at least "
         "5 characters"},
        {{base},
         "unable to locate requested sessions: specification \"" + base +
             "\" matches multiple sessions"},
        {{"zzzzzz"},
         "unable to locate requested sessions: specification \"zzzzzz\" doesn't "
         "match any sessions"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.specs[0]);
      // Index 0 makes List answer without waiting for a change.
      auto r = (*m)->List(Specs(c.specs), 0);
      EXPECT_EQ(r ? "" : r.error().message(), c.want);
    }
    auto byPath = (*m)->List(Specs({base + "/a2"}), 0);
    ASSERT_TRUE(byPath);
    ASSERT_EQ(byPath->second.size(), 1u);
    EXPECT_EQ(byPath->second[0].session->identifier(), id2);

    auto all = (*m)->List(All(), 0);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->second.size(), 2u);
    EXPECT_EQ(all->second[0].session->identifier(), id1);  // oldest first
    EXPECT_EQ((*m)->List(Selection{}, 0).error().message(),
              "unable to locate requested sessions: invalid session selection");

    // Paused before the shutdown, so that the reload below can show that the pause was saved.
    ASSERT_TRUE((*m)->Pause(Specs({id2}), ""));
    (*m)->Shutdown();
  }
  // A broken session file is skipped; the paused session is loaded but not started.
  std::ofstream(*pathForSession("broken-session")) << "not a record";
  auto m = NewManager();
  ASSERT_TRUE(m);
  auto all = (*m)->List(All(), 0);
  ASSERT_TRUE(all);
  // Two, not three: the broken file adds no session and does not make loading fail.
  ASSERT_EQ(all->second.size(), 2u);
  EXPECT_EQ((*m)->Flush(Specs({id2}), "", false, Context::Background()).error().message(),
            "unable to flush session: session is paused");
  ASSERT_TRUE((*m)->Terminate(Specs({id1, id2}), ""));
  // Selecting all from an empty map is a success with no states, not an error.
  EXPECT_TRUE((*m)->List(All(), 0)->second.empty());
  (*m)->Shutdown();
}

}  // namespace
}  // namespace larimo::ostrel::session
