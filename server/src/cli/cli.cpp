#include "server/src/cli/cli.h"

#include <algorithm>
#include <charconv>

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "platform/text.h"
#include "server/src/cli/catalogue.h"

namespace vemor::main {

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value) return std::string(value);
  // The computer's name is in no variable here unless a shell exports one:
  // the kernel's host name stands where the system keeps it in COMPUTERNAME.
  if (name == "COMPUTERNAME") {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string(host);
  }
  return std::nullopt;
}

namespace {

// The values the parser fills; read into Args afterwards.
struct Matches {
  std::string state_dir = "./state";
  std::string lang;
  std::string start_dir, start_config, start_address = "0.0.0.0";
  std::uint16_t start_port = 0;
  std::string start_service, start_service_fingerprint, start_pairing_address, start_secret, start_log;
  std::vector<std::string> start_agent;
  bool start_no_upnp = false, start_no_update_check = false;
  std::uint64_t pair_validity = 600;
  bool pair_cancel = false;
  std::string clients_revoke;
  std::int64_t comment_task = 0;
  std::string comment_text, comment_dir;
  std::string setup_dir;
  bool setup_sign_in = false;
  bool update_check = false;
  std::string update_from{kReleaseFeed};
  std::string help_topic;
};

// Short help is the first paragraph of the long one without its full stop.
std::string help_text(bool long_help, std::string_view long_text) {
  if (long_help) return std::string(long_text);
  auto first = long_text.substr(0, long_text.find("\n\n"));
  if (first.ends_with('.')) first.remove_suffix(1);
  return std::string(first);
}

CLI::Option* value_name(CLI::Option* option, std::string_view name) {
  option->type_name(fmt::format("<{}>", name));
  return option;
}

CLI::Option* single(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// A flag takes no value: the parser alone would read `--check=0` as false.
CLI::Option* flag(CLI::App* app, const char* name, bool& target, std::string help) {
  auto* option = app->add_flag(name, target, std::move(help));
  option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  option->disable_flag_override();
  return option;
}

// Unsigned values are written in plain decimal digits; the number parser alone
// would take "-1" and wrap it.
const CLI::Validator kDecimalDigits(
    [](std::string& value) -> std::string {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return fmt::format("'{}' is not a non-negative decimal number", value);
      }
      return {};
    },
    "", "DIGITS");

// The same for a signed value: an optional minus, then digits. Both refuse a
// number their 64 bits cannot hold, which the number parser would clamp.
template <class T>
CLI::Validator decimal_in_range(bool allow_sign) {
  return CLI::Validator(
      [allow_sign](std::string& value) -> std::string {
        std::string_view digits = value;
        if (allow_sign && digits.starts_with('-')) digits.remove_prefix(1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
          return fmt::format("'{}' is not a decimal number", value);
        }
        T parsed{};
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (ec != std::errc() || end != value.data() + value.size()) {
          return fmt::format("'{}' does not fit in {} bits", value, sizeof(T) * 8);
        }
        return {};
      },
      "", "DECIMAL");
}

constexpr std::string_view kLangHelp =
    "The language of the output: en, cs, sk, de, pl, uk, es, fr, it.\n\n"
    "English without it. A command-line tool is read by whoever typed the command, and that is the one language "
    "they are sure to share with us \u2014 a Czech Server in an English terminal helps nobody who did not ask for "
    "it.\n\n"
    "The log is **not** translated and stays English in every language: it is read while hunting a fault, pasted "
    "into an issue and searched with grep, and a message that changes with the reader's locale can be found by "
    "nobody.";

std::unique_ptr<CLI::App> build_root_command(Matches& m, bool long_help, EnvLookup env) {
  auto app = std::make_unique<CLI::App>(std::string(kAbout), "vemor-server");
  app->set_version_flag("-V,--version", fmt::format("vemor-server {}", kVersion), "Print version");
  app->set_help_flag("-h,--help", "Print help");
  app->require_subcommand(1);
  app->fallthrough();
  app->get_formatter()->column_width(36);

  value_name(single(app->add_option("--state-dir", m.state_dir,
                                    "The state directory: identity, authorized Clients, Conversations")),
             "STATE_DIR")
      ->default_str("./state");
  auto lang_value = env("VEMOR_LANG");
  value_name(single(app->add_option(
                 "--lang", m.lang,
                 fmt::format("{} [env: VEMOR_LANG={}]", help_text(long_help, kLangHelp), lang_value.value_or("")))),
             "CODE");

  // start
  auto* start = app->add_subcommand("start", "Starts the Server");
  value_name(single(start->add_option(
                 "--dir", m.start_dir,
                 "The working directory; the current one when not given. One Server serves exactly one (FR-49)")),
             "WORKING_DIR");
  value_name(single(start->add_option("--config", m.start_config,
                                      "The configuration file. Command-line flags take precedence over it")),
             "CONFIG");
  value_name(single(start->add_option("--address", m.start_address,
                                      "The address the Server listens for the Client on")),
             "ADDRESS")
      ->default_str("0.0.0.0");
  value_name(single(start->add_option("--port", m.start_port)), "PORT")->check(kDecimalDigits)->check(CLI::Range(0, 65535));
  value_name(single(start->add_option("--service", m.start_service, "The Service address used to find the peer")),
             "SERVICE");
  value_name(single(start->add_option(
                 "--service-fingerprint", m.start_service_fingerprint,
                 "The Service certificate fingerprint. Without it the Server does not connect to the Service")),
             "SERVICE_FINGERPRINT");
  value_name(single(start->add_option("--pairing-address", m.start_pairing_address,
                                      "The address put into the pairing code when a direct connection is used. "
                                      "The default is the computer's address on the local network; the Android "
                                      "emulator wants `10.0.2.2`")),
             "PAIRING_ADDRESS");
  // The variable is named in help, its value never shown.
  value_name(single(start->add_option(
                 "--secret", m.start_secret,
                 "The shared Service secret. It is never written to the log (FR-50) [env: VEMOR_SERVICE_SECRET]")),
             "SECRET");
  value_name(single(start->add_option("--log", m.start_log)), "LOG");
  value_name(start->add_option("--agent", m.start_agent,
                               "The command for the agent host. The default is `node` and `agent-host/` next to "
                               "the Server binary"),
             "AGENT_COMMAND")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  flag(start, "--no-upnp", m.start_no_upnp,
       help_text(long_help,
                 "Do not ask the router for a port mapping (UPnP).\n\n"
                 "Without a mapping there is no direct connection behind a symmetric NAT and the relay is used. The "
                 "flag is here for networks where an open port is not welcome."));
  flag(start, "--no-update-check", m.start_no_update_check,
       "Do not ask the web once a day whether a newer Server exists");

  app->add_subcommand("fingerprint", "Prints the fingerprint of the Server identity");
  app->add_subcommand("status", "Shows the state of a running Server (FR-51)");

  auto* pair = app->add_subcommand("pair", "Generates a pairing code and shows it as a QR code (FR-2, FR-53)");
  value_name(single(pair->add_option(
                 "--validity", m.pair_validity,
                 help_text(long_help,
                           "The validity of the code in seconds; 0 = no expiry.\n\n"
                           "A code without an expiry **survives a restart** of the Server and waits until somebody "
                           "uses it. Handy for a phone that is not at hand right now \u2014 and it is worth knowing "
                           "that whoever gets to the code first pairs."))),
             "VALIDITY")
      ->default_str("600")
      ->check(kDecimalDigits)
      ->check(decimal_in_range<std::uint64_t>(false));
  flag(pair, "--cancel", m.pair_cancel, "Invalidates a code that is still valid");

  auto* clients = app->add_subcommand("clients", "Lists the authorized Clients (FR-6)");
  value_name(single(clients->add_option("--revoke", m.clients_revoke,
                                        "Revokes a Client by fingerprint. It also ends its running connection")),
             "REVOKE");

  app->add_subcommand("stop", "Shuts a running Server down in an orderly way (FR-52)");

  auto* comment = app->add_subcommand(
      "comment", help_text(long_help,
                           "Writes a comment under a task \u2014 **the Agent's way of answering** (FR-230a).\n\n"
                           "It goes **straight into the project's database**, not through the running Server. The "
                           "Agent works in the project directory, so `.vemor/tasks.db` is right there; going through "
                           "the Server would mean it had to know the state directory, which it has no business "
                           "knowing and which differs from Server to Server."));
  value_name(comment->add_option("task", m.comment_task,
                                 "The task's number \u2014 the one shown in `.vemor/TASKS.md` in brackets")
                 ->required()
                 ->check(decimal_in_range<std::int64_t>(true)),
             "TASK");
  value_name(comment->add_option("text", m.comment_text, "The text. On several lines too, in quotes")->required(),
             "TEXT");
  value_name(single(comment->add_option("--dir", m.comment_dir,
                                        "The project directory; the current one when not given")),
             "WORKING_DIR");

  auto* setup = app->add_subcommand(
      "setup-agent",
      help_text(long_help,
                "Sets the Agent up \u2014 installs Claude Code and signs in \u2014 without starting the Server.\n\n"
                "The same wizard `start` runs in a terminal, on its own. The desktop window starts its Server in the "
                "background, where nobody could answer the wizard; it opens a terminal with this command instead, "
                "and restarts the Server once it is done."));
  value_name(single(setup->add_option("--dir", m.setup_dir, "The project directory; the current one when not given")),
             "WORKING_DIR");
  flag(setup, "--sign-in", m.setup_sign_in,
       "Sign in again even when Claude Code says it is signed in \u2014 an expired OAuth token looks signed in "
       "until the Agent tries to use it");

  auto* update = app->add_subcommand(
      "update", help_text(long_help,
                          "Downloads the installer of the newest Server into Downloads (`vemor-server --update`).\n\n"
                          "It **does not install**: the installer needs rights the Server does not have, and on "
                          "Windows a running binary cannot overwrite itself. See `aktualizace::stahni`."));
  flag(update, "--check", m.update_check, "Only say whether something newer exists, and download nothing");
  value_name(single(update->add_option("--from", m.update_from, "Where to publish the release from. For testing")),
             "FROM")
      ->default_str(std::string(kReleaseFeed));

  auto* help = app->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", m.help_topic);

  for (auto* sub : app->get_subcommands({})) sub->fallthrough();
  return app;
}

std::string usage_of(const CLI::App& app) {
  auto formatter = std::make_shared<CLI::Formatter>();
  return formatter->make_usage(&app, app.get_name());
}

CliExit refusal(const CLI::App& app, std::string_view message) {
  return CliExit{2, "",
                 fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage_of(app))};
}

