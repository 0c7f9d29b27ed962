// The stand-in for the Claude Code program (tests/fixtures/claude), which
// every Server a test starts finds signed in unless the test says otherwise.
#pragma once

#include <filesystem>

#include "tests/support/process.h"

namespace vemor::testing {

std::filesystem::path claude_stand_in();
// The stand-in through VEMOR_CLAUDE, unless the options set or remove that
// variable.
RunOptions with_claude_stand_in(RunOptions options);

}  // namespace vemor::testing
