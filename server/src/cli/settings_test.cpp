#include "server/src/cli/settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "platform/fs.h"
#include "server/src/cli/catalogue.h"
#include "tests/support/process.h"

namespace vemor::main {
namespace {

using testing::TempDir;

Result<Settings> assemble_with_file(const TempDir& dir, std::string_view config_text, StartOptions options = {}) {
  auto path = dir / "config.json";
  EXPECT_TRUE(fs::write_file(path, config_text).has_value());
  auto config = TRY(read_config_file(path));
  if (!options.working_dir && !config.working_dir) options.working_dir = dir.path();
  return assemble_settings(std::move(config), "./state", std::move(options));
}

TEST(Settings, DefaultsWithoutFileOrOptions) {
  auto s = assemble_settings(read_config_file(std::nullopt).value(), "./state", {}).value();
  EXPECT_EQ(s.working_dir, std::filesystem::canonical(std::filesystem::current_path()));
  EXPECT_EQ(s.state_dir, std::filesystem::path("./state"));
  EXPECT_EQ(s.allowed_ports_text(), "3000\u20133999, 4000\u20134999, 5173, 8000\u20138999");
  EXPECT_TRUE(s.preview_targets.empty());
  EXPECT_EQ(s.log_level, "info");
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.listen_port, 0);
  EXPECT_EQ(s.scan_interval_s, 5u);
  EXPECT_EQ(s.watchdog_max_runs, 5u);
  EXPECT_FALSE(s.no_approvals);
  EXPECT_FALSE(s.watchdog);
  EXPECT_FALSE(s.demo);
  EXPECT_FALSE(s.no_update_check);
  EXPECT_FALSE(s.pairing_address);
  EXPECT_FALSE(s.api_key);
  EXPECT_FALSE(s.node);
  // No built-in Service: empty means direct connections only.
  EXPECT_EQ(s.service_address, "");
  EXPECT_EQ(s.service_fingerprint, "");
  EXPECT_EQ(s.service_secret, "");
  EXPECT_FALSE(s.has_service());
  EXPECT_EQ(s.mirror.root, s.working_dir);
  EXPECT_EQ(s.mirror.excluded_paths.size(), 10u);
  EXPECT_EQ(s.mirror.document_extensions.size(), 11u);
  EXPECT_EQ(s.mirror.document_limit_b, 104'857'600u);
  ASSERT_EQ(s.agent_command.size(), 2u);
  EXPECT_EQ(s.agent_command[0], "node");
  EXPECT_TRUE(s.agent_command[1].ends_with("index.mjs"));
}

TEST(Settings, EveryKeyOfTheFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "proj");
  auto s = assemble_with_file(dir, R"({
    "working_dir": ")" + (dir / "proj").string() + R"(",
    "service_address": "relay.example:7440",
    "service_fingerprint": "ab",
    "pairing_address": "10.0.2.2:9000",
    "excluded_paths": [],
    "document_extensions": ["md"],
    "prefetch_limit_b": 10,
    "document_limit_b": 20,
    "allowed_ports": [{"from": 3000, "to": 3000}, {"from": 3001, "to": 3010}],
    "preview_targets": [{"name": "web", "port": 3000, "extra_ports": [3010, 3000]}],
    "agent_command": ["node", "x.mjs"],
    "agent": "gemini",
    "log_level": "debug",
    "listen_port": 8000,
    "scan_interval_s": 7,
    "no_approvals": true,
    "watchdog": true,
    "watchdog_max_runs": 9
  })").value();
  EXPECT_EQ(s.working_dir, std::filesystem::canonical(dir / "proj"));
  EXPECT_EQ(s.service_address, "relay.example:7440");
  EXPECT_EQ(s.service_fingerprint, "ab");
  EXPECT_EQ(s.pairing_address, "10.0.2.2:9000");
  EXPECT_TRUE(s.mirror.excluded_paths.empty());
  EXPECT_EQ(s.mirror.document_extensions, std::vector<std::string>{"md"});
  EXPECT_EQ(s.mirror.prefetch_limit_b, 10u);
  EXPECT_EQ(s.mirror.document_limit_b, 20u);
  EXPECT_EQ(s.allowed_ports_text(), "3000, 3001\u20133010");
  EXPECT_TRUE(s.port_allowed(3010));
  EXPECT_FALSE(s.port_allowed(3011));
  ASSERT_EQ(s.preview_targets.size(), 1u);
  EXPECT_EQ(s.preview_targets[0].ports(), (std::vector<std::uint16_t>{3000, 3010}));
  EXPECT_EQ(s.agent_command, (std::vector<std::string>{"node", "x.mjs"}));
  EXPECT_EQ(s.log_level, "debug");
  EXPECT_EQ(s.listen_port, 8000);
  EXPECT_EQ(s.scan_interval_s, 7u);
  EXPECT_TRUE(s.no_approvals);
  EXPECT_TRUE(s.watchdog);
  EXPECT_EQ(s.watchdog_max_runs, 9u);
  EXPECT_EQ(s.service_secret, "");
}