// A command line without a subcommand is told which ones there are.
std::string missing_subcommand(const CLI::App& app) {
  std::string names;
  for (const auto* sub : app.get_subcommands({})) {
    if (sub->get_name() == "help") continue;
    if (!names.empty()) names += ", ";
    names += sub->get_name();
  }
  return fmt::format("a subcommand is required but one was not provided; the subcommands are: {}", names);
}

// The subcommand the argument names, if any.
const CLI::App* subcommand_named(const CLI::App& app, const std::string& arg) {
  for (const auto* sub : app.get_subcommands({})) {
    if (sub->check_name(arg)) return sub;
  }
  return nullptr;
}

// The first argument in the subcommand's place, when it names none of them:
// the parser alone would only say that a subcommand is missing.
std::optional<std::string> unknown_subcommand(const CLI::App& app, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--") return std::nullopt;
    if (a == "--state-dir" || a == "--lang") {
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    if (subcommand_named(app, a)) return std::nullopt;
    return a;
  }
  return std::nullopt;
}

// What the parser would misread, as its refusal. An option that asks for a
// value and is followed by another option instead: the parser would take
// that option for the value (`--log --no-upnp` would log at level
// "--no-upnp" and map the port after all); a value that begins with "-" is
// given written onto its option, `--log=-x`. And the version after a
// subcommand: a subcommand hands the root what it does not know, for the
// global options, and the version is the program's, not a subcommand's.
std::optional<std::string> misread_option(const CLI::App& root, const std::vector<std::string>& args) {
  const CLI::App* current = &root;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--") return std::nullopt;
    if (current != &root && (a == "-V" || a == "--version")) return CLI::ExtrasError({a}).what();
    if (!a.starts_with("--")) {
      if (current == &root && !a.starts_with("-")) {
        if (const auto* sub = subcommand_named(root, a)) current = sub;
      }
      continue;
    }
    auto eq = a.find('=');
    auto name = a.substr(0, eq);
    const CLI::Option* option = current->get_option_no_throw(name);
    // The global options stand after the subcommand too.
    if (!option && current != &root) option = root.get_option_no_throw(name);
    if (eq != std::string::npos) {
      // A flag takes no value: the parser lets through the one that reads as
      // the flag itself (`--cancel=true`, `--no-upnp=`).
      if (option && option->get_items_expected_max() == 0) {
        return CLI::ArgumentMismatch::FlagOverride(option->get_single_name()).what();
      }
      continue;
    }
    if (!option || option->get_items_expected_min() == 0) continue;
    if (i + 1 < args.size() && args[i + 1].size() > 1 && args[i + 1].starts_with("-")) {
      // Told as the parser tells a value missing at the end of the line.
      return CLI::ArgumentMismatch::TypedAtLeast(option->get_name(), option->get_items_expected_min(),
                                                 option->get_type_name())
          .what();
    }
    ++i;
  }
  return std::nullopt;
}

