// `vemor-server update` as a person runs it, against a release feed over
// HTTPS on 127.0.0.1 with real curl: what it prints, what it saves in
// Downloads, and what it refuses.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/children.h"
#include "tests/support/release_feed.h"

namespace vemor::testing::update_test {
namespace {

namespace stdfs = std::filesystem;

struct Update {
  ReleaseFeed feed;
  TempDir dir;
  stdfs::path home = dir / "nested" / "home";
  stdfs::path downloads = home / "Downloads";

  RunOptions options() const {
    RunOptions o;
    o.env["VEMOR_LANG"] = "en";
    o.env["HOME"] = home.string();
    o.env["USERPROFILE"] = std::nullopt;
    o.env["CURL_CA_BUNDLE"] = feed.ca().string();
    return o;
  }
  RunResult run(std::vector<std::string> args, RunOptions o) const { return run_server(args, o); }
  RunResult run(std::vector<std::string> args) const { return run_server(args, options()); }
  RunResult check(const std::string& feed_name) const {
    return run({"update", "--check", "--from", feed.url("/" + feed_name)});
  }
  RunResult download(const std::string& feed_name) const { return run({"update", "--from", feed.url("/" + feed_name)}); }

  // A feed of version 1.6.0 offering one installer for this system.
  void offer(const std::string& feed_name, const std::string& soubor, const std::string& odkaz,
             const std::string& otisk, const std::string& datum = "2026-12-01") const {
    nlohmann::json package{{"soubor", soubor}, {"odkaz", odkaz}, {"otisk", otisk}};
    nlohmann::json doc{{"verze", "1.6.0"}, {"datum", datum}, {"balicky", {{"linux", {package}}}}};
    feed.put(feed_name, doc.dump());
  }

