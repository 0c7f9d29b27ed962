#include "server/src/login/scan.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace vemor::login {
namespace {

const std::string kLink =
    "https://claude.ai/oauth/authorize?code=true&client_id=abc&code_challenge=xyz&state=s1";

TEST(PlainTerminalText, Cases) {
  struct Case {
    std::string output;
    std::string plain;
  } cases[] = {
      {"a\r\nb", "a\n\nb"},
      {"\x1b[1mbold\x1b[0m", "bold"},
      {"one\x1b[2Ctwo", "one two"},
      {"one \x1b[2Ctwo", "one two"},
      {"\x1b[5Gstart", "start"},
      {"a\x1b[3;1Hb", "a\nb"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]0;title\x1b\\text", "text"},
      {"\x1b]0;never ends", ""},
      {"x\x1b[12", "x"},
      {"x\x1b", "x"},
      {"\x1b=keypad", "keypad"},
      {"tab\there\x7f\u0085", "tabhere"},
      {"žluťoučký", "žluťoučký"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_terminal_text(c.output), c.plain) << text::quoted(c.output);
}

TEST(FindLoginUrl, Cases) {
  struct Case {
    std::string output;
    std::optional<std::string> link;
  } cases[] = {
      {"Open " + kLink, std::nullopt},  // its end has not been printed yet
      {"Open " + kLink + "\r\n", kLink},
      {"\x1b[1m" + kLink + "\x1b[0m", kLink},
      {"see '" + kLink + "' now", kLink},
      {"see \"" + kLink + "\"", kLink},
      {"https://example.com/help\n" + kLink + "\n", std::nullopt},
      {"https://accounts.google.com/o/oauth2/v2/auth?state=1 ", "https://accounts.google.com/o/oauth2/v2/auth?state=1"},
      {"https://x.test/oauth/authorize?nothing \n", std::nullopt},
      {"no link at all\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_login_url(c.output), c.link) << text::quoted(c.output);
}

TEST(FindOauthError, FirstMatchingLine) {
  EXPECT_EQ(find_oauth_error("fine\r\n  OAuth error: invalid_grant  \r\nError: later\n"),
            "OAuth error: invalid_grant");
  EXPECT_EQ(find_oauth_error("\x1b[31mError: denied\x1b[0m\n"), "Error: denied");
  EXPECT_EQ(find_oauth_error("an Error: in the middle\noauth error\n"), std::nullopt);
}

TEST(LastOutputLine, Cases) {
  struct Case {
    std::string output;
    std::string line;
  } cases[] = {
      {"Something went wrong here\r\n\r\nshort\n", "Something went wrong here"},
      {"Paste code here if prompted > \n", std::string(kNoTokenLine)},
      {"Visit " + kLink + " to sign in\n", std::string(kNoTokenLine)},
      {"abcdefgh\n", std::string(kNoTokenLine)},  // exactly 8 letters
      {"abcdefghi\n", "abcdefghi"},
      {"Přihlašování selhalo\n", "Přihlašování selhalo"},
      {"", std::string(kNoTokenLine)},
  };
  for (const auto& c : cases) EXPECT_EQ(last_output_line(c.output), c.line) << text::quoted(c.output);
}

TEST(LogLoginOutput, RedactsLinksKeysTokensAndCodes) {
  std::string token(40, 'A');
  auto output = "one\ntwo\nthree\nfour\nfive\n" + kLink + "\nkey sk-ant-api03-abc\nbearer " + token +
                " short-run\ncode was abc#def\n";
  EXPECT_EQ(log_login_output(output, {"abc#def"}),
            "four | five | <odkaz> | <token> | bearer <token> short-run | code was <kód>");
  EXPECT_EQ(log_login_output("\r\n\r\n"), "");
  // A run of 31 stays: ordinary words and ids are kept.
  EXPECT_EQ(log_login_output(std::string(31, 'x')), std::string(31, 'x'));
}

// Output given piece by piece, in steps of every size: after each piece the
// follower answers as the whole-output functions do for all output so far.
TEST(OutputScan, AnswersAsForTheWholeOutputAfterEveryPiece) {
  const std::string outputs[] = {
      "\x1b[1mWelcome\x1b[0m\r\n\x1b[6nBrowser did not open? Use the url below:\r\n\r\n" + kLink +
          "\r\n\r\nPaste code here if prompted > ",
      "working\r\n\x1b[31mOAuth\x1b[0m error: Invalid code\r\nError: later\r\n",
      "  \x1b]0;title\x07  Error: denied \x1b]8;;x\x1b\\ tail",
      "one\x1b[2Ctwo\x1b[5G OAuth error\x1b[3;1Hnext line",
      "https://example.com/help\n" + kLink + "\n",
      "žluťoučký kůň\r\nhttps://accounts.google.com/o/oauth2/v2/auth?state=1 \r\n",
      std::string(300, ' ') + "OAuth er" + std::string(5, ' ') + "OAuth error at last",
      "an Error: in the middle\noauth error\n\x1b[12",
  };
  for (const auto& output : outputs) {
    for (std::size_t step : {1, 2, 5, 17, 64}) {
      OutputScan scan;
      std::size_t end = 0;
      while (end < output.size()) {
        end = std::min(output.size(), end + step);
        // Pieces end between characters, as the reader's do.
        while (end < output.size() && (static_cast<unsigned char>(output[end]) & 0xC0) == 0x80) ++end;
        std::string_view so_far(output.data(), end);
        ASSERT_EQ(scan.login_url(so_far), find_login_url(so_far)) << text::quoted(std::string(so_far)) << " step " << step;
        ASSERT_EQ(scan.oauth_error(so_far), find_oauth_error(so_far))
            << text::quoted(std::string(so_far)) << " step " << step;
      }
    }
  }
}

std::string token_of(std::size_t length) {
  std::string token(kOauthTokenPrefix);
  while (token.size() < length) token += static_cast<char>('a' + token.size() % 26);
  return token;
}

TEST(ReplayScreenToken, Cases) {
  auto t108 = token_of(108);
  struct Case {
    std::string name;
    std::string output;
    std::size_t width;
    std::optional<std::string> token;
  } cases[] = {
      {"plain", "Your token:\r\n" + t108 + "\r\n", 2000, t108},
      // Wrapped at the last column of a narrow screen: read across the rows.
      {"wrapped", "   " + t108 + "\r\n", 50, t108},
      {"too short", token_of(40) + "\n", 2000, std::nullopt},
      {"41 is enough", token_of(41) + "\n", 2000, token_of(41)},
      // Drawn in two pieces with cursor moves; the second overwrites blanks.
      {"cursor drawn", "\x1b[2;1H" + t108.substr(0, 60) + "\x1b[2;61H" + t108.substr(60), 2000, t108},
      // Erased before the end: nothing left to read.
      {"erased", t108 + "\x1b[2K", 2000, std::nullopt},
      // A private sequence changes nothing.
      {"private", t108.substr(0, 50) + "\x1b[?25l" + t108.substr(50), 2000, t108},
      // A row beyond the window lands on its last row.
      {"row 99", "\x1b[99;1H" + t108, 2000, t108},
      {"backspace", t108 + "!\b\b" + "Z", 2000, t108.substr(0, 107) + "Z"},
      {"none", "nothing here\n", 2000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(replay_screen_token(c.output, c.width), c.token) << c.name;
}

TEST(ReplayScreenToken, KeepsAtMostTheRowCap) {
  // A token far above the rows kept is gone; one in the kept rows is read.
  auto token = token_of(60);
  std::string early = token + "\n" + std::string(kReplayRowCap + 10, '\n');
  EXPECT_EQ(replay_screen_token(early), std::nullopt);
  std::string late = std::string(kReplayRowCap + 10, '\n') + token + "\n";
  EXPECT_EQ(replay_screen_token(late), token);
  // A move down past the kept rows does what as many line feeds do: the rows
  // above are gone, and the window it lands in is the screen's, so a row
  // address or a move up stays in it. Many such moves cost no more than
  // their bytes.
  std::string moves;
  for (int i = 0; i < 50000; ++i) moves += i % 2 ? "\x1b[99999B" : "\x1b[4000E";
  EXPECT_EQ(replay_screen_token(token + "\n" + moves), std::nullopt);
  EXPECT_EQ(replay_screen_token(moves + token), token);
  EXPECT_EQ(replay_screen_token(moves + "\x1b[2;5H" + token + "\x1b[3A\x1b[2J"), std::nullopt);
  EXPECT_EQ(replay_screen_token("x\n" + moves + "\x1b[9A" + token), token);
  EXPECT_EQ(replay_screen_token("x\n" + moves + "\x1b[9A" + token + "\x1b[5B\x1b[1J"), std::nullopt);
  // Rows below the cursor stay until the cursor has gone past them by the
  // rows kept.
  EXPECT_EQ(replay_screen_token("\n" + token + "\n\x1b[2A\x1b[2000B"), token);
  EXPECT_EQ(replay_screen_token("\n" + token + "\n\x1b[2A\x1b[2002B"), std::nullopt);
  std::string up_and_down;
  for (int i = 0; i < 50000; ++i) up_and_down += "\x1b[49A\x1b[2049B";
  EXPECT_EQ(replay_screen_token(up_and_down + token), token);
}

TEST(FindOauthToken, TokenOrTheLastLine) {
  auto token = token_of(108);
  auto found = find_oauth_token("Paste code here > \r\n" + token + "\r\n");
  EXPECT_EQ(found.token, token);
  auto failed = find_oauth_token("Login failed because of reasons\r\nsk-ant-1\r\n");
  EXPECT_EQ(failed.token, std::nullopt);
  EXPECT_EQ(failed.failure, "Login failed because of reasons");
  // The terminal echoed the code the user typed, and nothing came after it:
  // the text for the phones (and the log) shows it masked.
  auto echoed = find_oauth_token("Paste code here > \r\nabcdefghijklmnop#qrstuvw\r\n", {" abcdefghijklmnop#qrstuvw\n"});
  EXPECT_EQ(echoed.token, std::nullopt);
  EXPECT_EQ(echoed.failure, "<kód>");
}

// A token the dialog printed and then erased from its screen (or a key it
// showed) is no token for the replay, but its line is still the last one
// with letters: the failure text goes to every phone and into the WARN line
// of the failure, so the secret in it is masked as in the log excerpts.
TEST(FindOauthToken, ASecretInTheLastLineIsMasked) {
  auto token = token_of(108);
  std::string key = "sk-ant-api03-" + std::string(80, 'K');
  struct Case {
    std::string output;
    std::string failure;
  } cases[] = {
      {"Your OAuth token: " + token + "\r\x1b[2K", "Your OAuth token: <token>"},
      {"Paste code here > \r\n" + token + "\r\x1b[2K\r\n", "<token>"},
      {"Using key " + key + " for this account\r\n", "Using key <token> for this account"},
  };
  for (const auto& c : cases) {
    auto outcome = find_oauth_token(c.output);
    EXPECT_EQ(outcome.token, std::nullopt) << text::quoted(c.output);
    EXPECT_EQ(outcome.failure, c.failure) << text::quoted(c.output);
  }
}

}  // namespace
}  // namespace vemor::login
