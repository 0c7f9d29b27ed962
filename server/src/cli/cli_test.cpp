#include "server/src/cli/cli.h"

#include <gtest/gtest.h>

#include <map>

namespace vemor::main {
namespace {

std::map<std::string, std::string> cli_env;

std::optional<std::string> lookup(std::string_view name) {
  auto it = cli_env.find(std::string(name));
  if (it == cli_env.end()) return std::nullopt;
  return it->second;
}

std::variant<Args, CliExit> parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  cli_env = std::move(env);
  args.insert(args.begin(), "vemor-server");
  return parse_command_line(args, &lookup);
}

Args ok(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  auto r = parse(args, std::move(env));
  if (auto* exit = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "refused: " << exit->err << exit->out;
    return {};
  }
  return std::get<Args>(r);
}

int refused(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  auto r = parse(args, std::move(env));
  if (auto* exit = std::get_if<CliExit>(&r)) return exit->status;
  return -1;
}

TEST(CommandLine, GlobalOptionsBeforeOrAfterTheSubcommand) {
  for (auto args : {std::vector<std::string>{"status", "--state-dir", "D"},
                    std::vector<std::string>{"--state-dir", "D", "status"}}) {
    auto a = ok(args);
    EXPECT_EQ(a.state_dir, "D");
    EXPECT_TRUE(std::holds_alternative<cli::Status>(a.command));
  }
  auto start = ok({"start", "--state-dir", "X", "--lang", "cs"});
  EXPECT_EQ(start.state_dir, "X");
  EXPECT_EQ(start.lang, "cs");
  EXPECT_EQ(ok({"fingerprint"}).state_dir, "./state");
  EXPECT_EQ(ok({"fingerprint"}).lang, std::nullopt);
}

TEST(CommandLine, LanguageFromOptionOrEnvironment) {
  EXPECT_EQ(ok({"fingerprint"}, {{"VEMOR_LANG", "de"}}).lang, "de");
  EXPECT_EQ(ok({"--lang", "cs", "fingerprint"}, {{"VEMOR_LANG", "de"}}).lang, "cs");
  EXPECT_EQ(ok({"--lang", "cs_CZ.UTF-8", "fingerprint"}).lang, "cs");
  EXPECT_EQ(ok({"--lang", "DE", "fingerprint"}).lang, "de");
  EXPECT_EQ(refused({"--lang", "xx", "fingerprint"}), 2);
  EXPECT_EQ(refused({"fingerprint"}, {{"VEMOR_LANG", "xx"}}), 2);
  EXPECT_EQ(ok({"--lang", "en", "fingerprint"}, {{"VEMOR_LANG", "xx"}}).lang, "en");
  auto missing_sub = parse({"--lang", "cs"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(missing_sub));
  EXPECT_EQ(std::get<CliExit>(missing_sub).status, 2);
}

TEST(CommandLine, StartOptions) {
  auto a = ok({"start", "--agent", "node", "host.mjs", "--port", "5", "--agent", "extra", "--no-upnp"});
  const auto& o = std::get<cli::Start>(a.command).options;
  EXPECT_EQ(o.agent_command, (std::vector<std::string>{"node", "host.mjs", "extra"}));
  EXPECT_EQ(o.port, 5);
  EXPECT_TRUE(o.no_upnp);
  EXPECT_FALSE(o.no_update_check);
  EXPECT_EQ(o.address, "0.0.0.0");

  auto plain_args = ok({"start"});
  const auto& plain = std::get<cli::Start>(plain_args.command).options;
  EXPECT_EQ(plain.agent_command, std::nullopt);
  EXPECT_EQ(plain.port, std::nullopt);
  EXPECT_EQ(plain.secret, std::nullopt);
  EXPECT_EQ(plain.working_dir, std::nullopt);

  EXPECT_EQ(std::get<cli::Start>(ok({"start", "--port", "65535"}).command).options.port, 65535);
  EXPECT_EQ(refused({"start", "--port", "65536"}), 2);
  EXPECT_EQ(refused({"start", "--port", "5", "--port", "5"}), 2);
  EXPECT_EQ(refused({"start", "--no-upnp", "--no-upnp"}), 2);

  EXPECT_EQ(std::get<cli::Start>(ok({"start"}, {{"VEMOR_SERVICE_SECRET", "s3"}}).command).options.secret, "s3");
  EXPECT_EQ(std::get<cli::Start>(ok({"start", "--secret", "cli"}, {{"VEMOR_SERVICE_SECRET", "s3"}}).command)
                .options.secret,
            "cli");
}

// The secret's places, as a word of its own and written onto the option,
// every time it is given, up to the end of the options.
TEST(CommandLine, TheSecretsPlacesInTheArguments) {
  const std::vector<std::string> argv{"vemor-server", "start", "--secret", "a", "--log", "debug",
                                      "--secret=b", "--secret=", "--", "--secret", "c"};
  auto parts = secret_arguments(argv);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].index, 3u);
  EXPECT_EQ(parts[0].offset, 0u);
  EXPECT_EQ(parts[1].index, 6u);
  EXPECT_EQ(parts[1].offset, 9u);
  EXPECT_EQ(parts[2].index, 7u);
  EXPECT_EQ(parts[2].offset, 9u);
  EXPECT_EQ(without_secret_arguments(argv),
            (std::vector<std::string>{"vemor-server", "start", "--log", "debug", "--", "--secret", "c"}));
  EXPECT_TRUE(secret_arguments({"vemor-server", "start", "--secret"}).empty());
  EXPECT_TRUE(secret_arguments({"vemor-server", "start", "--secrets=x"}).empty());
}