  // What lies in Downloads, by name.
  std::vector<std::string> saved() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(downloads, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string sha256sum(const stdfs::path& file) {
  auto r = run_program({"sha256sum", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string read(const stdfs::path& file) { return fs::read_file(file).value_or("<missing>"); }

constexpr std::string_view kDone =
    "\nDownloaded to {}\nRun the installer yourself — the Server does not overwrite itself while running. Stop it "
    "with `vemor-server stop` before installing.\n";

TEST(UpdateCommand, ReportsANewerReleaseAndSavesItsVerifiedInstaller) {
  Update u;
  std::string installer(300000, 'i');
  u.feed.put("v.deb", installer);
  TempDir scratch;
  ASSERT_TRUE(fs::write_file(scratch / "v.deb", installer));
  auto otisk = sha256sum(scratch / "v.deb");
  u.offer("vydani.json", "v.deb", u.feed.url("/v.deb"), otisk);

  // Only asked: the lines, nothing requested beyond the feed.
  auto checked = u.check("vydani.json");
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "Version 1.6.0 is available (you have 1.5.1).\nReleased 2026-12-01.\n");
  EXPECT_EQ(u.feed.requests("/v.deb"), 0u);
  // The leading --update is the command.
  auto alias = u.run({"--update", "--check", "--from", u.feed.url("/vydani.json")});
  EXPECT_EQ(alias.status, 0) << alias.err;
  EXPECT_EQ(alias.out, checked.out);
  EXPECT_FALSE(stdfs::exists(u.home));

  // Downloaded into a Downloads folder made with its parents, verified.
  auto got = u.download("vydani.json");
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  auto target = u.downloads / "v.deb";
  EXPECT_EQ(got.out, "Version 1.6.0 is available (you have 1.5.1).\nReleased 2026-12-01.\nDownloading v.deb …\n" +
                         fmt::format(kDone, target.string()));
  EXPECT_EQ(sha256sum(target), otisk);
  EXPECT_EQ(u.saved(), std::vector<std::string>{"v.deb"});

  // Again with the checksum in capitals, no date, over an older file.
  ASSERT_TRUE(fs::write_file(target, "an older installer"));
  u.offer("caps.json", "v.deb", u.feed.url("/v.deb"), upper(otisk), "");
  auto again = u.download("caps.json");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Version 1.6.0 is available (you have 1.5.1).\nDownloading v.deb …\n" +
                           fmt::format(kDone, target.string()));
  EXPECT_EQ(read(target), installer);
  EXPECT_EQ(u.saved(), std::vector<std::string>{"v.deb"});

  // Without a checksum the file is saved unverified.
  u.feed.put("other.deb", "whatever");
  u.offer("unverified.json", "other.deb", u.feed.url("/other.deb"), "");
  EXPECT_EQ(u.download("unverified.json").status, 0);
  EXPECT_EQ(read(u.downloads / "other.deb"), "whatever");
}

TEST(UpdateCommand, SameOrOlderVersionsAndNoInstallerForThisSystem) {
  Update u;
  for (std::string version : {"1.5.1", "1.5", "1.4.9", "1.5.1.0"}) {
    u.feed.put("same.json", nlohmann::json{{"verze", version},
                                           {"balicky", {{"linux", {{{"soubor", "x"}, {"odkaz", u.feed.url("/x")}}}}}}}
                                .dump());
    for (bool check_only : {true, false}) {
      auto r = check_only ? u.check("same.json") : u.download("same.json");
      EXPECT_EQ(r.status, 0) << version << r.err;
      EXPECT_EQ(r.out, "The Server is up to date (version 1.5.1).\n") << version;
    }
  }
  EXPECT_EQ(u.feed.requests("/x"), 0u);

  u.feed.put("windows.json", R"({"verze":"1.6.0","stazeni":"https://example.test/get",
      "balicky":{"windows":[{"soubor":"v.exe","odkaz":"https://example.test/v.exe"}]}})");
  auto by_hand = u.download("windows.json");
  EXPECT_EQ(by_hand.status, 0) << by_hand.err;
  EXPECT_EQ(by_hand.out,
            "Version 1.6.0 is available (you have 1.5.1).\n"
            "We build no installer for this system. Download it by hand: https://example.test/get\n");
  u.feed.put("none.json", R"({"verze":"1.6.0"})");
  auto site = u.download("none.json");
  EXPECT_EQ(site.out,
            "Version 1.6.0 is available (you have 1.5.1).\n"
            "We build no installer for this system. Download it by hand: https://vemor.app/stazeni\n");
  EXPECT_FALSE(stdfs::exists(u.home));

  // Texts of the feed reach the terminal without their control characters.
  u.feed.put("escapes.json", R"({"verze":"1.6.0\u001b]0;pwned\u0007","datum":"\u001b[2J","stazeni":"a\u009bb"})");
  auto escaped = u.download("escapes.json");
  EXPECT_EQ(escaped.out,
            "Version 1.6.0\uFFFD]0;pwned\uFFFD is available (you have 1.5.1).\nReleased \uFFFD[2J.\n"
            "We build no installer for this system. Download it by hand: a\uFFFDb\n");
}

TEST(UpdateCommand, AFeedThatDoesNotAnswerAsExpected) {
  Update u;
  struct Case {
    std::string body;
    std::string cause;
  } malformed[] = {
      {"<html>not JSON</html>", "expected value at line 1 column 1"},
      {R"({"verze":"1.6.0"} {})", "trailing characters at line 1 column 19"},
      {R"({"datum":"2026-12-01"})", "missing field `verze` at line 1 column 22"},
      {R"({"verze":"1.6.0","datum":null})", "invalid type: null, expected a string at line 1 column 29"},
      {R"({"verze":"1.6.0","balicky":{"linux":[{"soubor":"v.deb"}]}})", "missing field `odkaz` at line 1 column 55"},
  };
  for (const auto& c : malformed) {
    u.feed.put("bad.json", c.body);
    auto r = u.check("bad.json");
    EXPECT_EQ(r.status, 1) << c.body;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("Error: {} did not return the expected JSON\n\nCaused by:\n    {}\n",
                                 u.feed.url("/bad.json"), c.cause));
  }

  auto unreachable = [&](const RunResult& r, const std::string& address, const std::string& curl_says) {
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(fmt::format("Error: {} is unreachable: curl: {}", address, curl_says))) << r.err;
  };
  unreachable(u.check("missing.json"), u.feed.url("/missing.json"), "(22) The requested URL returned error: 404");
  auto untrusted = u.options();
  untrusted.env["CURL_CA_BUNDLE"] = u.feed.other_ca().string();
  unreachable(u.run({"update", "--check", "--from", u.feed.url("/x.json")}, untrusted), u.feed.url("/x.json"),
              "(60) SSL certificate problem");
  u.feed.stop();
  unreachable(u.check("vydani.json"), u.feed.url("/vydani.json"), "(7) Failed to connect to 127.0.0.1 port");

