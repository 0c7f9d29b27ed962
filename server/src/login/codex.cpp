#include "server/src/login/codex.h"

#include <array>
#include <memory>
#include <mutex>
#include <span>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "server/src/login/client_install.h"
#include "server/src/login/places.h"
#include "server/src/login/scan.h"

namespace vemor::login {

namespace {

using CodexJson = nlohmann::json;

constexpr auto kCodexLoginLimit = std::chrono::seconds(960);

// How to end a running app server from the sign-in task.
struct AppServerKiller {
  std::mutex lock;
  std::optional<process::Killer> killer;
  bool killed = false;

  void kill() {
    std::lock_guard guard(lock);
    killed = true;
    if (killer) killer->kill_group();
  }
};

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

// A member of an object; null for a missing one or a value that is no object.
const CodexJson& json_member(const CodexJson& value, const char* name) {
  static const CodexJson null;
  if (!value.is_object()) return null;
  auto it = value.find(name);
  return it == value.end() ? null : *it;
}

std::string text_or_empty(const CodexJson& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

bool is_id_two(const CodexJson& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() == 2;
  if (id.is_number_integer()) return id.get<std::int64_t>() == 2;
  return false;
}

// The app server's output as lines (a carriage return before the line feed
// dropped); a line longer than kAppServerLine is read through and skipped.
class AppServerLines {
 public:
  explicit AppServerLines(process::ReadPipe pipe) : pipe_(std::move(pipe)) {}

  // None at the end of the output.
  asio::awaitable<Result<std::optional<std::string>>> next() {
    while (true) {
      auto end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        if (skipping_) {
          skipping_ = false;
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return std::optional<std::string>(std::move(line));
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty() || skipping_) co_return std::optional<std::string>();
        std::string last = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        co_return std::optional<std::string>(std::move(last));
      }
      if (buffer_.size() > kAppServerLine) {
        buffer_.clear();
        scanned_ = 0;
        skipping_ = true;
      }
      std::array<char, 8192> chunk{};
      auto n = co_await pipe_.read_some(std::span<char>(chunk));
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk.data(), *n);
      }
    }
  }

 private:
  process::ReadPipe pipe_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool skipping_ = false;
  bool ended_ = false;
};

// Ends a child's process group when it goes out of scope.
struct ChildGroupEnd {
  std::shared_ptr<process::Child> child;
  ~ChildGroupEnd() { child->kill_group(); }
};

asio::awaitable<void> reap(std::shared_ptr<process::Child> child) { (void)co_await child->wait(); }

asio::awaitable<Result<void>> codex_conversation(std::string cli, std::filesystem::path working_dir,
                                                 std::optional<std::string> api_key, KindSender kinds,
                                                 std::optional<std::filesystem::path> node_dir,
                                                 std::shared_ptr<AppServerKiller> killer) {
  auto executor = co_await asio::this_coro::executor;
  auto argv = codex_command(cli, node_dir);
  process::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.args.push_back("app-server");
  command.cwd = std::move(working_dir);
  command.environment = agent_program_environment(node_dir);
  command.in = process::Stdio::pipe;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::null;
  command.kill_group_on_exit = true;
  auto child = process::Child::spawn(executor, command);
  if (!child) co_return fail("Codex se nespustil: " + child.error().joined());
  if (killer) {
    std::lock_guard guard(killer->lock);
    killer->killer = child->killer();
    if (killer->killed) child->kill_group();
  }
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  if (!input.is_open()) co_return fail("Codex: bez vstupu");
  if (!output.is_open()) co_return fail("Codex: bez výstupu");
  // The app server's exit ends its output even when a job it left behind
  // holds the pipe: the exit is awaited beside the reading, and reaping it
  // ends the rest of its group. However the sign-in ends, the group goes.
  auto held = std::make_shared<process::Child>(std::move(*child));
  ChildGroupEnd end_group{held};
  auto reaping = reap(held);
  (void)rt::spawn(executor, std::move(reaping), "Codex app server exit");
  AppServerLines lines(std::move(output));
  auto messages = codex_login_messages(api_key);
  auto written = co_await input.write_all(messages);
  if (!written) co_return fail("Codex: " + written.error().joined());
  while (true) {
    auto line = co_await lines.next();
    if (!line) co_return fail("Codex: " + line.error().joined());
    if (!*line) co_return fail("Codex skončil dřív, než přihlášení doběhlo.");
    auto decided = read_codex_line(**line);
    if (decided.link) (void)kinds.try_send(std::move(*decided.link));
    // An app server may quote the key it was handed in its refusal, and the
    // failure goes into the log as well as to the phones.
    if (decided.failure) {
      co_return fail(api_key ? mask_codes(std::move(*decided.failure), {*api_key}) : std::move(*decided.failure));
    }
    if (decided.done) co_return Result<void>();
  }
}

