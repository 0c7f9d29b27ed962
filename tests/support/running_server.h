// The built Server started in a fresh state directory with a project beside
// it, as a person starts it in one terminal, and the control commands typed
// in another.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/rt/runtime.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace vemor::testing {

struct RunningServer {
  TempDir dir;
  rt::Runtime rt;
  std::unique_ptr<ServerProcess> server;
  std::uint16_t port = 0;
  std::string fingerprint;
  // The daily update check runs (the test gives the Server a feed of its own).
  bool update_check = false;

  RunningServer();

  std::filesystem::path project() const { return dir / "project"; }
  std::filesystem::path state() const { return dir / "state"; }

  // `start` with the project and the state directory as start_args gives it
  // (an agent host that cannot start unless `extra` names one), then
  // `extra`; waits for the port and fingerprint lines.
  void start(std::vector<std::string> extra = {}, RunOptions options = {});
  // A control command against the running Server.
  RunResult run(std::vector<std::string> args);

 private:
  void launch(std::vector<std::string> args, RunOptions options);
};

// The code a `pair` answer printed.
std::string printed_code(const RunResult& pair);

}  // namespace vemor::testing