TEST(Settings, OptionsWinOverTheFileAndTheFileOverDefaults) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  std::string config = R"({"working_dir": ")" + (dir / "a").string() +
                       R"(", "listen_port": 8000, "log_level": "warn", "service_address": "s:1",
      "service_fingerprint": "f", "pairing_address": "p", "agent_command": ["from-file"]})";
  StartOptions options{.working_dir = dir / "b",
                       .port = 7000,
                       .service = "opt:2",
                       .service_fingerprint = "",
                       .pairing_address = "q",
                       .secret = "secret",
                       .log = "trace",
                       .agent_command = std::vector<std::string>{"mine"}};
  auto s = assemble_with_file(dir, config, options).value();
  EXPECT_EQ(s.working_dir, std::filesystem::canonical(dir / "b"));
  EXPECT_EQ(s.listen_port, 7000);
  EXPECT_EQ(s.log_level, "trace");
  EXPECT_EQ(s.service_address, "opt:2");
  // An option wins even when its value is empty.
  EXPECT_EQ(s.service_fingerprint, "");
  EXPECT_EQ(s.pairing_address, "q");
  EXPECT_EQ(s.service_secret, "secret");
  EXPECT_EQ(s.agent_command, std::vector<std::string>{"mine"});

  auto file_only = assemble_with_file(dir, config).value();
  EXPECT_EQ(file_only.working_dir, std::filesystem::canonical(dir / "a"));
  EXPECT_EQ(file_only.listen_port, 8000);
  EXPECT_EQ(file_only.log_level, "warn");
  EXPECT_EQ(file_only.agent_command, std::vector<std::string>{"from-file"});

  // The key `agent` only chooses the default command.
  auto codex = assemble_with_file(dir, R"({"agent": "CODEX"})").value();
  EXPECT_TRUE(codex.agent_command.at(1).ends_with("codex.mjs"));
  auto with_option = assemble_with_file(dir, R"({"agent": "codex"})", {.agent_command = std::vector<std::string>{"x"}});
  EXPECT_EQ(with_option.value().agent_command, std::vector<std::string>{"x"});
}

TEST(Settings, RelativeDirectoryIsMadeCanonical) {
  auto s = assemble_settings({}, "rel/state", {.working_dir = std::filesystem::path(".")}).value();
  EXPECT_EQ(s.working_dir, std::filesystem::canonical("."));
  EXPECT_EQ(s.state_dir, std::filesystem::path("rel/state"));
}

