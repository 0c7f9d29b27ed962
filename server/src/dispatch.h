// The async main body: carries out the chosen subcommand.
#pragma once

#include <asio/awaitable.hpp>

#include "platform/error.h"
#include "server/src/cli/catalogue.h"
#include "server/src/cli/cli.h"
#include "server/src/control/protocol.h"

namespace vemor::main {

asio::awaitable<Result<void>> dispatch_subcommand(Args args);

// The request that `status`, `pair`, `clients` and `stop` send to the running
// Server; nothing for the other subcommands.
std::optional<control::Command> control_command(const CliCommand& command);

// The `comment` command: the Agent's comment under a task of the project
// (--dir, else the current directory) and the line that says so.
Result<std::string> comment_output(const cli::Comment& comment, const catalogue::MessageTable* table);

// The `fingerprint` command: loads or creates the identity and prints the
// creation notice (when it was made now) and the fingerprint.
Result<std::string> fingerprint_output(const std::filesystem::path& state_dir, const catalogue::MessageTable* table);

}  // namespace vemor::main
