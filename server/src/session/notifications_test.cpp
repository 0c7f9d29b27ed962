#include "server/src/session/notifications.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

struct Phones {
  testing::SessionFixture state{std::vector<std::string>{}};
  ConversationId id = state.create_conversation();
  std::vector<OutgoingReceiver> queues;

  void paired(const std::string& fingerprint, std::string token, std::uint32_t platform) {
    auto store = state.shared->store.try_lock();
    ASSERT_TRUE((*store)->authorize_client(fingerprint, "Telefon", 1));
    ASSERT_TRUE((*store)->set_push_token(fingerprint, token, platform));
  }
  void looking(const std::string& fingerprint, bool foreground = true) {
    queues.push_back(state.add_live_session(fingerprint));
    auto sessions = state.shared->live_sessions.try_lock();
    (*sessions)->back().foreground->store(foreground);
  }
  void follows(const std::string& fingerprint, std::string token, std::uint32_t platform) {
    auto entries = state.shared->live_activities.try_lock();
    LiveActivityEntry entry;
    entry.key = fingerprint;
    entry.token = std::move(token);
    entry.platform = platform;
    entry.conversation = id;
    (**entries)[fingerprint] = entry;
  }
  std::vector<std::string> announced(messages::AgentEvent event) {
    testing::LogCapture log({"server::session"});
    state.run(announce(state.shared, id, messages::Event{1, std::move(event)}));
    return log.lines();
  }
};

const messages::AgentEvent kFinished = messages::TurnFinished{"done", std::nullopt, std::nullopt};
const messages::AgentEvent kApproval = messages::ApprovalRequest{4, "Bash: rm -rf build", 0};
using Lines = std::vector<std::string>;

TEST(Notifications, NobodyIsToldWhatTheyAreLookingAt) {
  Phones p;
  p.paired(kA, "token-a", 1);
  p.looking(kA);
  EXPECT_EQ(p.announced(kFinished), Lines{"info notifications: Completed is not sent, the user is looking"});
  // In the background the phone is told.
  p.state.shared->live_sessions.try_lock().value()->back().foreground->store(false);
  EXPECT_EQ(p.announced(kFinished), Lines{"info notifications: sending Completed to 1 devices"});
}

TEST(Notifications, ATokenSharedWithALookingDeviceIsLeftOutForBoth) {
  Phones p;
  p.paired(kA, "shared", 1);
  p.paired(kB, "shared", 1);
  p.paired(kC, "own", 1);
  p.looking(kA);
  EXPECT_EQ(p.announced(kApproval), Lines{"info notifications: sending Approval to 1 devices"});
}

TEST(Notifications, OnlyFinishedTurnsAndApprovalsAreAnnounced) {
  Phones p;
  EXPECT_EQ(p.announced(kApproval),
            Lines{"info notifications: Approval has nobody to go to — no device reported a token"});
  p.paired(kA, "token-a", 1);
  p.paired(kB, "token-b", 2);
  EXPECT_EQ(p.announced(kApproval), Lines{"info notifications: sending Approval to 2 devices"});
  EXPECT_TRUE(p.announced(messages::TextDelta{"t"}).empty());
  EXPECT_TRUE(p.announced(messages::Interrupted{}).empty());
}

TEST(Notifications, AnAndroidLiveActivityTakesThePlaceOfTheNotification) {
  Phones p;
  p.paired(kA, "android", 2);
  p.paired(kB, "ios", 1);
  p.follows(kA, "android", 2);
  p.follows(kB, "ios", 1);
  EXPECT_EQ(p.announced(kFinished), Lines{"info notifications: sending Completed to 1 devices"});
  p.state.shared->live_activities.try_lock().value()->erase(kB);
  p.paired(kB, "other", 1);
  p.looking(kB, false);
  // The Android phone alone would have been told: nobody is.
  p.paired(kB, "", 0);
  EXPECT_EQ(p.announced(kFinished),
            Lines{"info notifications: Completed has nobody to go to — no device reported a token"});
}

}  // namespace
}  // namespace vemor::session
