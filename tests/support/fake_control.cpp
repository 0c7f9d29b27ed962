#include "tests/support/fake_control.h"

namespace vemor::testing {

FakeControlHandler::FakeControlHandler() {
  status_answer.working_dir = "/p";
  status_answer.agent_state = "Idle";
  status_answer.uptime_s = 7;
}

std::vector<std::string> FakeControlHandler::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeControlHandler::note(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

asio::awaitable<control::response::Status> FakeControlHandler::status() {
  note("status");
  co_return status_answer;
}

asio::awaitable<Result<control::response::Pairing>> FakeControlHandler::pair(std::uint64_t validity_s) {
  note(fmt::format("pair {}", validity_s));
  if (validity_s == failing_validity)
    co_return fail(Error("the text does not fit into a QR code").context("building the QR code"));
  co_return control::response::Pairing{"vmpair:1:x", "Q\nR", validity_s};
}

asio::awaitable<void> FakeControlHandler::pairing_cancel() {
  note("pairing_cancel");
  co_return;
}

asio::awaitable<std::vector<control::AuthorizedClient>> FakeControlHandler::clients() {
  note("clients");
  co_return std::vector<control::AuthorizedClient>{{"f", "telefon", 5, std::nullopt, "", 0}};
}

asio::awaitable<Result<bool>> FakeControlHandler::revoke(std::string hash) {
  note("revoke " + hash);
  if (fail_save) co_return fail(Error::from_errno(ENOSPC).context("writing clients.new"));
  co_return hash == known_client;
}

asio::awaitable<void> FakeControlHandler::stop() {
  note("stop");
  if (on_stop) on_stop();
  co_return;
}

}  // namespace vemor::testing
