#include "server/src/store.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::store {
namespace {

using testing::TempDir;

std::string clients_text(const TempDir& dir) { return fs::read_file(dir / "clients.json").value_or("<none>"); }

TEST(StoreClients, PairRevokeTouchAndPushToken) {
  TempDir dir;
  auto store = load_server_state(dir.path()).value();
  ASSERT_TRUE(store.authorize_client("aa", "Telefon", 10).has_value());
  ASSERT_TRUE(store.touch_client("aa", 20).has_value());
  ASSERT_TRUE(store.set_push_token("aa", "tok", 2).has_value());
  // Pairing again keeps the time of pairing, the connection and the token.
  ASSERT_TRUE(store.authorize_client("aa", "Jiný", 99).has_value());
  const auto& c = store.clients().clients.at(0);
  EXPECT_EQ(c.name, "Jiný");
  EXPECT_EQ(c.paired_unix, 10u);
  EXPECT_EQ(c.last_connected_unix, 20u);
  EXPECT_EQ(c.push_token, "tok");

  // The file follows every change and reloads the same.
  auto again = load_server_state(dir.path()).value();
  EXPECT_EQ(again.clients().clients.at(0).name, "Jiný");

  // Unknown fingerprints change nothing and are no error.
  ASSERT_TRUE(store.touch_client("zz", 1).has_value());
  ASSERT_TRUE(store.set_push_token("zz", "x", 1).has_value());
  EXPECT_FALSE(store.revoke_client("zz").value());
  EXPECT_FALSE(store.revoke_client("AA").value());

  // The same token and platform write nothing; another platform does.
  auto before = clients_text(dir);
  std::filesystem::remove(dir / "clients.json");
  ASSERT_TRUE(store.set_push_token("aa", "tok", 2).has_value());
  EXPECT_FALSE(fs::exists(dir / "clients.json"));
  ASSERT_TRUE(store.set_push_token("aa", "tok", 1).has_value());
  EXPECT_TRUE(fs::exists(dir / "clients.json"));

  ASSERT_TRUE(store.revoke_client("aa").value());
  EXPECT_EQ(clients_text(dir), "{\n  \"clients\": []\n}");
}

// A failed save leaves memory as the file is.
TEST(StoreClients, FailedSaveRestoresTheList) {
  TempDir dir;
  auto store = load_server_state(dir.path()).value();
  ASSERT_TRUE(store.authorize_client("aa", "Telefon", 10).has_value());
  auto saved = clients_text(dir);
  std::filesystem::create_directory(dir / "clients.new");

  auto paired = store.authorize_client("bb", "Druhý", 11);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().message(), "writing " + (dir / "clients.new").string());
  EXPECT_EQ(store.clients().clients.size(), 1u);

  EXPECT_FALSE(store.revoke_client("aa").has_value());
  EXPECT_TRUE(store.clients().contains("aa"));
  EXPECT_FALSE(store.touch_client("aa", 50).has_value());
  EXPECT_EQ(store.clients().clients.at(0).last_connected_unix, std::nullopt);
  EXPECT_FALSE(store.set_push_token("aa", "t", 1).has_value());
  EXPECT_EQ(store.clients().clients.at(0).push_token, "");
  EXPECT_EQ(clients_text(dir), saved);

  std::filesystem::remove(dir / "clients.new");
  EXPECT_TRUE(store.revoke_client("aa").value());
}

}  // namespace
}  // namespace vemor::store