  auto no_curl = u.options();
  no_curl.env["PATH"] = (u.dir / "empty").string();
  auto r = u.run({"update", "--check", "--from", "https://127.0.0.1:9/vydani.json"}, no_curl);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: curl could not be started\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(UpdateCommand, AHostileFeedEndsAtItsLimit) {
  Update u;
  u.feed.endless("/endless.json");
  auto r = u.check("endless.json");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: {} did not return the expected JSON\n\nCaused by:\n    the answer is longer "
                               "than 256 KiB\n",
                               u.feed.url("/endless.json")));
  // Exactly the limit is still read as an answer.
  std::string padded = R"({"verze":"1.5.1"})";
  padded += std::string(256 * 1024 - padded.size(), ' ');
  u.feed.put("full.json", padded);
  auto full = u.check("full.json");
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, "The Server is up to date (version 1.5.1).\n");
  u.feed.put("over.json", padded + " ");
  EXPECT_NE(u.check("over.json").err.find("the answer is longer than 256 KiB"), std::string::npos);
}

// A run of the command with its peak resident memory in KiB, as GNU time
// reports it: a program started by a small one, so the figure is the
// command's own and not that of the test it was forked from.
struct Measured {
  RunResult run;
  long peak_kb = 0;
};
Measured measured(const Update& u, const std::string& feed_name, bool check_only) {
  TempDir dir;
  auto report = dir / "peak";
  std::vector<std::string> argv{"/usr/bin/time", "-f", "%M", "-o", report.string(), server_binary().string(), "update"};
  if (check_only) argv.push_back("--check");
  argv.insert(argv.end(), {"--from", u.feed.url("/" + feed_name)});
  Measured out{run_program(argv, u.options())};
  auto text = fs::read_file(report).value_or("");
  // The last line; a failing command's has a line about its status before it.
  auto last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  out.peak_kb = std::atol(last.c_str());
  EXPECT_GT(out.peak_kb, 0) << text;
  return out;
}

// An answer without end is kept only up to its limit, and an installer of a
// gibibyte is verified in pieces: the command's peak memory stays within
// 32 MiB of what asking an ordinary feed takes.
TEST(UpdateCommand, AnEndlessAnswerAndAGibibyteInstallerCostBoundedMemory) {
  Update u;
  constexpr long kGrowthKb = 32 << 10;
  u.feed.put("same.json", R"({"verze":"1.5.1"})");
  auto ordinary = measured(u, "same.json", true);
  ASSERT_EQ(ordinary.run.status, 0) << ordinary.run.err;

  u.feed.endless("/endless.json");
  auto endless = measured(u, "endless.json", true);
  EXPECT_EQ(endless.run.status, 1);
  EXPECT_NE(endless.run.err.find("the answer is longer than 256 KiB"), std::string::npos) << endless.run.err;
  EXPECT_LE(endless.peak_kb, ordinary.peak_kb + kGrowthKb);

  constexpr std::uintmax_t kGibibyte = 1u << 30;
  u.feed.put_zeros("v.deb", kGibibyte);
  // The SHA-256 of a gibibyte of zero bytes.
  u.offer("vydani.json", "v.deb", u.feed.url("/v.deb"),
          "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14");
  auto got = measured(u, "vydani.json", false);
  ASSERT_EQ(got.run.status, 0) << got.run.out << got.run.err;
  EXPECT_EQ(stdfs::file_size(u.downloads / "v.deb"), kGibibyte);
  EXPECT_EQ(u.saved(), std::vector<std::string>{"v.deb"});
  EXPECT_LE(got.peak_kb, ordinary.peak_kb + kGrowthKb);
}

