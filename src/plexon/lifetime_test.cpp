// Sessions end without a trace: after many sessions are opened and closed (by Close, by the
// peer leaving, by a broken frame), no task is left and LeakSanitizer finds nothing.
#include <gtest/gtest.h>

#include <string>

#include "base/task.h"
#include "plexon/session.h"
#include "plexon/stream.h"
#include "testing/plexon/test_util.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLEXON_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PLEXON_LSAN 1
#endif
#ifdef PLEXON_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace larimo::plexon {
namespace {

TEST(SessionLifetime, ManySessionsLeaveNothingBehind) {
  constexpr int kRounds = 150;
  for (int i = 0; i < kRounds; i++) {
    SCOPED_TRACE(i);
    auto [a, b] = net::Pipe();
    auto client = Client(a);
    auto server = Server(b);
    ASSERT_TRUE(client.ok() && server.ok());
    switch (i % 5) {
      case 0: {  // a stream each way, then Close
        auto st = (*client)->OpenStream();
        ASSERT_TRUE(st.ok());
        auto acc = (*server)->AcceptStream();
        ASSERT_TRUE(acc.ok());
        ASSERT_TRUE((*st)->Write("x").ok());
        uint8_t buf[4];
        ASSERT_TRUE((*acc)->Read(buf).ok());
        ASSERT_TRUE((*client)->Close().ok());
        ASSERT_TRUE((*server)->GetDieCh().WaitFor(5s));
        break;
      }
      case 1:  // the peer's connection ends
        ASSERT_TRUE(a->Close().ok());
        ASSERT_TRUE((*server)->GetDieCh().WaitFor(5s));
        ASSERT_TRUE((*client)->GetDieCh().WaitFor(5s));
        break;
      case 2:  // a frame of another version
        ASSERT_TRUE(a->Write(std::string("\xff\x28\x28\xf7\x2d\x91\x00\x00", 8)).ok());
        ASSERT_TRUE((*server)->GetDieCh().WaitFor(5s));
        (void)(*client)->Close();
        break;
      case 3:  // half a header, then the peer's end, as the frame fuzz target found it
        ASSERT_TRUE(a->Write(std::string("\xff\x28\x28\xf7\x2d\x91", 6)).ok());
        // The client's session may have ended the pipe already, once the server gave up.
        (void)a->CloseWrite();
        ASSERT_TRUE((*server)->GetDieCh().WaitFor(5s));
        (void)(*client)->Close();
        break;
      case 4:  // closed before its tasks are under way
        (void)(*server)->Close();
        (void)(*client)->Close();
        break;
    }
    (void)(*server)->Close();
  }
  ASSERT_TRUE(WaitTasksGone("plexon.", 10s));
#ifdef PLEXON_LSAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "see the leak report above";
#endif
}

}  // namespace
}  // namespace larimo::plexon
