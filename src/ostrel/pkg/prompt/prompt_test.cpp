#include "ostrel/pkg/prompt/prompt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace larimo::ostrel::prompt {
namespace {

// Records messages and checks that no two calls overlap.
class RecordingPrompter final : public Prompter {
 public:
  Status Message(std::string_view text) override {
    if (inside_.exchange(true)) overlapped_ = true;
    std::string t(text);
    {
      std::lock_guard<std::mutex> hold(mu_);
      texts_.push_back(t);
    }
    inside_ = false;
    if (t == "fail") return NewError("prompter refused");
    return Ok();
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> hold(mu_);
    return texts_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
  std::mutex mu_;
  std::vector<std::string> texts_;
};

TEST(Prompt, EmptyIdentifierSucceedsAndUnknownFails) {
  EXPECT_TRUE(Message("", "anything").ok());
  Status st = Message("no-such-prompter", "anything");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "prompter not found");
}

TEST(Prompt, MessagesReachTheRegisteredPrompterOneAtATime) {
  auto prompter = std::make_shared<RecordingPrompter>();
  std::string id = RegisterPrompter(prompter);
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      for (int j = 0; j < 50; ++j) EXPECT_TRUE(Message(id, "step").ok());
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(prompter->texts().size(), 400u);
  EXPECT_FALSE(prompter->overlapped());

  Status st = Message(id, "fail");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unable to message: prompter refused");
  // The prompter is back in its slot after a failure.
  EXPECT_TRUE(Message(id, "again").ok());

  UnregisterPrompter(id);
  EXPECT_EQ(Message(id, "gone").error().message(), "prompter not found");
}

// A prompter busy with one message while it is unregistered: a second message waiting for
// it must fail instead of waiting for ever.
class BlockingPrompter final : public Prompter {
 public:
  Status Message(std::string_view) override {
    entered.Set();
    release.Wait();
    return Ok();
  }
  Signal entered;
  Signal release;
};

TEST(Prompt, UnregisteringWakesWaitingMessages) {
  auto prompter = std::make_shared<BlockingPrompter>();
  std::string id = RegisterPrompter(prompter);
  std::thread first([&] { EXPECT_TRUE(Message(id, "first").ok()); });
  prompter->entered.Wait();
  Status second;
  Signal done;
  std::thread waiter([&] {
    second = Message(id, "second");
    done.Set();
  });
  UnregisterPrompter(id);
  done.Wait();
  prompter->release.Set();
  first.join();
  waiter.join();
  // The waiter either found the prompter gone or woke from the closed slot.
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().message() == "unable to acquire prompter" ||
              second.error().message() == "prompter not found");
}

}  // namespace
}  // namespace larimo::ostrel::prompt
