#include "tests/support/served_project.h"

#include "kernel/src/messages/pairing.h"

namespace vemor::testing {

void PairedPhone::send(const messages::ControlMessage& message) {
  auto sent = control_.send(message);
  EXPECT_TRUE(sent) << sent.error().joined();
}

std::optional<messages::ControlMessage> PairedPhone::next(std::chrono::milliseconds limit) {
  auto message = control_.recv_until(
      [](const messages::ControlMessage& next) { return !std::holds_alternative<messages::ServerState>(next); },
      limit);
  if (!message) return std::nullopt;
  return std::move(*message);
}

ServedProject::ServedProject(const std::filesystem::path& project, const std::filesystem::path& state,
                             RunOptions options, std::vector<std::string> arguments, unsigned phone_threads)
    : state_(state), rt_(phone_threads) {
  server_ = std::make_unique<ServerProcess>(start_args(project, state, std::move(arguments)), std::move(options));
  port_ = server_->port();
  fingerprint_ = server_->fingerprint();
}

std::unique_ptr<PairedPhone> ServedProject::pair(std::string language, std::optional<std::uint16_t> through) {
  std::string code;
  if (!start_code_used_) {
    code = server_->pairing_code().value_or("");
    start_code_used_ = true;
  } else {
    auto paired = run_server({"pair", "--state-dir", state_.string()});
    auto at = paired.out.find("vmpair:1:");
    EXPECT_NE(at, std::string::npos) << paired.out << paired.err;
    if (at != std::string::npos) code = paired.out.substr(at, paired.out.find('\n', at) - at);
  }
  if (!messages::parse_pairing_code(code)) {
    ADD_FAILURE() << "no pairing code: " << code;
    return nullptr;
  }
  auto phone = connect_phone(rt_, through.value_or(port_), fingerprint_, identity::generate("phone").value(), pairing_token(code),
                             std::move(language));
  if (!phone.client || !phone.control) return nullptr;
  return std::make_unique<PairedPhone>(std::move(phone.client), std::move(*phone.control));
}

}  // namespace vemor::testing