template <class T>
std::optional<T> optional_value(const CLI::App* sub, const char* name, const T& value) {
  if (sub->count(name) == 0) return std::nullopt;
  return value;
}

}  // namespace

std::variant<Args, CliExit> parse_command_line(const std::vector<std::string>& argv, EnvLookup environment) {
  EnvLookup env = environment ? environment : &process_environment;

  // The sign-in tool opens links with this program as its browser: such a run
  // must do nothing at all.
  if (argv.size() == 2 && (argv[1].starts_with("https://") || argv[1].starts_with("http://"))) {
    return CliExit{0, "", ""};
  }
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (!args.empty() && args[0] == "--update") args[0] = "update";

  bool long_help = false;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--help") long_help = true;
  }
  Matches m;
  auto app = build_root_command(m, long_help, env);

  if (args.empty()) return CliExit{2, "", app->help()};
  if (auto misread = misread_option(*app, args)) return refusal(*app, *misread);

  // CLI11 takes the arguments in reverse order. An empty value written onto
  // its option (`--state-dir=`) is handed over as a word of its own: CLI11
  // would take the next word for it (`--state-dir= status`).
  std::vector<std::string> reversed;
  bool options_end = false;
  for (const auto& a : args) {
    if (a == "--") options_end = true;
    if (!options_end && a.size() > 3 && a.starts_with("--") && a.find('=') == a.size() - 1) {
      reversed.push_back(a.substr(0, a.size() - 1));
      reversed.emplace_back();
    } else {
      reversed.push_back(a);
    }
  }
  std::reverse(reversed.begin(), reversed.end());
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app->help(), ""};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    if (auto unknown = unknown_subcommand(*app, args)) {
      return refusal(*app, fmt::format("the subcommand '{}' wasn't recognized", *unknown));
    }
    if (app->get_subcommands().empty() && dynamic_cast<const CLI::RequiredError*>(&e)) {
      // The parser checks for the subcommand before it looks at what it
      // could not place: an unknown option is the fault to name.
      auto extras = app->remaining();
      // It was handed the arguments last first.
      std::reverse(extras.begin(), extras.end());
      if (!extras.empty()) return refusal(*app, CLI::ExtrasError(extras).what());
      return refusal(*app, missing_subcommand(*app));
    }
    return refusal(*app, e.what());
  }

  auto selected = app->get_subcommands();
  if (selected.empty()) return refusal(*app, missing_subcommand(*app));
  const CLI::App* sub = selected.front();
  const std::string& name = sub->get_name();

  if (name == "help") {
    // CLI11's help() follows the selected subcommand, here `help` itself,
    // and names a subcommand without the program in front: the formatter is
    // asked for what the help flags show.
    if (m.help_topic.empty()) {
      return CliExit{0, app->get_formatter()->make_help(app.get(), app->get_name(), CLI::AppFormatMode::Normal), ""};
    }
    try {
      return CliExit{0, app->get_subcommand(m.help_topic)->help(app->get_name()), ""};
    } catch (const CLI::OptionNotFound&) {
      return refusal(*app, fmt::format("the subcommand '{}' wasn't recognized", m.help_topic));
    }
  }

  Args out;
  out.state_dir = m.state_dir;
  std::optional<std::string> lang_text;
  if (app->count("--lang")) {
    lang_text = m.lang;
  } else if (auto value = env("VEMOR_LANG")) {
    lang_text = *value;
  }
  if (lang_text && !text::is_utf8(*lang_text)) {
    return refusal(*app, "invalid UTF-8 was detected in the value of '--lang <CODE>'");
  }
  if (lang_text) {
    auto parsed = catalogue::parse_language(*lang_text);
    if (!parsed) {
      return refusal(*app, fmt::format("invalid value '{}' for '--lang <CODE>': {}", *lang_text, parsed.error()));
    }
    out.lang = *parsed;
  }

  if (name == "start") {
    StartOptions o;
    if (sub->count("--dir")) o.working_dir = m.start_dir;
    if (sub->count("--config")) o.config = m.start_config;
    o.address = m.start_address;
    o.port = optional_value(sub, "--port", m.start_port);
    o.service = optional_value(sub, "--service", m.start_service);
    o.service_fingerprint = optional_value(sub, "--service-fingerprint", m.start_service_fingerprint);
    o.pairing_address = optional_value(sub, "--pairing-address", m.start_pairing_address);
    o.secret = optional_value(sub, "--secret", m.start_secret);
    if (!o.secret) o.secret = env("VEMOR_SERVICE_SECRET");
    o.log = optional_value(sub, "--log", m.start_log);
    o.agent_command = optional_value(sub, "--agent", m.start_agent);
    o.no_upnp = m.start_no_upnp;
    o.no_update_check = m.start_no_update_check;
    out.command = cli::Start{std::move(o)};
  } else if (name == "fingerprint") {
    out.command = cli::Fingerprint{};
  } else if (name == "status") {
    out.command = cli::Status{};
  } else if (name == "pair") {
    out.command = cli::Pair{m.pair_validity, m.pair_cancel};
  } else if (name == "clients") {
    out.command = cli::Clients{optional_value(sub, "--revoke", m.clients_revoke)};
  } else if (name == "stop") {
    out.command = cli::Stop{};
  } else if (name == "comment") {
    cli::Comment c{m.comment_task, m.comment_text, std::nullopt};
    if (sub->count("--dir")) c.working_dir = m.comment_dir;
    out.command = std::move(c);
  } else if (name == "setup-agent") {
    cli::SetupAgent s;
    if (sub->count("--dir")) s.working_dir = m.setup_dir;
    s.sign_in = m.setup_sign_in;
    out.command = s;
  } else if (name == "update") {
    out.command = cli::Update{m.update_check, m.update_from};
  } else {
    return refusal(*app, fmt::format("the subcommand '{}' wasn't recognized", name));
  }
  return out;
}

Args read_cli_matches(const std::vector<std::string>& argv) {
  auto parsed = parse_command_line(argv);
  if (auto* args = std::get_if<Args>(&parsed)) return std::move(*args);
  auto& exit = std::get<CliExit>(parsed);
  std::cout << exit.out << std::flush;
  std::cerr << exit.err << std::flush;
  std::exit(exit.status);
}

std::vector<ArgumentPart> secret_arguments(const std::vector<std::string>& argv) {
  constexpr std::string_view kOption = "--secret";
  std::vector<ArgumentPart> parts;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a == kOption) {
      if (i + 1 < argv.size()) parts.push_back({i + 1, 0});
      ++i;
    } else if (a.size() > kOption.size() && a.starts_with(kOption) && a[kOption.size()] == '=') {
      parts.push_back({i, kOption.size() + 1});
    }
  }
  return parts;
}

std::vector<std::string> without_secret_arguments(const std::vector<std::string>& argv) {
  std::vector<bool> dropped(argv.size(), false);
  for (auto part : secret_arguments(argv)) {
    dropped[part.index] = true;
    if (part.offset == 0) dropped[part.index - 1] = true;
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (!dropped[i]) kept.push_back(argv[i]);
  }
  return kept;
}

}  // namespace vemor::main