TEST(Settings, Failures) {
  TempDir dir;
  auto config = (dir / "config.json").string();
  struct Case {
    std::string_view file;  // nullptr-like empty: no file written
    StartOptions options;
    std::string want;
  };
  std::string missing = (dir / "missing").string();
  const Case cases[] = {
      {"{}", {.working_dir = dir / "missing"}, "the working directory " + missing + " does not exist"},
      // The option's missing directory fails even when the file's exists.
      {R"({"working_dir": "/"})", {.working_dir = dir / "missing"}, "the working directory " + missing + " does not exist"},
      {"not json", {}, "the configuration " + config + " is not valid JSON: expected ident at line 1 column 2"},
      {R"({"listen_port": 70000})", {},
       "the configuration " + config + " is not valid JSON: invalid value: integer `70000`, expected u16 at line 1 column 21"},
      {R"({"listen_port": 1, "listen_port": 2})", {},
       "the configuration " + config + " is not valid JSON: duplicate field `listen_port` at line 1 column 32"},
      {R"({"no_approvals": "yes"})", {},
       "the configuration " + config + " is not valid JSON: invalid type: string \"yes\", expected a boolean at line 1 column 22"},
      {R"({"allowed_ports": [{"from": 1}]})", {},
       "the configuration " + config + " is not valid JSON: missing field `to` at line 1 column 30"},
      {R"({"allowed_ports": [], "preview_targets": [{"name": "web", "port": 3000}]})", {},
       "the Preview target \u201eweb\" has port 3000 outside the allowed ranges"},
      {R"({"preview_targets": [{"name": "web", "port": 5173, "extra_ports": [5173, 9000]}]})", {},
       "the Preview target \u201eweb\" has port 9000 outside the allowed ranges"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,1]", {},
       "the configuration " + config + " is not valid JSON: trailing characters at line 1 column 92"},
  };
  for (const auto& c : cases) {
    auto s = assemble_with_file(dir, c.file, c.options);
    ASSERT_FALSE(s.has_value()) << c.file;
    EXPECT_EQ(s.error().joined(), c.want) << c.file;
  }

  auto unreadable = read_config_file(dir / "nope.json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "reading the configuration " + (dir / "nope.json").string());
  ASSERT_TRUE(fs::write_file(dir / "latin1.json", "{\"agent\": \"\xe9\"}").has_value());
  auto latin1 = read_config_file(dir / "latin1.json");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message(), "reading the configuration " + (dir / "latin1.json").string());
}

// A configuration handed over through a pipe, as `--config <(…)` or
// /dev/stdin give it, is read like a file: only state files must be regular.
TEST(Settings, AConfigurationFromAPipeIsRead) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text = R"({"agent": "claude"})";
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(ends[1]);
  auto config = read_config_file(std::filesystem::path("/dev/fd") / std::to_string(ends[0]));
  ::close(ends[0]);
  ASSERT_TRUE(config.has_value()) << config.error().joined();
  EXPECT_EQ(config->agent, "claude");
}

// The configuration names a path to a directory that exists, followed by a
// NUL byte: no file has such a name, and the part before the NUL is another
// directory than the one named.
TEST(Settings, AWorkingDirectoryWithANulByteDoesNotExist) {
  TempDir dir;
  std::filesystem::create_directory(dir / "project");
  auto named = (dir / "project").string() + std::string("\0/elsewhere", 11);
  auto s = assemble_with_file(dir, fmt::format(R"({{"working_dir": "{}\u0000/elsewhere"}})", (dir / "project").string()));
  ASSERT_FALSE(s.has_value()) << s->working_dir;
  EXPECT_EQ(s.error().joined(), "the working directory " + named + " does not exist");
}

// A path that is not valid UTF-8 is shown with the replacement character, as
// every message is text.
TEST(Settings, PathsInMessagesAreText) {
  TempDir dir;
  auto raw = dir / "caf\xe9";
  auto shown = dir.path().string() + "/caf\ufffd";
  auto missing = read_config_file(raw / "config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading the configuration " + shown + "/config.json");

  std::filesystem::create_directory(raw);
  ASSERT_TRUE(fs::write_file(raw / "config.json", "{").has_value());
  auto broken = read_config_file(raw / "config.json");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "the configuration " + shown + "/config.json is not valid JSON");

  auto absent = assemble_settings({}, "./state", {.working_dir = raw / "gone"});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "the working directory " + shown + "/gone does not exist");
}

TEST(Settings, EmptyOrNullFileKeepsDefaults) {
  TempDir dir;
  for (std::string_view text : {"{}", "[]", R"({"working_dir": null, "log_levle": "debug"})"}) {
    auto s = assemble_with_file(dir, text).value();
    EXPECT_EQ(s.log_level, "info") << text;
    EXPECT_EQ(s.allowed_ports.size(), 4u) << text;
  }
  // Array form: the fourteenth value is listen_port.
  auto s = assemble_with_file(dir, "[null,null,null,null,null,null,null,null,null,null,null,null,null,7000]").value();
  EXPECT_EQ(s.listen_port, 7000);
}

