#include "server/src/state/clients.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"
#include "tests/support/process.h"
#include "tests/support/small_disk.h"

namespace vemor::store {
namespace {

AuthorizedClient client(std::string fingerprint, std::string token, std::uint32_t platform = 1) {
  return {std::move(fingerprint), "Telefon", 1, std::nullopt, std::move(token), platform};
}

TEST(ClientsFile, PushTargets) {
  ClientsFile file{{client("a", "t1", 2), client("b", "t2"), client("c", "t1"), client("d", ""), client("e", "t3")}};
  EXPECT_EQ(file.push_targets({}), (std::vector<PushTarget>{{"t1", 2}, {"t2", 1}, {"t3", 1}}));
  // A token shared with an excluded device is left out for both.
  std::vector<std::string> excluded{"c"};
  EXPECT_EQ(file.push_targets(excluded), (std::vector<PushTarget>{{"t2", 1}, {"t3", 1}}));
  // The device without a token excludes nothing.
  excluded = {"d"};
  EXPECT_EQ(file.push_targets(excluded).size(), 3u);
}

TEST(ClientsFile, ContainsComparesExactly) {
  ClientsFile file{{client("abcdef", "")}};
  EXPECT_TRUE(file.contains("abcdef"));
  EXPECT_FALSE(file.contains("ABCDEF"));
  EXPECT_FALSE(file.contains("abcde"));
}

TEST(ClientsFile, LoadAndSave) {
  testing::TempDir dir;
  EXPECT_TRUE(load_clients(dir.path()).value().clients.empty());

  ClientsFile file{{{"fp", "Telefon", 5, std::nullopt, "", 0}, {"fp2", "Tablet", 6, 7, "tok", 2}}};
  ASSERT_TRUE(save_clients(dir.path(), file).has_value());
  EXPECT_EQ(fs::read_file(dir / "clients.json").value(),
            "{\n  \"clients\": [\n"
            "    {\n      \"fingerprint\": \"fp\",\n      \"name\": \"Telefon\",\n      \"paired_unix\": 5,\n"
            "      \"last_connected_unix\": null,\n      \"push_token\": \"\",\n      \"push_platform\": 0\n    },\n"
            "    {\n      \"fingerprint\": \"fp2\",\n      \"name\": \"Tablet\",\n      \"paired_unix\": 6,\n"
            "      \"last_connected_unix\": 7,\n      \"push_token\": \"tok\",\n      \"push_platform\": 2\n    }\n"
            "  ]\n}");
  EXPECT_FALSE(fs::exists(dir / "clients.new"));
  auto back = load_clients(dir.path()).value();
  ASSERT_EQ(back.clients.size(), 2u);
  EXPECT_EQ(back.clients[1].last_connected_unix, 7u);

  ASSERT_TRUE(save_clients(dir.path(), {}).has_value());
  EXPECT_EQ(fs::read_file(dir / "clients.json").value(), "{\n  \"clients\": []\n}");

  auto path = (dir / "clients.json").string();
  ASSERT_TRUE(fs::write_file(dir / "clients.json", R"({"clients":[{"fingerprint":"x"}]})").has_value());
  auto bad = load_clients(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().joined(), path + " is not valid JSON: missing field `name` at line 1 column 31");

  std::filesystem::remove(dir / "clients.json");
  std::filesystem::create_directory(dir / "clients.json");
  auto unreadable = load_clients(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "reading " + path);
}

TEST(ClientsFile, SaveFailuresNameTheFile) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "clients.new");
  auto failed = save_clients(dir.path(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "writing " + (dir / "clients.new").string());

  std::filesystem::remove(dir / "clients.new");
  std::filesystem::create_directories(dir / "clients.json" / "x");
  failed = save_clients(dir.path(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "renaming to " + (dir / "clients.json").string());
}

// clients.json holds the devices' push tokens: the file that carries them
// on its way there is the owner's alone from its creation, whatever was left
// under its name, and no failed save leaves a copy of them beside it.
TEST(ClientsFile, SavesLeaveThePushTokensNowhereElse) {
  const ClientsFile file{{client("fp", "push-token-secret", 2)}};
  {
    testing::TempDir dir;
    ASSERT_TRUE(fs::write_file(dir / "clients.new", "stale", 0644).has_value());
    ASSERT_EQ(::chmod((dir / "clients.new").c_str(), 0644), 0);
    ASSERT_TRUE(save_clients(dir.path(), file).has_value());
    EXPECT_EQ(fs::file_mode(dir / "clients.json").value(), 0600u);
    EXPECT_EQ(load_clients(dir.path()).value().clients.at(0).push_token, "push-token-secret");
  }
  {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "clients.json" / "x");
    ASSERT_FALSE(save_clients(dir.path(), file));
    EXPECT_FALSE(fs::exists(dir / "clients.new"));
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  testing::TempDir dir;
  auto found = testing::on_small_disk(dir.path(), 64 * page, [&] {
    auto state = dir / "state";
    std::filesystem::create_directory(state);
    testing::fill_disk(dir / "ballast");
    std::string found;
    if (save_clients(state, file)) found += "the save on the full disk went through\n";
    if (fs::exists(state / "clients.new")) found += "the failed save left clients.new behind\n";
    return found;
  });
  if (!found) GTEST_SKIP() << "no user and mount namespace here";
  EXPECT_EQ(*found, "");
}

}  // namespace
}  // namespace vemor::store
