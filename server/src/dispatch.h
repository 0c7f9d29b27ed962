// The async main body: carries out the chosen subcommand.
#pragma once

#include <asio/awaitable.hpp>

#include "platform/error.h"
#include "server/src/catalogue.h"
#include "server/src/cli.h"

namespace vemor::main {

asio::awaitable<Result<void>> dispatch_subcommand(Args args);

// The `fingerprint` command: loads or creates the identity and prints the
// creation notice (when it was made now) and the fingerprint.
Result<std::string> fingerprint_output(const std::filesystem::path& state_dir, const catalogue::MessageTable* table);

}  // namespace vemor::main
