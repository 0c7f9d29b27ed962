// The sign-ins from the Client of the Agents other than Claude Code: Codex
// through its app server, Gemini through the Antigravity CLI's own dialog.
// Each installs its CLI first when the CLI does not answer; after one install
// that ended well a CLI still missing is a failure, not another install.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/src/session/shared.h"

namespace vemor::session {

// `after_install`: the sign-in loop comes back after an install of this
// Agent's CLI.
asio::awaitable<void> codex_login_from_app(std::shared_ptr<SessionShared> shared, std::optional<std::string> api_key,
                                           bool after_install);
asio::awaitable<void> gemini_login_from_app(std::shared_ptr<SessionShared> shared, bool after_install);

}  // namespace vemor::session
