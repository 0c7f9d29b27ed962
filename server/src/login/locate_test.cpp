#include "server/src/login/locate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "server/src/login/places.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace vemor::login {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

void program(const std::filesystem::path& file, unsigned mode = 0755) {
  std::filesystem::create_directories(file.parent_path());
  fs::write_file(file, "#!/bin/sh\n", mode).value();
}

TEST(Locate, TheNameComesFromTheCommandThenTheVariable) {
  ScopedEnv env;
  env.set("VEMOR_CLAUDE", "/opt/claude-from-env");
  EXPECT_EQ(claude_command_name({"node", "index.mjs", "--claude", "/x/claude"}), "/x/claude");
  // A "--claude" at the end names nothing.
  EXPECT_EQ(claude_command_name({"node", "index.mjs", "--claude"}), "/opt/claude-from-env");
  env.set("VEMOR_CLAUDE", std::nullopt);
  EXPECT_EQ(claude_command_name({"node", "index.mjs"}), "claude");
}

TEST(Locate, ABareNameIsSearchedInPathThenTheUsersLocalBin) {
  TempDir dir;
  auto home = dir / "home";
  auto first = dir / "first";
  auto second = dir / "second";
  std::filesystem::create_directories(first);
  program(first / "claude", 0644);      // not executable: skipped
  std::filesystem::create_directories(first / "claude-dir" / "claude");
  program(second / "claude");
  program(home / ".local" / "bin" / "claude");
  ScopedEnv env;
  env.set("VEMOR_CLAUDE", std::nullopt).set("HOME", home.string());

  env.set("PATH", first.string() + ":" + second.string());
  EXPECT_EQ(locate_claude_cli({}, std::nullopt).program, (second / "claude").string());
  EXPECT_TRUE(locate_claude_cli({}, std::nullopt).args.empty());

  env.set("PATH", first.string());
  EXPECT_EQ(locate_claude_cli({}, std::nullopt).program, (home / ".local" / "bin" / "claude").string());
  EXPECT_TRUE(claude_cli_installed({}, std::nullopt));

  env.set("PATH", std::nullopt).set("HOME", std::nullopt);
  EXPECT_EQ(locate_claude_cli({}, std::nullopt).program, "claude");
  EXPECT_FALSE(claude_cli_installed({}, std::nullopt));
  EXPECT_EQ(claude_cli_path({}, std::nullopt), std::nullopt);
}

TEST(Locate, ANameWithADirectoryIsThatPathAlone) {
  TempDir dir;
  auto given = dir / "given" / "claude";
  program(given);
  program(dir / "path" / "claude");
  ScopedEnv env;
  env.set("PATH", (dir / "path").string()).set("VEMOR_CLAUDE", std::nullopt);
  std::vector<std::string> args{"node", "index.mjs", "--claude", given.string()};
  EXPECT_EQ(locate_claude_cli(args, std::nullopt).program, given.string());
  EXPECT_EQ(claude_cli_path(args, std::nullopt), given.string());

  // A path that is not there is not looked for elsewhere.
  std::vector<std::string> missing{"--claude", (dir / "gone" / "claude").string()};
  EXPECT_EQ(locate_claude_cli(missing, std::nullopt).program, (dir / "gone" / "claude").string());
  EXPECT_FALSE(claude_cli_installed(missing, std::nullopt));
  // A directory is no program.
  std::vector<std::string> folder{"--claude", (dir / "given").string()};
  EXPECT_FALSE(claude_cli_installed(folder, std::nullopt));
}

TEST(Places, PathWithADirectoryFirst) {
  struct Case {
    std::optional<std::string> dir;
    std::optional<std::string> path;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, "/usr/bin", std::nullopt},
      {"/opt/node", std::nullopt, "/opt/node"},
      {"/opt/node", "", "/opt/node"},
      {"/opt/node", "/usr/bin:/bin", "/opt/node:/usr/bin:/bin"},
      {"/opt/node", "/usr/bin::/bin", "/opt/node:/usr/bin::/bin"},
      // A directory holding the separator cannot be joined.
      {"/opt/no:de", "/usr/bin", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::filesystem::path> dir;
    if (c.dir) dir = *c.dir;
    std::optional<std::string_view> path;
    if (c.path) path = *c.path;
    EXPECT_EQ(path_with_dir(dir, path), c.expected) << c.dir.value_or("-") << " " << c.path.value_or("-");
  }
}

TEST(Places, ThePerUserDirectory) {
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/cfg").set("HOME", "/home/u");
  EXPECT_EQ(per_user_dir(), std::filesystem::path("/cfg/vemor"));
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(per_user_dir(), std::filesystem::path("/home/u/.config/vemor"));
  EXPECT_EQ(gemini_settings_path(), std::filesystem::path("/home/u/.gemini/antigravity-cli/settings.json"));
  // A relative value names no place of the user's (the XDG rule): read
  // against wherever the Server runs, the user's sign-in would be kept in,
  // and taken from, the project.
  for (const char* relative : {"cfg", "./cfg", "."}) {
    env.set("XDG_CONFIG_HOME", relative);
    EXPECT_EQ(per_user_dir(), std::filesystem::path("/home/u/.config/vemor")) << relative;
  }
  env.set("XDG_CONFIG_HOME", std::nullopt).set("HOME", std::nullopt);
  EXPECT_EQ(per_user_dir(), std::nullopt);
  EXPECT_EQ(gemini_settings_path(), std::nullopt);
}

TEST(Places, SmallFilesOnly) {
  TempDir dir;
  fs::write_file(dir / "small", "abc").value();
  fs::write_file(dir / "big", std::string(2000, 'x')).value();
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_small_file(dir / "small"), "abc");
  EXPECT_EQ(read_small_file(dir / "big", 1000), std::nullopt);
  EXPECT_EQ(read_small_file(dir / "fifo"), std::nullopt);
  EXPECT_EQ(read_small_file(dir / "none"), std::nullopt);
}

}  // namespace
}  // namespace vemor::login
