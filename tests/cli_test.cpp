// The command line as a person meets it: the built binary, its output and
// its exit status.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::testing::cli_test {
namespace {

constexpr std::string_view kLanguageList = "en, cs, sk, de, pl, uk, es, fr, it";

RunOptions clean_env() {
  RunOptions options;
  options.env["VEMOR_LANG"] = std::nullopt;
  options.env["VEMOR_SERVICE_SECRET"] = std::nullopt;
  return options;
}

std::string openssl_fingerprint(const std::filesystem::path& cert) {
  auto r = run_program({"openssl", "x509", "-inform", "DER", "-in", cert.string(), "-noout", "-fingerprint", "-sha256"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto eq = r.out.find('=');
  std::string hex;
  for (char c : r.out.substr(eq + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  return hex;
}

TEST(Cli, VersionHelpAndRefusals) {
  auto version = run_server({"--version"}, clean_env());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vemor-server 1.5.1\n");

  auto bare = run_server({}, clean_env());
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("fingerprint"), std::string::npos) << bare.err;

  auto help = run_server({"--help"}, clean_env());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("The log is **not** translated"), std::string::npos) << help.out;

  struct Case {
    std::vector<std::string> args;
  } refused[] = {
      {{"frobnicate"}},
      {{"fingerprint", "--frobnicate"}},
      {{"--update-now"}},
      {{"fingerprint", "--update"}},
      {{"start", "--port", "65536"}},
      {{"start", "--port", "5", "--port", "6"}},
      {{"pair", "--validity", "-1"}},
      {{"comment", "12"}},
      // Numbers their type cannot hold, or that are not plain decimal.
      {{"pair", "--validity", "18446744073709551616"}},
      {{"comment", "99999999999999999999", "t"}},
      {{"comment", "0x10", "t"}},
      {{"comment", " 5", "t"}},
      {{"HTTPS://example.com"}},
      {{"start", "https://example.com"}},
  };
  for (const auto& c : refused) {
    auto r = run_server(c.args, clean_env());
    EXPECT_EQ(r.status, 2) << c.args[0] << ": " << r.out << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  auto none = run_server({"--lang", "cs"}, clean_env());
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("a subcommand is required but one was not provided; the subcommands are: start, fingerprint, "
                          "status, pair, clients, stop, comment, setup-agent, update"),
            std::string::npos)
      << none.err;
  // A mistyped subcommand is named, wherever the global options stand.
  for (auto args : {std::vector<std::string>{"strat"}, {"--state-dir", "s", "strat", "--dir", "."}}) {
    auto r = run_server(args, clean_env());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("error: the subcommand 'strat' wasn't recognized\n")) << r.err;
  }
}

TEST(Cli, LoneWebLinkDoesNothing) {
  TempDir dir;
  for (std::string link : {"https://example.com/cb?code=1", "http://localhost:1234/"}) {
    RunOptions options = clean_env();
    options.cwd = dir.path();
    auto r = run_server({link}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Cli, UnknownLanguageIsRefusedNamingTheValue) {
  auto r = run_server({"--lang", "xx", "fingerprint"}, clean_env());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(fmt::format("unknown language \u201Exx\" \u2014 try one of: {}", kLanguageList)),
            std::string::npos)
      << r.err;

  auto options = clean_env();
  options.env["VEMOR_LANG"] = "klingon";
  auto from_env = run_server({"fingerprint"}, options);
  EXPECT_EQ(from_env.status, 2);
  EXPECT_NE(from_env.err.find("\u201Eklingon\""), std::string::npos) << from_env.err;
}

TEST(Cli, FingerprintCreatesThenLoadsTheIdentity) {
  TempDir dir;
  auto state = dir / "state";
  auto first = run_server({"--state-dir", state.string(), "fingerprint"}, clean_env());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  auto expected = openssl_fingerprint(state / "identity.cert");
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(first.out, fmt::format("Server identity created in {}\n{}\n", state.string(), expected));

  auto second = run_server({"fingerprint", "--state-dir", state.string()}, clean_env());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, expected + "\n");

  EXPECT_EQ(*fs::file_mode(state / "identity.key"), 0600u);
  EXPECT_EQ(*fs::file_mode(state), 0700u);

  // The certificate is an Ed25519 one fit for TLS 1.3.
  auto text = run_program({"openssl", "x509", "-inform", "DER", "-in", (state / "identity.cert").string(), "-noout",
                           "-text"});
  EXPECT_NE(text.out.find("ED25519"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Digital Signature"), std::string::npos);
  EXPECT_NE(text.out.find("DNS:server"), std::string::npos);
  auto key = run_program({"openssl", "pkey", "-inform", "DER", "-in", (state / "identity.key").string(), "-noout"});
  EXPECT_EQ(key.status, 0) << key.err;
}

TEST(Cli, CreationNoticeFollowsTheLanguage) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env_lang;
    std::string notice;
  } cases[] = {
      {{"--lang", "de"}, std::nullopt, "Server-Identität erstellt in"},
      {{}, "cs_CZ.UTF-8", "Identita Serveru vytvořena v"},
      {{"--lang", "en"}, "cs", "Server identity created in"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto options = clean_env();
    options.env["VEMOR_LANG"] = c.env_lang;
    auto args = c.args;
    args.insert(args.end(), {"--state-dir", (dir / "s").string(), "fingerprint"});
    auto r = run_server(args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.notice)) << r.out;
  }
}

TEST(Cli, HalfAnIdentityIsReportedWithBothPaths) {
  TempDir dir;
  auto state = dir / "state";
  ASSERT_EQ(run_server({"--state-dir", state.string(), "fingerprint"}, clean_env()).status, 0);
  std::filesystem::remove(state / "identity.key");
  auto r = run_server({"--state-dir", state.string(), "fingerprint"}, clean_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("Error: identita je neúplná: {} a {} musí existovat oba, nebo žádný\n",
                               (state / "identity.key").string(), (state / "identity.cert").string()));
}

TEST(Cli, UnreadableStateDirectoryReportsTheCause) {
  TempDir dir;
  auto blocker = dir / "file";
  std::ofstream(blocker) << "x";
  auto r = run_server({"--state-dir", (blocker / "state").string(), "fingerprint"}, clean_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: vytvoření adresáře {}\n\nCaused by:\n    Not a directory (os error 20)\n",
                               (blocker / "state").string()));
}

// An empty `--state-dir` (a variable that was not set, say) names no
// directory: the files would land in the current one, which is the project,
// past the check that a state directory is private, and its `.gitignore` of
// `*` would hide every new file of the project from git.
TEST(Cli, AnEmptyStateDirectoryIsRefusedAndNothingIsWritten) {
  const std::vector<std::vector<std::string>> commands = {
      {"fingerprint"},
      {"start", "--no-upnp", "--no-update-check", "--agent", "/nonexistent/agent-host"},
      {"status"},
      {"setup-agent"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    TempDir dir;
    auto project = dir / "project";
    std::filesystem::create_directories(project);
    std::ofstream(project / "README.md") << "x\n";
    RunOptions options = clean_env();
    options.cwd = project;
    options.env["HOME"] = dir.path().string();
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    options.env["VEMOR_CLAUDE"] = (dir / "no-claude").string();
    std::vector<std::string> args = {"--state-dir", ""};
    args.insert(args.end(), command.begin(), command.end());
    auto r = run_server(args, options);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("Error: the state directory is an empty path", 0), 0u) << r.err;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(project)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"README.md"});
  }
}

}  // namespace
}  // namespace vemor::testing::cli_test