std::map<std::string, std::string>* g_env = nullptr;
std::optional<std::string> fake_env(std::string_view name) {
  auto it = g_env->find(std::string(name));
  if (it == g_env->end()) return std::nullopt;
  return it->second;
}

TEST(StartHelpers, DisplayName) {
  struct Case {
    std::string dir;
    std::map<std::string, std::string> env;
    std::string language;
    std::string want;
  };
  const Case cases[] = {
      {"/home/u/shop", {{"COMPUTERNAME", "DESK-1"}}, "en", "shop \u00b7 DESK-1"},
      {"/home/u/shop", {{"HOSTNAME", " mac.local "}}, "en", "shop \u00b7 mac"},
      {"/home/u/shop", {{"HOSTNAME", "a.local.local"}}, "en", "shop \u00b7 a"},
      {"/home/u/shop", {{"HOSTNAME", ""}, {"COMPUTERNAME", "DESK-1"}}, "en", "shop"},
      {"/home/u/shop", {{"HOSTNAME", "\xff"}, {"COMPUTERNAME", "DESK-1"}}, "en", "shop \u00b7 DESK-1"},
      {"/", {{"HOSTNAME", "box"}}, "en", "box"},
      {"/", {}, "en", "computer"},
      {"/", {}, "cs", catalogue::translate_plain(catalogue::catalogue_for_language("cs"), "computer")},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    g_env = &env;
    EXPECT_EQ(server_display_name(c.dir, c.language, &fake_env), c.want) << c.dir;
  }
  EXPECT_NE(catalogue::translate_plain(catalogue::catalogue_for_language("cs"), "computer"), "computer");
  g_env = nullptr;
}

// Here no variable names the computer unless a shell exports HOSTNAME: the
// name the phone is shown still carries the kernel's host name.
TEST(StartHelpers, DisplayNameWithoutHostVariablesTakesTheKernelsName) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::map<std::string, std::optional<std::string>> kept;
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    const char* value = std::getenv(name);
    kept[name] = value ? std::optional<std::string>(value) : std::nullopt;
    ::unsetenv(name);
  }
  std::string_view expected(host);
  while (expected.ends_with(".local")) expected.remove_suffix(6);
  EXPECT_EQ(server_display_name("/home/u/shop", "en"),
            expected.empty() ? std::string("shop") : "shop \u00b7 " + std::string(expected));
  for (const auto& [name, value] : kept) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
}

TEST(StartHelpers, DirectAddress) {
  Settings s;
  s.listen_port = 9000;
  s.pairing_address = "10.0.2.2:1234";
  EXPECT_EQ(direct_address_text(s), "10.0.2.2:1234");
  s.pairing_address.reset();
  auto text = direct_address_text(s);
  EXPECT_TRUE(text.ends_with(":9000")) << text;
}

TEST(StartHelpers, ClipTextTail) {
  EXPECT_EQ(clip_text_tail("short", 10), "short");
  std::string output(20000, 'x');
  auto clipped = clip_text_tail(output, 16384);
  EXPECT_TRUE(clipped.starts_with("\u2026\n"));
  EXPECT_EQ(clipped.size(), 16384u + std::string_view("\u2026\n").size());
  // A character cut by the limit is dropped whole.
  std::string text = "ab\u017e" "cd";  // a b [c5 be] c d
  EXPECT_EQ(clip_text_tail(text, 3), "\u2026\ncd");
  EXPECT_EQ(clip_text_tail(text, 4), "\u2026\n\u017e" "cd");
  EXPECT_EQ(clip_text_tail("a\xff", 5), "a\ufffd");
}

TEST(StartHelpers, FilesAndTokens) {
  TempDir dir;
  EXPECT_EQ(control_file_path(dir.path()), dir / "control.json");
  ASSERT_TRUE(write_file_with_context(dir / "control.json", "{}").has_value());
  EXPECT_EQ(fs::file_mode(dir / "control.json").value(), 0600u);
  auto failed = write_file_with_context(dir / "no" / "control.json", "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "writing " + (dir / "no" / "control.json").string());
  EXPECT_NE(random_bytes_32(), random_bytes_32());
}

}  // namespace
}  // namespace vemor::main
