// The sign-in values the whole process shares: the Claude OAuth token (from
// agent.json at start, or a sign-in from the Client) and the Gemini API key
// (from the device keys). Every start of the agent host and every sign-in
// check reads them here. Neither is ever logged.
#pragma once

#include <optional>
#include <string>

namespace vemor::login {

std::optional<std::string> oauth_token();
void set_oauth_token(std::optional<std::string> token);

std::optional<std::string> gemini_key();
void set_gemini_key(std::optional<std::string> key);

}  // namespace vemor::login
