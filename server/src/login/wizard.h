// The console setup wizard: offers to install Claude Code, asks how the
// Agent is to sign in (the Claude subscription through the CLI's own
// sign-in, or a pasted API key) and saves the choice in agent.json. It needs
// a terminal on standard input; without one it does nothing. Every text goes
// through the message catalogue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "server/src/cli/catalogue.h"
#include "server/src/login/agent_setup.h"

namespace vemor::login {

bool stdin_is_terminal();
// Prints the text on standard output and flushes it.
void print(std::string_view text);
void print_line(std::string_view text);
// One line from standard input (without its line end); none at the end of
// the input or on a read error. Read off the runtime's threads.
asio::awaitable<std::optional<std::string>> read_line();

// The prompt, a blank, then the answer trimmed (empty on a failed read).
asio::awaitable<std::string> read_answer(std::string prompt);
// The question with {0} = "[Y/n]"; a failed read or an empty answer is yes.
asio::awaitable<bool> ask_yes(const catalogue::MessageTable* table, std::string question_key);

// `saved`: a stored sign-in does not work (or a new one was asked for);
// `missing`: Claude Code cannot be started; `claude`: the program the sign-in
// check found (a path, or the bare name when it found none), which signs in
// unless the wizard installs another.
asio::awaitable<std::optional<AgentSetup>> run_setup(std::filesystem::path state_dir, bool saved, bool missing,
                                                     std::string claude, const catalogue::MessageTable* table);

}  // namespace vemor::login