struct CodexDecision {
  enum Source { conversation, timer, stop } source = conversation;
  Result<void> result;
};
using DecisionSender = rt::Queue<CodexDecision>::Sender;

asio::awaitable<void> codex_conversation_task(std::string cli, std::filesystem::path working_dir,
                                              std::optional<std::string> api_key, KindSender kinds,
                                              std::optional<std::filesystem::path> node_dir,
                                              std::shared_ptr<AppServerKiller> killer, DecisionSender decisions) {
  auto result = co_await codex_conversation(std::move(cli), std::move(working_dir), std::move(api_key),
                                            std::move(kinds), std::move(node_dir), std::move(killer));
  (void)decisions.try_send(CodexDecision{CodexDecision::conversation, std::move(result)});
}

asio::awaitable<void> codex_timer_task(std::chrono::milliseconds limit, DecisionSender decisions) {
  co_await rt::sleep(limit);
  (void)decisions.try_send(CodexDecision{CodexDecision::timer, Result<void>()});
}

asio::awaitable<void> codex_stop_task(rt::Queue<bool>::Receiver stop, DecisionSender decisions) {
  while (true) {
    auto value = co_await stop.recv();
    if (!value) break;
  }
  (void)decisions.try_send(CodexDecision{CodexDecision::stop, Result<void>()});
}

}  // namespace

std::string locate_codex_cli(const std::vector<std::string>& agent_command) {
  return program_from_command(agent_command, "--codex", "VEMOR_CODEX").value_or("codex");
}

std::vector<std::string> codex_command(const std::string& cli, const std::optional<std::filesystem::path>& node_dir) {
  if (is_script(cli)) return {node_program(node_dir), cli};
  return {cli};
}

asio::awaitable<bool> codex_cli_available(std::vector<std::string> agent_command,
                                          std::optional<std::filesystem::path> node_dir) {
  auto argv = codex_command(locate_codex_cli(agent_command), node_dir);
  auto answers = co_await answers_version(std::move(argv), std::move(node_dir));
  co_return answers;
}

asio::awaitable<std::optional<std::string>> install_codex_cli(std::optional<std::filesystem::path> node_dir) {
  auto deadline = std::chrono::steady_clock::now() + test_limit("VEMOR_TEST_INSTALL_MS", kInstallLimit);
  auto npm = node_dir ? (*node_dir / "npm").string() : std::string("npm");
  std::vector<std::string> args{"install", "-g", std::string(kCodexPackage)};
  auto run = co_await run_installer(std::move(npm), std::move(args), node_dir, deadline);
  if (run.start_error) co_return "Codex CLI se nepodařilo nainstalovat, npm se nespustil: " + *run.start_error;
  if (run.success) co_return std::nullopt;
  co_return "Codex CLI se nepodařilo nainstalovat: " + last_output_line(run.output);
}

