#include "tests/support/running_server.h"

#include <gtest/gtest.h>

#include "kernel/src/messages/pairing.h"

namespace vemor::testing {

RunningServer::RunningServer() { std::filesystem::create_directory(dir / "project"); }

void RunningServer::start(std::vector<std::string> extra, RunOptions options) {
  auto args = start_args(project(), state(), std::move(extra));
  if (update_check) std::erase(args, std::string("--no-update-check"));
  launch(std::move(args), std::move(options));
}

void RunningServer::launch(std::vector<std::string> args, RunOptions options) {
  server = std::make_unique<ServerProcess>(args, std::move(options));
  port = server->port();
  fingerprint = server->fingerprint();
}

RunResult RunningServer::run(std::vector<std::string> args) {
  args.push_back("--state-dir");
  args.push_back(state().string());
  RunOptions options;
  options.env["VEMOR_LANG"] = std::nullopt;
  return run_server(args, options);
}

std::string printed_code(const RunResult& pair) {
  auto at = pair.out.find("vmpair:1:");
  EXPECT_NE(at, std::string::npos) << pair.out;
  if (at == std::string::npos) return {};
  return pair.out.substr(at, pair.out.find('\n', at) - at);
}

}  // namespace vemor::testing
