// The command line: the root command with its two global options and nine
// subcommands, and its reading into typed command values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vemor::main {

inline constexpr std::string_view kVersion = "1.5.1";
inline constexpr std::string_view kAbout = "Server \u2014 serves one working directory and one Client";
// The product's release feed; the daily check of `start` reads the same one.
inline constexpr std::string_view kReleaseFeed = "https://vemor.app/vydani.json";

struct StartOptions {
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::filesystem::path> config;
  std::string address = "0.0.0.0";
  std::optional<std::uint16_t> port;
  std::optional<std::string> service;
  std::optional<std::string> service_fingerprint;
  std::optional<std::string> pairing_address;
  std::optional<std::string> secret;
  std::optional<std::string> log;
  std::optional<std::vector<std::string>> agent_command;
  bool no_upnp = false;
  bool no_update_check = false;
};

namespace cli {
struct Start {
  StartOptions options;
};
struct Fingerprint {};
struct Status {};
struct Pair {
  std::uint64_t validity = 600;
  bool cancel = false;
};
struct Clients {
  std::optional<std::string> revoke;
};
struct Stop {};
struct Comment {
  std::int64_t task = 0;
  std::string text;
  std::optional<std::filesystem::path> working_dir;
};
struct SetupAgent {
  std::optional<std::filesystem::path> working_dir;
  bool sign_in = false;
};
struct Update {
  bool check = false;
  std::string from{kReleaseFeed};
};
}  // namespace cli

using CliCommand = std::variant<cli::Start, cli::Fingerprint, cli::Status, cli::Pair, cli::Clients, cli::Stop,
                                cli::Comment, cli::SetupAgent, cli::Update>;

struct Args {
  std::filesystem::path state_dir = "./state";
  std::optional<std::string> lang;
  CliCommand command;
};

// What reading the command line ended in when it does not go on: the program
// prints `out` and `err` and exits with `status` (help, version, a refusal, a
// lone web link).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads the argument list (program name first), applying the lone web link
// and the leading "--update" first. `environment` gives a variable's value.
using EnvLookup = std::optional<std::string> (*)(std::string_view name);
// The process's own environment; COMPUTERNAME, when no variable sets it, is
// the kernel's host name.
std::optional<std::string> process_environment(std::string_view name);
std::variant<Args, CliExit> parse_command_line(const std::vector<std::string>& argv,
                                               EnvLookup environment = nullptr);

// The same, printing and ending the process for a CliExit.
Args read_cli_matches(const std::vector<std::string>& argv);

// Where the values of --secret stand in the argument list (program name
// first; the options end at "--"): the argument's index and where the value
// begins in it (0 for a word of its own, past the "=" when it is written onto
// the option). Every user of the computer can read a process's arguments.
struct ArgumentPart {
  std::size_t index = 0;
  std::size_t offset = 0;
};
std::vector<ArgumentPart> secret_arguments(const std::vector<std::string>& argv);

// The argument list without --secret and its values: a program started
// again with this one's arguments gets the secret through its environment.
std::vector<std::string> without_secret_arguments(const std::vector<std::string>& argv);

}  // namespace vemor::main
