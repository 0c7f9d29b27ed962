// Reading the vendors' sign-in dialogs and installers as a person at the
// terminal would: their output as plain text, the sign-in link, an OAuth
// error line, the last line worth showing, the Claude OAuth token picked off
// a replayed screen (it may be wrapped across rows), and short excerpts for
// the log in which links, keys, tokens and the codes the user typed are
// masked. Pure functions over the whole output so far; nothing is kept
// between calls, but in OutputScan, which follows output as it grows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemor::login {

// What both Anthropic API keys and Claude OAuth tokens begin with, and what
// only the tokens begin with.
inline constexpr std::string_view kAnthropicPrefix = "sk-ant-";
inline constexpr std::string_view kOauthTokenPrefix = "sk-ant-oat";
// The width of the dialogs' terminal, and the rows a replay keeps.
inline constexpr std::size_t kDialogColumns = 2000;
inline constexpr std::size_t kDialogRows = 50;
inline constexpr std::size_t kReplayRowCap = 2000;
// What the last line worth showing is when nothing is.
inline constexpr std::string_view kNoTokenLine = "Přihlášení skončilo bez tokenu";

// Line ends become line feeds, escape sequences go (a cursor move to the
// right or to a column leaves one blank, a cursor position a line feed),
// other control characters go.
std::string plain_terminal_text(std::string_view output);
// The non-empty lines of plain text, trimmed.
std::vector<std::string> plain_lines(std::string_view output);

// The first line that holds "OAuth error" or begins with "Error:".
std::optional<std::string> find_oauth_error(std::string_view output);
// The first "https://" of the raw output, up to a blank, a quote, BEL or
// ESC, when it is an authorize link with a state or challenge and its end
// has been printed.
std::optional<std::string> find_login_url(std::string_view output);
// The last line with more than 8 letters that is neither the link nor the
// "Paste code" prompt; kNoTokenLine when there is none.
std::string last_output_line(std::string_view output);
// The same line with each of `codes` (the texts typed into the dialog)
// masked as "<kód>" and a run of 32 or more [A-Za-z0-9_-] (a key or token)
// as "<token>": the terminal echoes what is typed, a token the dialog
// erased from its screen is still in its output, and the line goes to
// every phone and into the log.
std::string last_output_line(std::string_view output, const std::vector<std::string>& codes);
// A line of the dialog's output with each of `codes` masked as "<kód>", for
// a line that goes to the phones and the log.
std::string mask_codes(std::string line, const std::vector<std::string>& codes);

// Log lines: a link line becomes "<odkaz>", a line with a key or token
// "<token>"; in every other line a run of 32 or more [A-Za-z0-9_-] becomes
// "<token>" and each of `codes` (the texts typed into the dialog) "<kód>".
std::vector<std::string> redact_login_output(std::vector<std::string> lines,
                                             const std::vector<std::string>& codes = {});
// The last 6 non-empty lines, redacted, joined with " | ".
std::string log_login_output(std::string_view output, const std::vector<std::string>& codes = {});

// Replays the output on a screen `width` columns wide (a 50-row window that
// cursor addressing refers to; at most kReplayRowCap rows are kept, the
// oldest go first) and reads the OAuth token from the first row holding its
// prefix, following it across full rows. Shorter than 41 characters: none.
std::optional<std::string> replay_screen_token(std::string_view output, std::size_t width = kDialogColumns);

// Follows a dialog's output as it grows, for what its reader looks for after
// every read: the answers of find_login_url and find_oauth_error for the
// whole output so far, at a cost in proportion to the new output rather
// than to all of it (each line's text is made and looked at once, the
// unfinished last line but for its new part). Each call's output is the
// previous call's with more appended, and valid UTF-8.
class OutputScan {
 public:
  std::optional<std::string> login_url(std::string_view output);
  std::optional<std::string> oauth_error(std::string_view output);

 private:
  // Where the search for the link's "https://" goes on.
  std::size_t url_from_ = 0;
  // The plain text of output[0, plain_end_).
  std::string plain_;
  std::size_t plain_end_ = 0;
  // In plain_: the start of the first line not yet finished, how far it
  // was searched, and whether it matched.
  std::size_t line_from_ = 0;
  std::size_t searched_ = 0;
  bool line_matched_ = false;
};

// How a finished setup-token dialog ended: the token, or the text for the
// user (logs why at WARN).
struct TokenOutcome {
  std::optional<std::string> token;
  std::string failure;
};
TokenOutcome find_oauth_token(std::string_view output, const std::vector<std::string>& codes = {});

}  // namespace vemor::login
