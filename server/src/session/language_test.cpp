#include "server/src/session/language.h"

#include <gtest/gtest.h>

#include "tests/support/session_fixture.h"

namespace vemor::session {
namespace {

TEST(Language, AClientIsSpokenToInItsOwnLanguageElseTheServers) {
  testing::SessionFixture state({}, [](main::Settings& s) { s.language = "de"; });
  const std::string silent(64, 'a'), czech(64, 'b'), polish(64, 'c');
  EXPECT_EQ(state.run(client_language(state.shared, czech)), "de");
  EXPECT_EQ(state.run(first_client_language(state.shared)), "de");

  auto q1 = state.add_live_session(silent);
  auto q2 = state.add_live_session(czech, "cs");
  auto q3 = state.add_live_session(polish, "pl");
  EXPECT_EQ(state.run(client_language(state.shared, czech)), "cs");
  EXPECT_EQ(state.run(client_language(state.shared, polish)), "pl");
  EXPECT_EQ(state.run(client_language(state.shared, silent)), "de");
  EXPECT_EQ(state.run(client_language(state.shared, std::string(64, 'B'))), "de");
  // The first session that reported a language, in list order.
  EXPECT_EQ(state.run(first_client_language(state.shared)), "cs");
}

}  // namespace
}  // namespace vemor::session
