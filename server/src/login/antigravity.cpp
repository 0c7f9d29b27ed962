#include "server/src/login/antigravity.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "platform/text.h"
#include "server/src/login/client_install.h"
#include "server/src/login/dialog.h"
#include "server/src/login/places.h"
#include "server/src/login/scan.h"

namespace vemor::login {

namespace {

log::Logger& antigravity_logger() {
  static auto& l = log::get("server::agent_login");
  return l;
}

constexpr std::string_view kScriptUrl = "https://antigravity.google/cli/install.sh";
constexpr std::size_t kScriptLimit = 1 << 20;
constexpr std::string_view kNotAScript = "stažený soubor není instalační skript";

std::string install_failure(std::string_view reason) {
  return fmt::format("Antigravity CLI se nepodařilo nainstalovat: {}", reason);
}

std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string locate_antigravity_cli(const std::vector<std::string>& agent_command) {
  if (auto named = program_from_command(agent_command, "--gemini", "VEMOR_GEMINI")) return *named;
  if (auto home = home_dir()) {
    auto installed = *home / ".local" / "bin" / "agy";
    std::error_code ec;
    if (std::filesystem::is_regular_file(installed, ec)) return installed.string();
  }
  return "agy";
}

asio::awaitable<bool> antigravity_cli_available(std::vector<std::string> agent_command,
                                                std::optional<std::filesystem::path> node_dir) {
  std::vector<std::string> argv{locate_antigravity_cli(agent_command)};
  auto answers = co_await answers_version(std::move(argv), std::move(node_dir));
  co_return answers;
}

bool looks_like_install_script(std::string_view content) {
  if (content.empty() || content.size() > kScriptLimit) return false;
  if (content.find('\0') != std::string_view::npos) return false;
  auto first = content.substr(0, content.find('\n'));
  if (!first.starts_with("#!")) return false;
  std::vector<std::string_view> words;
  for (auto word : text::split(first.substr(2), ' ')) {
    word = text::trim(word);
    if (!word.empty()) words.push_back(word);
  }
  if (words.empty()) return false;
  auto interpreter = base_name(words[0]);
  if (interpreter == "env" && words.size() > 1) interpreter = words[1];
  return interpreter == "sh" || interpreter == "bash";
}

asio::awaitable<std::optional<std::string>> install_antigravity_cli() {
  static std::atomic<std::uint64_t> downloads{0};
  auto deadline = std::chrono::steady_clock::now() + test_limit("VEMOR_TEST_INSTALL_MS", kInstallLimit);
  auto url = env_value("VEMOR_TEST_AGY_SCRIPT_URL").value_or(std::string(kScriptUrl));
  auto name = fmt::format("vemor-instalace-agy-{}-{}.sh", ::getpid(), ++downloads);
  // The script stays in memory up to its bound: curl's --max-filesize holds
  // only for an answer that announces its length, and one that sends without
  // end would fill the temporary folder until the time limit.
  process::Command curl;
  curl.program = "curl";
  curl.args = {"--fail",        "--silent", "--show-error", "--proto",       "=https",
               "--proto-redir", "=https",   "--tlsv1.2",    "--location",    "--max-filesize",
               std::to_string(kScriptLimit), "--", url};
  curl.environment = agent_program_environment(std::nullopt);
  curl.kill_group_on_exit = true;
  process::OutputOptions options;
  options.limit = deadline - std::chrono::steady_clock::now();
  options.max_bytes = kScriptLimit;
  options.kill_beyond_max = true;
  auto fetched = co_await process::run_output(std::move(curl), std::move(options));
  std::optional<std::string> refusal;
  if (!fetched) {
    refusal = install_failure(fetched.error().joined());
  } else if (fetched->cut) {
    refusal = install_failure(kNotAScript);
  } else if (fetched->timed_out || !fetched->status.success()) {
    refusal = install_failure(fetched->timed_out ? "curl nedoběhl" : last_output_line(text::to_valid_utf8(fetched->err)));
  } else if (!looks_like_install_script(fetched->out)) {
    refusal = install_failure(kNotAScript);
  }
  std::optional<std::filesystem::path> file;
  if (!refusal) {
    auto created = temp_dir::create_file(name, fetched->out);
    if (created) {
      file = std::move(*created);
    } else {
      refusal = install_failure(created.error().joined());
    }
  }
  if (refusal) {
    antigravity_logger().warn("agent: instalace Antigravity CLI odmítnuta: {}", *refusal);
    co_return refusal;
  }
  std::vector<std::string> script{file->string()};
  auto ran = co_await run_installer("sh", std::move(script), std::nullopt, deadline);
  temp_dir::remove_file(*file);
  if (ran.start_error) co_return install_failure(*ran.start_error);
  if (!ran.success) {
    antigravity_logger().warn("agent: instalace Antigravity CLI selhala: {}", log_login_output(ran.output));
    co_return install_failure(ran.timed_out ? "instalace nedoběhla ani za 10 minut" : last_output_line(ran.output));
  }
  antigravity_logger().info("agent: Antigravity CLI doinstalované");
  co_return std::nullopt;
}

}  // namespace vemor::login