// A download server that sends without end, or announces more than any
// installer, does not get to fill the disk for the fifteen minutes of
// curl's time limit: the download ends at its bound and nothing of it stays.
// (The bound lowered for the test; the gibibyte above stays within the real one.)
TEST(UpdateCommand, AnInstallerBeyondItsBoundIsRefused) {
  Update u;
  constexpr std::uint64_t kBound = 4 << 20;
  auto options = u.options();
  options.env["VEMOR_TEST_INSTALLER_LIMIT_B"] = std::to_string(kBound);
  // Without end and without a length: cut once the file passes the bound.
  u.feed.endless("/endless.deb");
  u.offer("endless.json", "v.deb", u.feed.url("/endless.deb"), std::string(64, '0'));
  ServerProcess endless({"update", "--from", u.feed.url("/endless.json")}, options);
  ASSERT_EQ(endless.wait_exit(std::chrono::seconds(120)), 1) << endless.output();
  EXPECT_TRUE(endless.output().ends_with(
      fmt::format("Error: downloading {} failed\n\nCaused by:\n    the file passed the limit of 4 MiB\n",
                  u.feed.url("/endless.deb"))))
      << endless.output();
  EXPECT_TRUE(u.saved().empty());

  // A length above the bound is refused before anything is written; exactly
  // the bound is an installer.
  u.feed.put_zeros("big.deb", kBound + 1);
  u.offer("big.json", "v.deb", u.feed.url("/big.deb"), "");
  auto big = u.run({"update", "--from", u.feed.url("/big.json")}, options);
  EXPECT_EQ(big.status, 1);
  EXPECT_TRUE(big.err.ends_with(fmt::format("Error: downloading {} failed\n", u.feed.url("/big.deb")))) << big.err;
  EXPECT_TRUE(u.saved().empty());
  u.feed.put_zeros("full.deb", kBound);
  u.offer("full.json", "v.deb", u.feed.url("/full.deb"), "");
  auto full = u.run({"update", "--from", u.feed.url("/full.json")}, options);
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(u.saved(), std::vector<std::string>{"v.deb"});
}

TEST(UpdateCommand, ADownloadThatFailsItsCheckLeavesNothing) {
  Update u;
  u.feed.put("v.deb", "the installer");
  TempDir scratch;
  ASSERT_TRUE(fs::write_file(scratch / "v.deb", "the installer"));
  auto otisk = sha256sum(scratch / "v.deb");
  const std::string wrong(64, '0');
  for (const auto& given : {wrong, " " + otisk, otisk + " "}) {
    u.offer("vydani.json", "v.deb", u.feed.url("/v.deb"), given);
    auto r = u.download("vydani.json");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("Downloading v.deb …\n")) << r.out;
    EXPECT_TRUE(r.err.ends_with(fmt::format(
        "Error: the downloaded file does not match the checksum\n  expected {}\n  got      {}\n", given, otisk)))
        << r.err;
    EXPECT_TRUE(u.saved().empty());
  }

  u.offer("gone.json", "v.deb", u.feed.url("/gone.deb"), otisk);
  auto gone = u.download("gone.json");
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("The requested URL returned error: 404"), std::string::npos) << gone.err;
  EXPECT_TRUE(gone.err.ends_with(fmt::format("Error: downloading {} failed\n", u.feed.url("/gone.deb")))) << gone.err;
  EXPECT_TRUE(u.saved().empty());

  // The feed's address is outside text like its other fields: it cannot
  // set the terminal's title or clear its screen in the error.
  u.offer("escape.json", "v.deb", u.feed.url("/gone.deb") + "?\x1b]0;owned\x07\x1b[2J", otisk);
  auto escape = u.download("escape.json");
  EXPECT_EQ(escape.status, 1);
  EXPECT_TRUE(escape.err.ends_with(fmt::format("Error: downloading {}?\uFFFD]0;owned\uFFFD\uFFFD[2J failed\n",
                                               u.feed.url("/gone.deb"))))
      << escape.err;
  EXPECT_TRUE(u.saved().empty());
}

TEST(UpdateCommand, RefusesFileNamesThatLeaveDownloads) {
  Update u;
  u.feed.put("v.deb", "payload");
  stdfs::create_directories(u.downloads);
  for (const std::string& name : std::vector<std::string>{"../x", "a/b", (u.dir / "abs").string(), "", "..", "a\\b", "a\tb"}) {
    u.offer("vydani.json", name, u.feed.url("/v.deb"), "");
    auto r = u.download("vydani.json");
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "Version 1.6.0 is available (you have 1.5.1).\nReleased 2026-12-01.\n") << name;
    EXPECT_TRUE(r.err.starts_with("Error: the release feed's file name \"")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\" is not a plain file name\n")) << r.err;
  }
  EXPECT_EQ(u.feed.requests("/v.deb"), 0u);
  EXPECT_TRUE(u.saved().empty());
  EXPECT_FALSE(stdfs::exists(u.home / "x"));
  EXPECT_FALSE(stdfs::exists(u.dir / "abs"));

  // An address that looks like an option stays an address: as an option it
  // would write the file named after -o into the working directory; as an
  // address it names a closed port on loopback (nothing to look up).
  const std::string odkaz = "-oplanted@127.0.0.1:9";
  u.offer("option.json", "v.deb", odkaz, "");
  auto options = u.options();
  options.cwd = u.dir.path();
  auto r = u.run({"update", "--from", u.feed.url("/option.json")}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(fmt::format("Error: downloading {} failed\n", odkaz))) << r.err;
  EXPECT_FALSE(stdfs::exists(u.dir / "planted@127.0.0.1:9"));
  EXPECT_TRUE(u.saved().empty());
}

