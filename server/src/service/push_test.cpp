#include "server/src/service/push.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace vemor::service {
namespace {

TEST(Push, FirstWords) {
  struct Case {
    std::string_view text, shortened;
  } cases[] = {
      {"Fix the login form now", "Fix the login\u2026"},
      {"Fix the form", "Fix the form"},
      {" \t spaced\n out \u00a0 text \n", "spaced out text"},
      {"", ""},
      {" \t\n", ""},
      {"one", "one"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_words(c.text), c.shortened) << c.text;
}

TEST(Push, ShortAction) {
  struct Case {
    std::string_view text, shortened;
  } cases[] = {
      {"Bash: npm run build --watch", "Bash: npm run build\u2026"},
      {"Read: notes.md", "Read: notes.md"},
      {"Edit: ", "Edit"},
      {"Run the tests: all of them", "Run the tests:\u2026"},
      {": abc", ": abc"},
      {"Write notes", "Write notes"},
      {"Bash:ls -la now please", "Bash:ls -la now\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_action(c.text), c.shortened) << c.text;
}

TEST(Push, PlatformNumbers) {
  EXPECT_EQ(platform_of(2), Platform::Android);
  for (std::uint32_t n : {0u, 1u, 7u}) EXPECT_EQ(platform_of(n), Platform::Ios) << n;
}

// The slot is process-wide: this one test walks it from empty to a closed
// queue, the order it lives through in a running Server.
TEST(Push, RequestsFollowTheSignallingSlot) {
  testing::LogCapture log({"server::service"});
  ActivityState state{.conversation = std::string(32, 'a'), .title = "t"};

  EXPECT_FALSE(is_configured());
  notify("tok", 2, NotifyKind::Completed, std::nullopt);
  update_activity("tok", 2, state, false);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning notifications: no way through — the Service is not "
                                                  "configured or has not signed in yet"});

  auto [sender, receiver] = rt::Queue<PushRequest>::unbounded();
  set_signalling(sender);
  EXPECT_TRUE(is_configured());
  ApprovalNote note{std::string(32, 'b'), 4, "Bash: ls"};
  notify("tok", 2, NotifyKind::Approval, note);
  update_activity("act", 1, state, true);
  EXPECT_EQ(receiver.try_recv(), PushRequest(Notify{"tok", Platform::Android, NotifyKind::Approval, note}));
  EXPECT_EQ(receiver.try_recv(), PushRequest(Activity{"act", Platform::Ios, state, true}));
  EXPECT_EQ(log.lines().back(), "info notifications: the request was handed to the Service");

  // The connection ended: its queue is closed, the slot still holds it.
  receiver.close();
  auto before = log.lines().size();
  notify("tok", 7, NotifyKind::Completed, std::nullopt);
  update_activity("act", 1, state, false);
  EXPECT_TRUE(is_configured());
  EXPECT_EQ(log.lines().size(), before + 1);
  EXPECT_EQ(log.lines().back(),
            "warning notifications: the signalling to the Service is not running, the request was dropped");
}

}  // namespace
}  // namespace vemor::service
