#include "server/src/login/key_check.h"

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/text.h"
#include "server/src/login/dialog.h"
#include "server/src/login/places.h"

namespace vemor::login {

namespace {

constexpr auto kKeyCheckLimit = std::chrono::seconds(20);
constexpr std::size_t kKeyCheckOutput = 64 << 10;

struct VendorTexts {
  std::string_view name;
  std::string_view with;  // after "Spojení s"
  std::string_view base;
  std::string_view path;
  std::string_view headers;  // a JavaScript object literal; K is the key
};

const VendorTexts& vendor_texts(KeyVendor vendor) {
  static const VendorTexts anthropic{"Anthropic", "Anthropicem", "https://api.anthropic.com", "/v1/models?limit=1",
                                     R"({"x-api-key":K,"anthropic-version":"2023-06-01"})"};
  static const VendorTexts google{"Google", "Googlem", "https://generativelanguage.googleapis.com",
                                  "/v1beta/models?pageSize=1", R"({"x-goog-api-key":K})"};
  static const VendorTexts openai{"OpenAI", "OpenAI", "https://api.openai.com", "/v1/models",
                                  R"({"authorization":"Bearer "+K})"};
  switch (vendor) {
    case KeyVendor::anthropic:
      return anthropic;
    case KeyVendor::google:
      return google;
    case KeyVendor::openai:
      break;
  }
  return openai;
}

// A key the request cannot carry (a line break pasted into it) comes back
// whole in the fetch error's text, and that text is logged and shown.
std::string without_key(std::string output, std::string_view key) {
  constexpr std::string_view kMasked = "<klíč>";
  if (key.empty()) return output;
  for (auto at = output.find(key); at != std::string::npos; at = output.find(key, at + kMasked.size())) {
    output.replace(at, key.size(), kMasked);
  }
  return output;
}

bool rejecting(KeyVendor vendor, std::string_view status) {
  if (status == "401" || status == "403") return true;
  return vendor == KeyVendor::google && status == "400";
}

}  // namespace

std::optional<KeyVendor> key_vendor(std::string_view text, bool codex_chosen) {
  if (text.size() >= 10 && text.starts_with("sk-ant-api")) return KeyVendor::anthropic;
  if (text.size() >= 4 && text.starts_with("AIza")) return KeyVendor::google;
  if (text.size() >= 3 && text.starts_with("sk-") && codex_chosen) return KeyVendor::openai;
  return std::nullopt;
}

std::string key_check_script(KeyVendor vendor, std::string_view base) {
  const auto& t = vendor_texts(vendor);
  return fmt::format(
      "const K=process.env.VEMOR_KLIC;fetch({},{{headers:{}}})"
      ".then(r=>console.log(r.status)).catch(e=>console.log(\"chyba \"+e.message))",
      text::quoted(std::string(base) + std::string(t.path)), t.headers);
}

std::optional<std::string> judge_key_check(KeyVendor vendor, std::string_view output) {
  const auto& t = vendor_texts(vendor);
  auto line = text::trim(output);
  if (line == "200") return std::nullopt;
  if (rejecting(vendor, line)) return fmt::format("{} klíč odmítl — zkontroluj, že je celý a platný.", t.name);
  if (line.size() >= 5 && line.starts_with("chyba")) return fmt::format("Spojení s {} selhalo ({}).", t.with, line);
  return fmt::format("{} odpověděl nečekaně ({}).", t.name, line);
}

asio::awaitable<std::optional<std::string>> check_key(KeyVendor vendor, std::optional<std::filesystem::path> node_dir,
                                                      std::string key) {
  const auto& t = vendor_texts(vendor);
  auto base = env_value("VEMOR_TEST_MODEL_LIST_BASE").value_or(std::string(t.base));
  process::Command command;
  command.program = node_program(node_dir);
  command.args = {"-e", key_check_script(vendor, base)};
  command.environment = agent_program_environment(node_dir);
  process::set_variable(command.environment, "VEMOR_KLIC", key);
  command.kill_group_on_exit = true;
  process::OutputOptions options;
  options.limit = test_limit("VEMOR_TEST_KEY_CHECK_MS", kKeyCheckLimit);
  options.max_bytes = kKeyCheckOutput;
  auto ran = co_await process::run_output(std::move(command), std::move(options));
  if (!ran) co_return fmt::format("Klíč nejde ověřit, node se nespustil: {}", ran.error().joined());
  if (ran->timed_out) co_return fmt::format("{} na ověření klíče neodpověděl.", t.name);
  co_return judge_key_check(vendor, without_key(text::to_valid_utf8(ran->out), key));
}

}  // namespace vemor::login