TEST(CommandLine, OtherSubcommands) {
  auto pair = std::get<cli::Pair>(ok({"pair"}).command);
  EXPECT_EQ(pair.validity, 600u);
  EXPECT_FALSE(pair.cancel);
  EXPECT_EQ(std::get<cli::Pair>(ok({"pair", "--validity", "0"}).command).validity, 0u);
  auto both = std::get<cli::Pair>(ok({"pair", "--validity", "30", "--cancel"}).command);
  EXPECT_TRUE(both.cancel);
  EXPECT_EQ(refused({"pair", "--validity", "-1"}), 2);
  EXPECT_EQ(refused({"pair", "--validity", "ten"}), 2);

  EXPECT_EQ(std::get<cli::Clients>(ok({"clients"}).command).revoke, std::nullopt);
  EXPECT_EQ(std::get<cli::Clients>(ok({"clients", "--revoke", "abc"}).command).revoke, "abc");

  auto comment = std::get<cli::Comment>(ok({"comment", "-12", "line one\nline two"}).command);
  EXPECT_EQ(comment.task, -12);
  EXPECT_EQ(comment.text, "line one\nline two");
  EXPECT_EQ(refused({"comment", "12"}), 2);
  EXPECT_EQ(refused({"comment", "x12", "t"}), 2);

  auto setup = std::get<cli::SetupAgent>(ok({"setup-agent", "--sign-in", "--dir", "P"}).command);
  EXPECT_TRUE(setup.sign_in);
  EXPECT_EQ(setup.working_dir, std::filesystem::path("P"));

  auto update = std::get<cli::Update>(ok({"update"}).command);
  EXPECT_FALSE(update.check);
  EXPECT_EQ(update.from, kReleaseFeed);
}

TEST(CommandLine, SpecialForms) {
  auto link = parse({"https://example.com/x"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(link));
  EXPECT_EQ(std::get<CliExit>(link).status, 0);
  EXPECT_EQ(std::get<CliExit>(link).out + std::get<CliExit>(link).err, "");
  EXPECT_EQ(refused({"HTTPS://example.com/x"}), 2);
  EXPECT_EQ(refused({"start", "https://example.com/x"}), 2);

  EXPECT_TRUE(std::get<cli::Update>(ok({"--update", "--check"}).command).check);
  EXPECT_TRUE(std::holds_alternative<cli::Update>(ok({"--update"}).command));
  EXPECT_EQ(refused({"status", "--update"}), 2);
}

// A refused command line names what is wrong with it: an option nobody
// knows is named, also when no subcommand follows it; only a line that is
// otherwise sound hears that a subcommand is missing. A flag takes no value:
// `--check=0` would otherwise download what it was meant only to look for.
TEST(CommandLine, RefusalsNameTheirReason) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"--aa", "--bb"}, "--aa --bb"},
      {{"--state-dir", "D", "--bogus"}, "--bogus"},
      {{"--bogus", "status"}, "--bogus"},
      {{"status", "--bogus"}, "--bogus"},
      {{"bogus"}, "the subcommand 'bogus' wasn't recognized"},
      {{"--state-dir", "D"}, "a subcommand is required but one was not provided"},
      {{"--lang", "cs"}, "a subcommand is required but one was not provided"},
      {{"start", "--no-upnp=false"}, "no-upnp was given"},
      {{"start", "--no-update-check=0"}, "no-update-check was given"},
      {{"pair", "--cancel=no"}, "cancel was given"},
      {{"setup-agent", "--sign-in=off"}, "sign-in was given"},
      {{"update", "--check=0"}, "check was given"},
      // Nor the value that reads as the flag itself: a flag takes none.
      {{"pair", "--cancel=true"}, "cancel was given"},
      {{"start", "--no-upnp="}, "no-upnp was given"},
      {{"update", "--check={}"}, "check was given"},
      // The version belongs to the program, not to a subcommand.
      {{"start", "-V"}, "not expected: -V"},
      {{"status", "--state-dir", "D", "--version"}, "not expected: --version"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << c.args.back();
    const auto& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.status, 2) << c.args.back();
    EXPECT_EQ(exit.out, "");
    auto first_line = exit.err.substr(0, exit.err.find('\n'));
    EXPECT_NE(first_line.find(c.says), std::string::npos) << first_line;
  }
}