std::string codex_login_messages(const std::optional<std::string>& api_key) {
  CodexJson initialize = {{"id", 1},
                     {"method", "initialize"},
                     {"params", {{"capabilities", nullptr}, {"clientInfo", {{"name", "vemor"}, {"title", "vemor"}, {"version", "1"}}}}}};
  CodexJson initialized = {{"method", "initialized"}};
  CodexJson params = api_key ? CodexJson{{"apiKey", *api_key}, {"type", "apiKey"}} : CodexJson{{"type", "chatgptDeviceCode"}};
  CodexJson start = {{"id", 2}, {"method", "account/login/start"}, {"params", params}};
  std::string out;
  for (const auto* message : {&initialize, &initialized, &start}) {
    out += message->dump(-1, ' ', false, CodexJson::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

CodexLine read_codex_line(std::string_view line) {
  CodexLine decided;
  auto message = CodexJson::parse(line, nullptr, false);
  if (message.is_discarded()) return decided;
  if (is_id_two(json_member(message, "id"))) {
    if (message.is_object() && message.contains("error")) {
      const auto& text = json_member(json_member(message, "error"), "message");
      decided.failure = "Codex přihlášení odmítl: " + (text.is_string() ? text.get<std::string>() : std::string("?"));
      return decided;
    }
    const auto& result = json_member(message, "result");
    const auto& type = json_member(result, "type");
    if (type.is_string() && type.get<std::string>() == "chatgptDeviceCode") {
      decided.link = LinkAndCode{text_or_empty(json_member(result, "verificationUrl")),
                                 text_or_empty(json_member(result, "userCode"))};
    }
    return decided;
  }
  const auto& method = json_member(message, "method");
  if (method.is_string() && method.get<std::string>() == "account/login/completed") {
    const auto& params = json_member(message, "params");
    const auto& success = json_member(params, "success");
    if (success.is_boolean() && success.get<bool>()) {
      decided.done = true;
    } else {
      const auto& error = json_member(params, "error");
      decided.failure = error.is_string() ? error.get<std::string>() : std::string("Přihlášení Codexu se nepodařilo.");
    }
  }
  return decided;
}

asio::awaitable<Result<void>> codex_device_login(std::string cli, std::filesystem::path working_dir,
                                                 std::optional<std::string> api_key, KindSender kinds,
                                                 std::optional<std::filesystem::path> node_dir) {
  auto result = co_await codex_conversation(std::move(cli), std::move(working_dir), std::move(api_key),
                                            std::move(kinds), std::move(node_dir), nullptr);
  co_return result;
}

asio::awaitable<void> codex_login_with_timeout(std::string cli, std::filesystem::path working_dir,
                                               std::optional<std::filesystem::path> node_dir,
                                               std::optional<std::string> api_key, KindSender kinds,
                                               rt::Queue<bool>::Receiver stop) {
  auto executor = co_await asio::this_coro::executor;
  auto [decisions, decided] = rt::Queue<CodexDecision>::unbounded();
  auto killer = std::make_shared<AppServerKiller>();
  rt::spawn(executor,
            codex_conversation_task(std::move(cli), std::move(working_dir), std::move(api_key), kinds,
                                    std::move(node_dir), killer, decisions),
            "Codex sign-in");
  rt::spawn(executor, codex_timer_task(test_limit("VEMOR_TEST_CODEX_LOGIN_MS", kCodexLoginLimit), decisions),
            "Codex sign-in time limit");
  rt::spawn(executor, codex_stop_task(std::move(stop), decisions), "Codex sign-in stop");
  decisions = {};
  auto first = co_await decided.recv();
  decided.close();
  killer->kill();
  if (!first) co_return;
  switch (first->source) {
    case CodexDecision::conversation:
      if (first->result) {
        (void)kinds.try_send(SignInComplete{});
      } else {
        (void)kinds.try_send(Failed{first->result.error().joined()});
      }
      break;
    case CodexDecision::timer:
      (void)kinds.try_send(Failed{"Přihlášení Codexu vypršelo — začni znovu."});
      break;
    case CodexDecision::stop:
      break;
  }
}

}  // namespace vemor::login
