// The process entry: reads the command line, builds the runtime, runs the
// subcommand on it and turns the outcome into the exit status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "platform/process.h"
#include "platform/rt/runtime.h"
#include "server/src/dispatch.h"

int main(int argc, char** argv) {
  using namespace vemor;
  std::vector<std::string> arguments(argv, argv + argc);
  auto args = main::read_cli_matches(arguments);
  // The Service secret is in `args` now; no child process may inherit it,
  // and the arguments, which every user of the computer can read while the
  // Server runs, no longer show it.
  ::unsetenv("VEMOR_SERVICE_SECRET");
  for (auto part : main::secret_arguments(arguments)) {
    char* value = argv[part.index] + part.offset;
    std::memset(value, '*', std::strlen(value));
  }

  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  auto outcome = runtime->block_on(main::dispatch_subcommand(std::move(args)));
  // No agent host, command or terminal outlives the Server.
  process::kill_all_groups();
  if (outcome) return 0;
  auto report = error_report(outcome.error());
  (void)std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}