// An argument that begins with "-" is an option, never the value of the one
// before it: `--log --no-upnp` forgot the level, and taking "--no-upnp" as
// the level would map the port the user asked to keep closed.
TEST(CommandLine, AnOptionIsNeverTheValueOfTheOneBefore) {
  const struct {
    std::vector<std::string> args;
    std::string names;
  } refusals[] = {
      {{"start", "--log", "--no-upnp"}, "--log: 1 required <LOG> missing"},
      {{"start", "--dir", "--no-update-check"}, "--dir: 1 required <WORKING_DIR> missing"},
      {{"start", "--secret", "-x"}, "--secret: 1 required <SECRET> missing"},
      {{"start", "--agent", "--port", "5"}, "--agent: 1 required <AGENT_COMMAND> missing"},
      {{"--state-dir", "--lang", "cs", "status"}, "--state-dir: 1 required <STATE_DIR> missing"},
      {{"status", "--lang", "--state-dir", "D"}, "--lang: 1 required <CODE> missing"},
      {{"clients", "--revoke", "-h"}, "--revoke: 1 required <REVOKE> missing"},
      {{"update", "--from", "--check"}, "--from: 1 required <FROM> missing"},
  };
  for (const auto& c : refusals) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << c.names;
    const auto& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.status, 2) << c.names;
    EXPECT_EQ(exit.out, "") << c.names;
    auto first_line = exit.err.substr(0, exit.err.find('\n'));
    EXPECT_NE(first_line.find(c.names), std::string::npos) << first_line;
  }

  // The value written onto its option is the user's to choose, an empty one
  // too: the word after it is not taken in its place.
  EXPECT_EQ(std::get<cli::Start>(ok({"start", "--log=-odd"}).command).options.log, "-odd");
  auto empty = ok({"--state-dir=", "status"});
  EXPECT_EQ(empty.state_dir, "");
  EXPECT_TRUE(std::holds_alternative<cli::Status>(empty.command));
  auto validity = parse({"pair", "--validity=", "30"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(validity));
  EXPECT_EQ(std::get<CliExit>(validity).status, 2);
  auto agent = std::get<cli::Start>(ok({"start", "--agent", "node", "--port", "5"}).command).options;
  EXPECT_EQ(agent.agent_command, (std::vector<std::string>{"node"}));
  EXPECT_EQ(agent.port, 5);
}

TEST(CommandLine, HelpAndVersion) {
  auto none = std::get<CliExit>(parse({}));
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("Server \u2014 serves one working directory and one Client"), std::string::npos);

  auto version = std::get<CliExit>(parse({"-V"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vemor-server 1.5.1\n");

  auto short_help = std::get<CliExit>(parse({"-h"}, {{"VEMOR_LANG", "cs"}}));
  EXPECT_EQ(short_help.status, 0);
  EXPECT_NE(short_help.out.find("[env: VEMOR_LANG=cs]"), std::string::npos) << short_help.out;
  EXPECT_EQ(short_help.out.find("English without it"), std::string::npos);
  EXPECT_NE(short_help.out.find("--lang <CODE>"), std::string::npos);
  auto long_help = std::get<CliExit>(parse({"--help"}));
  EXPECT_NE(long_help.out.find("English without it"), std::string::npos);

  auto start_help = std::get<CliExit>(parse({"start", "--help"}, {{"VEMOR_SERVICE_SECRET", "hush-hush"}}));
  EXPECT_EQ(start_help.status, 0);
  EXPECT_NE(start_help.out.find("VEMOR_SERVICE_SECRET"), std::string::npos);
  EXPECT_EQ(start_help.out.find("hush-hush"), std::string::npos);

  auto help_sub = std::get<CliExit>(parse({"help", "pair"}));
  EXPECT_EQ(help_sub.status, 0);
  EXPECT_NE(help_sub.out.find("--validity"), std::string::npos);
}

// The help subcommand shows what the help flags show: the program's help
// alone, a subcommand's help under the program's name. It showed its own
// help, and subcommands' usage lines without the program in front.
TEST(CommandLine, TheHelpSubcommandShowsWhatTheHelpFlagShows) {
  struct Case {
    std::vector<std::string> asked, flag;
  } cases[] = {
      {{"help"}, {"-h"}},
      {{"help", "pair"}, {"pair", "-h"}},
      {{"help", "clients"}, {"clients", "-h"}},
      {{"--lang", "cs", "help", "start"}, {"start", "-h"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.back());
    auto asked = std::get<CliExit>(parse(c.asked));
    auto flag = std::get<CliExit>(parse(c.flag));
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.err, "");
    EXPECT_EQ(asked.out, flag.out);
  }
  EXPECT_NE(std::get<CliExit>(parse({"help"})).out.find("Usage: vemor-server [OPTIONS] SUBCOMMAND"), std::string::npos);
}

}  // namespace
}  // namespace vemor::main
