// The Agent's part of `start` and the `setup-agent` command: what is stored
// about the Agent is applied to the settings, Claude Code is asked whether it
// is signed in, the wizard runs in a terminal when it is not, and `start`
// asks the approvals question and falls back to demo mode (the guide answers
// Prompts) when the Agent is still not ready.
#pragma once

#include <asio/awaitable.hpp>

#include "server/src/cli/catalogue.h"
#include "server/src/cli/settings.h"
#include "server/src/login/agent_setup.h"

namespace vemor::login {

// An API key becomes the settings' key, a token the process-wide token, a
// node directory the settings' one; a `claude` path is appended to the host
// command as "--claude <path>" unless the command names one already.
void apply_agent_setup(main::Settings& settings, const AgentSetup& setup);
// The stored Agent choice replaces the host command (unless it is the one
// running already); a device Gemini key becomes the process-wide key.
void load_agent_choice(main::Settings& settings);
// The approvals question on a terminal; elsewhere `current` stays.
asio::awaitable<bool> ask_yes_no(bool current, const catalogue::MessageTable* table);

// Runs once, before the identity: the settings changed (demo mode when the
// Agent is not ready). Never fails.
asio::awaitable<main::Settings> agent_step(main::Settings settings, const catalogue::MessageTable* table);

// `setup-agent`: the wizard alone and one verdict line.
asio::awaitable<void> setup_agent_wizard(main::Settings settings, const catalogue::MessageTable* table,
                                         bool sign_in);

}  // namespace vemor::login