// The feed's address of the installer is one address: curl would otherwise
// read brackets and braces in it as a pattern and fetch every address it
// spells, as many as the feed likes, each with its own time limit, and keep
// the last one.
TEST(UpdateCommand, TheInstallerAddressIsFetchedOnceAsWritten) {
  Update u;
  for (const std::string name : {"1", "2", "3", "a", "b"}) u.feed.put("v" + name + ".deb", "not the installer " + name);
  for (const std::string name : {"v[1-3].deb", "v{a,b}.deb"}) {
    SCOPED_TRACE(name);
    u.feed.put(name, "the installer");
    u.offer("vydani.json", "v.deb", u.feed.url("/" + name), "");
    auto r = u.download("vydani.json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(u.downloads / "v.deb"), "the installer");
    EXPECT_EQ(u.feed.requests("/" + name), 1u);
  }
  for (const std::string name : {"1", "2", "3", "a", "b"}) EXPECT_EQ(u.feed.requests("/v" + name + ".deb"), 0u) << name;
}

// `update` ended while curl writes, by Ctrl-C in its terminal or killed
// outright: its curl ends too, the older installer stays whole, only the
// part file is left, and a rerun finishes.
TEST(UpdateCommand, AnInterruptedDownloadKeepsTheOlderInstaller) {
  Update u;
  std::string installer(4 << 20, 'n');
  u.feed.put("v.deb", installer);
  u.offer("vydani.json", "v.deb", u.feed.url("/v.deb"), "");
  stdfs::create_directories(u.downloads);

  // curl through a wrapper that tells its process id.
  auto bin = u.dir / "bin";
  stdfs::create_directories(bin);
  auto pids = u.dir / "curl.pids";
  ASSERT_TRUE(fs::write_file(bin / "curl", fmt::format("#!/bin/sh\necho $$ >> '{}'\nexec /usr/bin/curl \"$@\"\n",
                                                       pids.string()),
                             0755));
  auto options = u.options();
  options.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  // A process group of its own, as a shell gives a foreground job.
  options.program = "/usr/bin/setsid";

  const struct {
    const char* how;
    int signal;
    bool whole_group;  // Ctrl-C reaches the terminal's foreground group
  } interruptions[] = {{"Ctrl-C", SIGINT, true}, {"SIGKILL", SIGKILL, false}};
  for (const auto& interruption : interruptions) {
    SCOPED_TRACE(interruption.how);
    ASSERT_TRUE(fs::write_file(u.downloads / "v.deb", "the older installer"));
    stdfs::remove(pids);
    u.feed.slow("/v.deb", 256 * 1024);
    ServerProcess job({server_binary().string(), "update", "--from", u.feed.url("/vydani.json")}, options);
    auto part = u.downloads / "v.deb.stahuje-se";
    ASSERT_TRUE(
        eventually([&] { return stdfs::exists(part) && stdfs::file_size(part) > 0; }, std::chrono::seconds(60)))
        << job.output();
    // The feed's curl came first and has ended; the download's is the last.
    const auto written = read(pids);
    auto started = text::split(text::trim(written), '\n');
    ASSERT_EQ(started.size(), 2u) << written;
    pid_t curl = std::stoi(std::string(started.back()));
    ASSERT_TRUE(alive(curl));
    ASSERT_EQ(::kill(interruption.whole_group ? -job.pid() : job.pid(), interruption.signal), 0);
    EXPECT_EQ(job.wait_exit(std::chrono::seconds(60)), 128 + interruption.signal) << job.output();
    EXPECT_TRUE(eventually([&] { return !alive(curl); }, std::chrono::seconds(60)));
    EXPECT_EQ(read(u.downloads / "v.deb"), "the older installer");
    EXPECT_EQ(u.saved(), (std::vector<std::string>{"v.deb", "v.deb.stahuje-se"}));

    u.feed.plain("/v.deb");
    auto rerun = u.download("vydani.json");
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(read(u.downloads / "v.deb"), installer);
    EXPECT_EQ(u.saved(), std::vector<std::string>{"v.deb"});
  }
}

}  // namespace
}  // namespace vemor::testing::update_test
