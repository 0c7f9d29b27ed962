// A randomized test of the Server's readers of outside input other than the
// phone's frames: the agent host's output lines, the JSON of the control
// interface, of schedules and of the state and settings files, the
// Service's messages, git's output, a router's answers, the texts read
// from a project, a download or a vendor tool, and the command line.
//
// Every input is one byte that chooses the reader, then the text it reads.
// Besides "no crash, no leak, no huge allocation", whatever a reader with a
// writer accepts must be written again and read back to the same value, and
// the agent host's quick reading of the usual layout must agree with the
// full reading.
//
//   input_fuzz [--seconds N | --iterations N] [--seed S]   random inputs
//   input_fuzz FILE...                                     replay inputs
//
// Built with the tests; run it under the sanitizer build for minutes:
//   scripts/test -R input_fuzz     (the short run ctest keeps)
//   ASAN_OPTIONS=max_allocation_size_mb=64:detect_leaks=1 build/test/input_fuzz --seconds 600
// An input that fails is written to input-fuzz-crash.bin (sanitizer builds)
// or printed in hex, for replaying.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/driver.h"
#include "kernel/src/frame.h"
#include "kernel/src/topic.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "server/src/agent/io.h"
#include "server/src/agent/protocol.h"
#include "server/src/cli/catalogue.h"
#include "server/src/cli/cli.h"
#include "server/src/cli/settings.h"
#include "server/src/control/protocol.h"
#include "server/src/documents/paths.h"
#include "server/src/git/branches.h"
#include "server/src/git/entries.h"
#include "server/src/git/runner.h"
#include "server/src/git/status.h"
#include "server/src/login/agent_choice.h"
#include "server/src/login/agent_setup.h"
#include "server/src/login/antigravity.h"
#include "server/src/login/codex.h"
#include "server/src/login/gemini_settings.h"
#include "server/src/login/install.h"
#include "server/src/login/key_check.h"
#include "server/src/login/places.h"
#include "server/src/login/scan.h"
#include "server/src/login/status.h"
#include "server/src/schedules/records.h"
#include "server/src/service/messages.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/session/prompt.h"
#include "server/src/state/clients.h"
#include "server/src/tasks/attachments.h"
#include "server/src/tasks/skills.h"
#include "server/src/tasks/store.h"
#include "server/src/terminal/commands.h"
#include "server/src/update/command.h"
#include "server/src/update/feed.h"
#include "server/src/upnp/texts.h"

namespace vemor::fuzz {
namespace {

// Whether nlohmann reads `text`, a number past the range of a double
// counting as a number: JSON's grammar has no such limit and the strict
// reader skips one where nobody reads it. nlohmann stops at such a number,
// so it is put as 0 and the text read again.
bool is_json(std::string text) {
  using Sax = nlohmann::json_sax<nlohmann::json>;
  struct Check final : Sax {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::json::exception& e) override {
      // The position is just past the number's text.
      if (e.id == 406 && token.size() <= position) number = {position - token.size(), token};
      return false;
    }
    std::optional<std::pair<std::size_t, std::string>> number;
  };
  while (true) {
    Check check;
    if (nlohmann::json::sax_parse(text, &check)) return true;
    if (!check.number || text.compare(check.number->first, check.number->second.size(), check.number->second) != 0) {
      return false;
    }
    text.replace(check.number->first, check.number->second.size(), "0");
  }
}

// What the strict reader takes is JSON by any other reader too.
void check_syntax(std::string_view text, const char* reader) {
  if (!is_json(std::string(text))) broken("accepted text that is no JSON", reader);
}

// --- the agent host's lines ----------------------------------------------------

using Json = nlohmann::ordered_json;

// A message as a host writes it: an object, "type" first. The fields the
// reader may take as left out are written all the same.
Json host_json(const agent::FromAgent& message) {
  using namespace agent::from_agent;
  auto usage = [](const agent::AgentUsage& u) {
    return Json{{"cost_micro_usd", u.cost_micro_usd},       {"input_tokens", u.input_tokens},
                {"output_tokens", u.output_tokens},         {"cache_read_tokens", u.cache_read_tokens},
                {"cache_write_tokens", u.cache_write_tokens}, {"model", u.model},
                {"subscription", u.subscription}};
  };
  auto limit = [](const std::optional<agent::AgentLimit>& l) {
    return l ? Json{{"utilization", l->utilization}, {"resets_at", l->resets_at}} : Json(nullptr);
  };
  return std::visit(
      [&](const auto& m) -> Json {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Ready>) {
          Json models = Json::array();
          for (const auto& model : m.models) models.push_back(Json{{"id", model.id}, {"name", model.name}});
          return {{"type", "ready"}, {"version", m.version}, {"models", models}, {"efforts", m.efforts}};
        } else if constexpr (std::is_same_v<M, Unavailable>) {
          return {{"type", "unavailable"}, {"reason", m.reason}};
        } else if constexpr (std::is_same_v<M, Text>) {
          return {{"type", "text"}, {"conversation", m.conversation}, {"text", m.text}};
        } else if constexpr (std::is_same_v<M, ToolStart>) {
          return {{"type", "tool_start"}, {"conversation", m.conversation}, {"name", m.name}, {"detail", m.detail}};
        } else if constexpr (std::is_same_v<M, ToolEnd>) {
          return {{"type", "tool_end"}, {"conversation", m.conversation}, {"exit_code", m.exit_code},
                  {"output", m.output}};
        } else if constexpr (std::is_same_v<M, ApprovalRequest>) {
          return {{"type", "approval_request"}, {"conversation", m.conversation}, {"approval_id", m.approval_id},
                  {"description", m.description}, {"expires_in_s", m.expires_in_s}};
        } else if constexpr (std::is_same_v<M, Plan>) {
          return {{"type", "plan"}, {"conversation", m.conversation}, {"items", m.items}};
        } else if constexpr (std::is_same_v<M, TurnEnd>) {
          return {{"type", "turn_end"}, {"conversation", m.conversation}, {"summary", m.summary},
                  {"usage", m.usage ? usage(*m.usage) : Json(nullptr)}};
        } else if constexpr (std::is_same_v<M, Limits>) {
          return {{"type", "limits"}, {"five_hour", limit(m.five_hour)}, {"seven_day", limit(m.seven_day)}};
        } else if constexpr (std::is_same_v<M, Interrupted>) {
          return {{"type", "interrupted"}, {"conversation", m.conversation}};
        } else if constexpr (std::is_same_v<M, agent::from_agent::Error>) {
          return {{"type", "error"}, {"conversation", m.conversation}, {"code", m.code},
                  {"description", m.description}};
        } else {
          return {{"type", "port"}, {"conversation", m.conversation}, {"port", m.port}, {"opened", m.opened}};
        }
      },
      message);
}

void check_agent_line(std::string_view line) {
  // The output reader ends at a line that is not UTF-8.
  if (!text::is_utf8(line)) return;
  auto read = agent::deserialize_from_agent(line);
  if (!read) (void)read.error().joined();

  // The same line with a member before "type" goes the full way only: it
  // must come to the same message, or fail as well.
  std::size_t open = line.find_first_not_of(" \t\n\r");
  if (open != std::string_view::npos && line[open] == '{') {
    std::size_t next = line.find_first_not_of(" \t\n\r", open + 1);
    if (next != std::string_view::npos && line[next] != '}') {
      std::string moved = std::string(line.substr(0, open + 1)) + "\"~\":0," + std::string(line.substr(open + 1));
      auto full = agent::deserialize_from_agent(moved);
      if (read.has_value() != full.has_value()) {
        broken("quick and full readings disagree", read ? full.error().joined() : read.error().joined());
      }
      if (read && !(*read == *full)) broken("quick and full readings differ", moved);
    }
  }
  if (!read) return;
  ++g_accepted;
  check_syntax(line, "agent host line");
  Json object = host_json(*read);
  auto written = json::dump_compact(object);
  if (!written) broken("a host line read cannot be written", written.error().joined());
  auto again = agent::deserialize_from_agent(*written);
  if (!again) broken("written host line does not read", *written + ": " + again.error().joined());
  if (!(*again == *read)) broken("written host line differs", *written);
  // The same message as an array: the tag, then the fields in their order.
  Json array = Json::array();
  for (const auto& [key, value] : object.items()) array.push_back(value);
  auto as_array = json::dump_compact(array);
  auto from_array = agent::deserialize_from_agent(as_array.value());
  if (!from_array) broken("host line as an array does not read", *as_array + ": " + from_array.error().joined());
  if (!(*from_array == *read)) broken("host line as an array differs", *as_array);
}

// --- JSON documents with a writer ----------------------------------------------

// The readers of files and lines are given UTF-8 only: their callers check.
template <class T>
Result<T> utf8_only(std::string_view text) {
  if (!text::is_utf8(text)) return fail("not UTF-8");
  return json::from_text<T>(text);
}

// What `read_text` (the Server's reading of the bytes) accepts is written,
// read again and written again to the same text.
template <class T>
void check_document(std::string_view text, Result<T> (*read_text)(std::string_view) = utf8_only<T>) {
  auto read = read_text(text);
  if (!read) {
    (void)read.error().joined();
    return;
  }
  ++g_accepted;
  check_syntax(text, typeid(T).name());
  auto once = json::to_compact(*read);
  if (!once) broken("a document read cannot be written", once.error().joined());
  auto again = json::from_text<T>(*once);
  if (!again) broken("written document does not read", *once + ": " + again.error().joined());
  auto twice = json::to_compact(*again);
  if (!twice || *twice != *once) broken("document does not round-trip", *once);
  if (auto pretty = json::to_pretty(*read)) {
    auto back = json::from_text<T>(*pretty);
    if (!back) broken("pretty document does not read", *pretty + ": " + back.error().joined());
    auto rewritten = json::to_compact(*back);
    if (!rewritten || *rewritten != *once) broken("pretty document does not round-trip", *pretty);
  }
}

void check_control(std::string_view text) {
  check_document<control::Access>(text);
  check_document<control::Command>(text);
  check_document<control::Response>(text);
}

void check_schedules(std::string_view text) {
  check_document<schedules::Request>(text);
  // schedules.json is read only when it is UTF-8.
  auto list = text::is_utf8(text) ? schedules::read_schedules(text) : fail("not UTF-8");
  if (!list) return;
  ++g_accepted;
  check_syntax(text, "schedules.json");
  auto written = schedules::write_schedules(*list);
  if (!written) broken("schedules read cannot be written", written.error().joined());
  auto back = schedules::read_schedules(*written);
  if (!back || !(*back == *list)) broken("schedules.json does not round-trip", *written);
  // The list the Client gets is written straight from them, in the style of
  // the JSON writer, keeping the newest `runs` runs and the outputs of the
  // newest `outputs` of them.
  std::size_t runs = text.size() % 4, outputs = text.size() / 4 % 3;
  std::optional<std::string> error;
  if (text.size() % 2) error = list->empty() ? std::string("e\x01\"") : list->front().name;
  auto direct = schedules::write_list_text(*list, 7, error, runs, outputs);
  schedules::ScheduleListReply reply{*list, 7, error};
  for (auto& item : reply.items) {
    if (item.history.size() > runs) item.history.resize(runs);
    for (std::size_t i = outputs; i < item.history.size(); ++i) item.history[i].output.clear();
  }
  auto general = json::to_compact(reply);
  if (!direct || !general || *direct != *general) {
    broken("list text differs from the JSON writer's", direct ? *direct : direct.error().joined());
  }
}

void check_files(std::string_view text) {
  check_document<main::Nastaveni>(text);
  check_document<store::ClientsFile>(text);
  // pairing.json is read as it is, UTF-8 or not.
  check_document<session::PairingOffer>(text);
  (void)json::from_text<session::PairingOffer>(text);
  check_document<update::Vydani>(text, update::read_release);
  (void)login::parse_agent_json(text);
  (void)login::parse_choice(text);
  // The vendor CLI's settings: editing again changes nothing more.
  if (auto edited = login::gemini_settings_text(text, true)) {
    auto again = login::gemini_settings_text(*edited, true);
    if (!again || *again != *edited) broken("settings edit is not stable", *edited);
    auto off = login::gemini_settings_text(*edited, false);
    if (!off || login::gemini_settings_text(*off, false)) {
      broken("settings entry not taken out", *edited);
    }
  } else {
    broken("settings for key use unchanged", std::string(text));
  }
  if (auto release = update::read_release(text)) (void)update::package_for_platform(*release);
  if (update::check_file_name(text)) {
    std::filesystem::path name(text);
    if (name.filename() != name || name.has_parent_path()) broken("file name with a folder", std::string(text));
  }
  auto half = text.substr(0, text.size() / 2), other = text.substr(text.size() / 2);
  if (update::is_newer_version(half, other) && update::is_newer_version(other, half)) {
    broken("each version newer than the other", std::string(text));
  }
}

// --- the Service ---------------------------------------------------------------

void check_service(ByteView bytes) {
  if (bytes.empty()) return;
  auto decoded = service::decode_message(bytes[0], bytes.subspan(1));
  if (!decoded) {
    (void)decoded.error().joined();
    return;
  }
  ++g_accepted;
  auto form = service::describe(*decoded);
  auto frame = service::encode_message(*decoded);
  if (!frame) broken("decoded service message does not encode", form + ": " + frame.error().joined());
  auto parsed = frame::parse_with_limit(*frame, service::kMaxServiceBody);
  if (!parsed || !*parsed) broken("encoded service message is no frame", form);
  auto again = service::decode_message((*parsed)->frame.type, (*parsed)->frame.body);
  if (!again) broken("encoded service message does not decode", form + ": " + again.error().joined());
  if (!(*again == *decoded)) broken("service message does not round-trip", form + " vs " + service::describe(*again));
}

void check_socket_address(std::string_view text) {
  auto address = service::parse_socket_address(text);
  if (!address) return;
  auto written = service::socket_address_text(*address);
  auto again = service::parse_socket_address(written);
  if (!again || !(*again == *address)) broken("socket address does not round-trip", written);
}

// --- git's output and other texts ------------------------------------------------

void check_git(std::string_view text) {
  // Two outputs in one input: split at the first 0xff byte.
  std::size_t split = text.find('\xff');
  std::string_view first = text.substr(0, split);
  std::string_view second = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
  for (const auto& entry : git::parse_status_entries(text, "")) (void)entry.shown();
  (void)git::parse_status_entries(first, second);
  auto changes = git::parse_change_list(first, second);
  for (const auto& change : changes.changes) {
    if (change.path.empty()) broken("a change without a path", std::string(text));
  }
  auto diff = git::parse_unified_diff(text);
  if (diff.text.size() > git::kDiffTextLimit) broken("diff text over its limit", std::to_string(diff.text.size()));
  (void)git::parse_branch_lines(text);
  auto cut = git::cut_log_fields(text);
  // The cutter sees the output in pieces as they arrive: the cut is the same.
  auto cutter = git::log_field_cutter();
  std::string streamed;
  for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 17 + 1) {
    cutter(text.substr(at, step), streamed);
  }
  cutter(std::string_view(), streamed);
  if (streamed != cut) broken("log cut in pieces differs", text::hex(as_bytes(streamed)));
  for (const auto& commit : git::parse_log_output(cut)) {
    if (commit.author.size() > git::kLogAuthorLimit || commit.description.size() > git::kLogSubjectLimit) {
      broken("log field over its limit", commit.hash);
    }
  }
  (void)git::parse_log_output(text);
  (void)git::shown_name(text);
}

// What outside bytes are turned into for a phone, a log or a terminal.
void check_text_forms(std::string_view bytes) {
  auto valid = text::to_valid_utf8(bytes);
  if (!text::is_utf8(valid)) broken("to_valid_utf8 gives no UTF-8", valid);
  if (text::is_utf8(bytes) && valid != bytes) broken("to_valid_utf8 changes UTF-8", valid);
  auto printable = text::printable(bytes);
  if (!text::is_utf8(printable)) broken("printable gives no UTF-8", printable);
  for (std::size_t at = 0; at < printable.size();) {
    char32_t c = text::next_code_point(printable, at);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) broken("printable keeps a control character", printable);
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, bytes.size() / 2}) {
    auto chars = text::first_chars(bytes, n);
    if (bytes.substr(0, chars.size()) != chars) broken("first_chars is no beginning", std::to_string(n));
    auto some = text::first_bytes(bytes, n);
    if (some.size() > n || bytes.substr(0, some.size()) != some) broken("first_bytes", std::to_string(n));
    if (text::is_utf8(bytes) && !text::is_utf8(some)) broken("first_bytes cuts a character", std::to_string(n));
  }
  if (!text::is_utf8(agent::quote_line(bytes, bytes.size() + 1))) broken("quoted line is no UTF-8", "");
  if (!text::is_utf8(git::shown_name(bytes))) broken("shown name is no UTF-8", "");
  if (!text::is_utf8(git::decode(bytes))) broken("decoded git output is no UTF-8", "");
  // A command's output waits only for the rest of a character cut off at
  // the end of a read.
  std::size_t ready = commands::decodable_prefix(bytes);
  std::size_t held = bytes.size() - std::min(ready, bytes.size());
  if (ready > bytes.size() || (held > 0 && (held > 3 || !text::is_utf8(bytes.substr(0, ready))))) {
    broken("decodable prefix", std::to_string(ready));
  }
  // A run's output tail, a Conversation's name and topic.
  auto tail = main::clip_text_tail(bytes, 7);
  if (!text::is_utf8(tail)) broken("clipped tail is no UTF-8", tail);
  if (text::is_utf8(bytes)) {
    if (!text::is_utf8(conversation::cut_chars(bytes, 3)) || !text::is_utf8(conversation::cut_topic(bytes))) {
      broken("a cut name is no UTF-8", "");
    }
    // The texts of a notification, made of the Agent's.
    if (!text::is_utf8(service::first_words(bytes)) || !text::is_utf8(service::short_action(bytes))) {
      broken("a notification text is no UTF-8", "");
    }
  }
  (void)text::quoted(bytes);
  (void)text::nfc(bytes);
}

// A dialog's output followed as it grows, in reads that end between
// characters, answers what reading all of it so far answers. Reading it
// all is compared after the 1st, 2nd, 4th, 8th... read and the last only:
// at every read it would take the square of a long output's length.
void check_output_scan(std::string_view text) {
  if (!text::is_utf8(text)) return;
  login::OutputScan scan;
  std::size_t reads = 0;
  for (std::size_t at = 0, step = 1; at < text.size(); step = step * 3 % 17 + 1) {
    at = std::min(text.size(), at + step);
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) ++at;
    auto so_far = text.substr(0, at);
    auto url = scan.login_url(so_far);
    auto error = scan.oauth_error(so_far);
    ++reads;
    if ((reads & (reads - 1)) != 0 && at < text.size()) continue;
    if (url != login::find_login_url(so_far)) broken("followed link differs", std::to_string(at));
    if (error != login::find_oauth_error(so_far)) broken("followed error line differs", std::to_string(at));
  }
}

// A path a Client sends on a Documents stream or in a git request: what the check lets through
// are plain names only, and their joining reads back to the same names.
void check_client_path(std::string_view path) {
  auto parts = mirror::components(path);
  // git's requests check the paths they name by the same rules.
  if (git::is_plain_relative_path(path) != (parts && !parts->empty())) {
    broken("the Documents and git path checks disagree", std::string(path));
  }
  if (!parts) return;
  std::string joined;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    std::string_view part = (*parts)[i];
    if (part.empty() || part == ".." || part == "." ||
        part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      broken("a path part that is no plain name", std::string(part));
    }
    if (i) joined += '/';
    joined += part;
  }
  auto again = mirror::components(joined);
  if (!again || *again != *parts || mirror::split_slashes(joined) != *parts) {
    broken("joined path parts read differently", joined);
  }
}

// Short fields: of git's output, of a sign-in tool's, of a variable, of a
// person's answer, of a picture the phone sends.
void check_small_fields(std::string_view text) {
  // A count or a date git wrote in decimal reads as that number.
  std::uint32_t count = git::parse_count(text);
  std::uint64_t time = git::parse_time(text);
  if (!text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos) {
    if (std::to_string(count) != std::to_string(std::stoull(std::string(text)))) broken("git count", std::to_string(count));
    if (time != count) broken("git time", std::to_string(time));
  }
  (void)git::parse_log_line(text);
  for (bool cut : {false, true}) {
    auto whole = git::whole_fields(text, cut);
    if (!text.starts_with(whole)) broken("whole fields are no beginning", std::to_string(whole.size()));
  }
  if (!text::is_utf8(git::decode_trimmed(text))) broken("trimmed git output is no UTF-8", "");
  (void)git::is_commit_hash(text);
  (void)login::json_value_after(text, "accessToken");
  (void)login::mask_codes(std::string(text), {"ab", std::string(text.substr(0, text.size() / 3))});
  // PATH's entries, joined again, are the value.
  auto entries = login::split_path(text);
  std::string path;
  for (std::size_t i = 0; i < entries.size(); ++i) path += (i ? ":" : "") + entries[i];
  if (path != text) broken("PATH entries joined differ", path);
  (void)session::split_paragraphs(text);
  std::vector<std::string> skipped;
  (void)log::parse_filter(text, false, &skipped);
  (void)log::parse_filter(text, true);
  if (auto bytes = text::unhex(text)) {
    if (bytes->size() * 2 != text.size() || text::hex(*bytes) != text::to_lower(text)) broken("unhex", std::string(text));
  }
  (void)attachments::image_kind(as_bytes(text));
  (void)tasks::parse_task_state(text);
  (void)tasks::parse_task_origin(text);
  if (auto code = catalogue::parse_language(text)) (void)catalogue::catalogue_for_language(*code);
  (void)catalogue::read_yes_no_answer(catalogue::catalogue_for_language(text.substr(0, 2)), text, true);
}

void check_texts(std::string_view text) {
  check_text_forms(text);
  check_client_path(text);
  (void)skills::skill_version(text);
  auto builtin = skills::builtin_skills();
  (void)skills::skill_file_state(builtin[text.size() % builtin.size()], std::string(text));
  (void)login::read_codex_line(text);
  (void)login::plain_lines(text);
  (void)login::find_oauth_error(text);
  (void)login::find_login_url(text);
  (void)login::last_output_line(text);
  (void)login::replay_screen_token(text, 1 + text.size() % 120);
  (void)login::find_oauth_token(text, {"abc"});
  (void)login::log_login_output(text, {"abc"});
  if (!text::is_utf8(login::plain_terminal_text(text))) broken("plain terminal text is no UTF-8", "");
  check_output_scan(text);
  check_socket_address(text);
  // The CLIs' answers about sign-in and node's version.
  (void)login::parse_auth_status(text);
  (void)login::parse_node_major(text);
  // A key check's printed line, a pasted key, a downloaded installer.
  for (auto vendor : {login::KeyVendor::anthropic, login::KeyVendor::google, login::KeyVendor::openai}) {
    if (auto verdict = login::judge_key_check(vendor, text); verdict && text::is_utf8(text) && !text::is_utf8(*verdict)) {
      broken("key check verdict is no UTF-8", *verdict);
    }
  }
  (void)login::key_vendor(text, text.size() % 2);
  (void)login::looks_like_install_script(text);
  // A router's answers: the search's headers, its description's address
  // and the elements of its replies.
  if (auto location = upnp::header_value(text, "LOCATION")) {
    if (auto url = upnp::parse_url(*location)) {
      auto again = upnp::parse_url("http://" + url->host + ":" + std::to_string(url->port) + url->path);
      if (!again || !(*again == *url)) broken("router address does not round-trip", *location);
    }
  }
  (void)upnp::parse_url(text);
  (void)upnp::xml_text(text, "controlURL");
  check_small_fields(text);
}

// --- the command line ------------------------------------------------------------

// The language variable the command line may fall back on, set per input.
std::optional<std::string> g_lang_variable;
std::optional<std::string> fuzz_environment(std::string_view name) {
  if (name == "VEMOR_LANG") return g_lang_variable;
  return std::nullopt;
}

// The words after the program's name, split at NUL bytes: what the command
// line reads is a command or a printed exit, never an escaping exception.
void check_command_line(std::string_view text) {
  std::vector<std::string> argv{"vemor-server"};
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = std::min(text.find('\0', at), text.size());
    argv.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  // Mostly unset: an unknown language refuses the whole line.
  static const std::optional<std::string> kLangs[] = {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                      std::nullopt, "cs_CZ.UTF-8", "xx", ""};
  g_lang_variable = kLangs[text.size() % std::size(kLangs)];
  auto read = main::parse_command_line(argv, fuzz_environment);
  if (auto* exit = std::get_if<main::CliExit>(&read)) {
    if (exit->status != 0 && exit->status != 2) broken("command line exit status", std::to_string(exit->status));
    if (exit->status == 2 && exit->err.empty() && exit->out.empty()) broken("a refusal says nothing", "");
    return;
  }
  ++g_accepted;
}

// Input: a selector byte, then the text.
void fuzz_one(ByteView input) {
  if (input.empty()) return;
  auto rest = input.subspan(1);
  std::string_view text = as_chars(rest);
  switch (input[0] % 8) {
    case 0: check_agent_line(text); break;
    case 1: check_control(text); break;
    case 2: check_schedules(text); break;
    case 3: check_files(text); break;
    case 4: check_service(rest); break;
    case 5: check_git(text); break;
    case 7: check_command_line(text); break;
    default: check_texts(text); break;
  }
}

// ---- input generation ----

class Generator : RandomInputs {
 public:
  explicit Generator(std::uint64_t seed) : RandomInputs(seed) { seeds_ = seed_inputs(); }

  Bytes next() {
    if (chance(1) && chance(2)) return deep();
    switch (below(5)) {
      case 0: return structured();
      case 4: return terminal();
      case 1: return mutate(seeds_[below(seeds_.size())]);
      case 2: return mutate(mutate(seeds_[below(seeds_.size())]));
      default: return spliced();
    }
  }

 private:

  static Bytes input(std::uint8_t selector, std::string_view text) {
    Bytes out{selector};
    out.insert(out.end(), text.begin(), text.end());
    return out;
  }

  // Valid texts of each reader as starting points.
  static std::vector<Bytes> seed_inputs() {
    std::vector<Bytes> out;
    const std::string conversation(32, 'a');
    for (std::string_view line : {
             R"({"type":"ready","version":"1.2","models":[{"id":"m","name":"M"}],"efforts":["low","high"]})",
             R"(["ready","1",[["m","M"]],[]])",
             R"({"type":"text","conversation":"c","text":"a\nb\u00e9\ud83d\ude00"})",
             R"({"type":"tool_start","conversation":"c","name":"Bash","detail":"ls"})",
             R"({"type":"tool_end","conversation":"c","exit_code":-1,"output":"x"})",
             R"({"type":"approval_request","conversation":"c","approval_id":7,"description":"d","expires_in_s":60})",
             R"({"type":"plan","conversation":"c","items":["a","b"]})",
             R"({"type":"turn_end","conversation":"c","summary":"s","usage":{"cost_micro_usd":5,"input_tokens":1,)"
             R"("output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":4,"model":"m","subscription":true}})",
             R"({"type":"turn_end","conversation":"c","usage":null})",
             R"({"type":"limits","five_hour":{"utilization":0.25,"resets_at":1700000000},"seven_day":[1,2]})",
             R"({"type":"interrupted","conversation":"c"})",
             R"({"type":"error","code":3,"description":"d"})",
             R"({"type":"port","conversation":"c","port":8080,"opened":true})",
             R"({"type":"unavailable","reason":"r"})",
             R"({"conversation":"c","type":"text","text":"t"})",
         }) {
      out.push_back(input(0, line));
    }
    for (std::string_view text : {
             R"({"port":4000,"token":"ab"})",
             R"({"command":"status"})",
             R"({"command":"pair","validity_s":60})",
             R"({"command":"revoke","hash":"ab"})",
             R"({"response":"status","working_dir":"/p","server_fingerprint":"f","uptime_s":1,"agent_state":"Idle",)"
             R"("unavailable_reason":null,"sessions":[{"name":"n","fingerprint":"f","link_kind":"Direct","since_unix":1}],)"
             R"("service":"s","conversations":2,"mirror_hash":"h","free_space_b":5})",
             R"({"response":"pairing","code":"c","qr":"q","expires_in_s":0})",
             R"({"response":"clients","clients":[]})",
             R"({"response":"error","description":"d"})",
         }) {
      out.push_back(input(1, text));
    }
    const std::string schedule =
        R"({"id":"0123456789abcdef","name":"n","kind":"agent","text":"t","enabled":true,)"
        R"("when":{"type":"daily","minuteOfDay":600,"days":[0,6]},"utcOffsetMin":-60,"nextRunUnix":5,"lastRunUnix":0,)"
        R"("lastResult":"","lastOk":null,"conversation":")" +
        conversation +
        R"(","history":[{"startedUnix":1,"finishedUnix":2,"ok":true,"result":"r","manual":false,"output":"o"}]})";
    out.push_back(input(2, "[" + schedule + "]"));
    out.push_back(input(2, R"({"op":"save","item":)" + schedule + "}"));
    out.push_back(input(2, R"({"op":"list"})"));
    out.push_back(input(2, R"({"op":"run","id":"x"})"));
    out.push_back(input(2, R"([{"id":"a","name":"n","kind":"command","text":"t","enabled":false,)"
                           R"("when":{"type":"interval","minutes":5}}])"));
    for (std::string_view text : {
             R"({"working_dir":"/p","port":5000})",
             R"({"clients":[{"fingerprint":"f","name":"n","paired_unix":1}]})",
             R"({"verze":"1.2.3","datum":"d","balicky":{}})",
             R"({"agent":"claude","predplatne":{}})",
             R"({"token":[1,2,255],"expires_unix":0,"code":"vmpair:1:x"})",
         }) {
      out.push_back(input(3, text));
    }
    using namespace std::string_literals;
    for (const std::string& text : {
             " M a\0?? b\0R  new\0old\0"s,
             "M\0a\0R100\0b\0c\0"s + "\xff" + "1\t2\ta\0" + "-\t-\t\0b\0c\0"s,
             "diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"s,
             "main\x1f" "1700000000\x1f*\nfeature\x1f+5\x1f \n"s,
             "abc1234\x1f" "1111111 2222222\x1f" "Jan\x1f" "1700000000\x1f  Merge\x1fHEAD -> main, tag: v1\n"s,
         }) {
      out.push_back(input(5, text));
    }
    for (std::string_view text : {
             "<!-- vemor-skill-verze: 3 -->\n---\nname: x\n---\n",
             R"({"method":"account/login/completed","params":{"success":true}})",
             "\x1b[1mOpen https://example.invalid/login?code=x\x1b[0m\r\n",
             "127.0.0.1:443",
             "[fe80::1%2]:5",
             "HTTP/1.1 200 OK\r\nST: x\r\nLocation: http://[fe80::1]:49152/desc.xml\r\n\r\n",
             "<service><controlURL>/ctl/IPConn</controlURL></service>",
             "{\"loggedIn\": true, \"authMethod\": \"x\"}",
             "v22.11.0\n",
         }) {
      out.push_back(input(6, text));
    }
    // Command lines, the words split at NUL bytes.
    for (const std::string& text : {
             "start\0--dir\0/p\0--port\0005000\0--no-upnp\0--agent\0node\0host.js"s,
             "--state-dir=\0status"s,
             "--lang\0cs\0pair\0--validity=30\0--cancel"s,
             "comment\0-5\0text\0--dir=/p"s,
             "clients\0--revoke\0ab\0--\0x"s,
             "help\0update"s,
             "--update\0--check\0--from\0http://127.0.0.1:1/f.json"s,
             "setup-agent\0--sign-in\0-V"s,
         }) {
      out.push_back(input(7, text));
    }
    // Service messages: a type byte and a body of small keys.
    for (const service::ServiceMessage& message : std::vector<service::ServiceMessage>{
             service::Challenge{},
             service::Register{1, 2, {}, service::Role::Server,
                               {service::Candidate{service::CandidateKind::Local,
                                                   *service::parse_socket_address("[::1]:9")}},
                               Bytes{1, 2}},
             service::Registered{*service::parse_socket_address("1.2.3.4:5"), 60,
                                 service::parse_socket_address("5.6.7.8:9").value()},
             service::ConnectOffer{{}, {}, {}, *service::parse_socket_address("1.2.3.4:5")},
             service::QuotaStatus{1, 2, 3, true},
             service::ServiceError{4, "x"},
         }) {
      auto frame = **frame::parse(*service::encode_message(message));
      Bytes bytes{4, static_cast<std::uint8_t>(frame.frame.type)};
      bytes.insert(bytes.end(), frame.frame.body.begin(), frame.frame.body.end());
      out.push_back(std::move(bytes));
    }
    return out;
  }

  // A JSON value of the readers' words.
  void value(std::string& out, int depth) {
    static constexpr std::string_view kKeys[] = {
        "type", "conversation", "text", "version", "models", "efforts", "usage", "five_hour", "utilization",
        "resets_at", "code", "port", "opened", "exit_code", "items", "approval_id", "command", "response",
        "token", "validity_s", "clients", "sessions", "when", "daily", "interval", "minutes", "minuteOfDay",
        "days", "history", "lastOk", "id", "name", "kind", "item", "op", "verze", "working_dir"};
    static constexpr std::string_view kAtoms[] = {
        "0", "-1", "1.5", "1e308", "1e999", "-0", "4294967295", "4294967296", "65536", "2147483648",
        "-2147483649", "18446744073709551615", "18446744073709551616", "-9223372036854775809", "true", "false",
        "null", R"("")", R"("ready")", R"("text")", R"("turn_end")", R"("limits")", R"("status")", R"("agent")",
        R"("\u0000")", R"("\ud800")", R"("\udc00\ud800")", R"("a\"b")", R"("\/")", "\"\xc3\x28\"", "0.1e-400"};
    switch (below(depth > 4 ? 3 : 6)) {
      case 0:
      case 1:
      case 2: out += kAtoms[below(std::size(kAtoms))]; break;
      case 3: {
        out += '[';
        for (size_t n = below(5), i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        for (size_t n = below(6), i = 0; i < n; ++i) {
          if (i) out += ',';
          out += '"';
          out += kKeys[below(std::size(kKeys))];
          out += "\":";
          value(out, depth + 1);
        }
        out += '}';
      }
    }
  }

  Bytes structured() {
    std::string text;
    value(text, chance(80) ? 3 : 0);
    return input(static_cast<std::uint8_t>(below(8)), text);
  }

  static constexpr std::string_view kPieces[] = {"\n", "\r\n", {"\0", 1}, "\x1f", "\t", " -> ", "\"", "\\",
                                                 "@@ -1,2 +3,4 @@",
                                                 "diff --git ", "R100", "?? ", "\x1b[", "\xff", "{", "[", "]", "}",
                                                 ",", ":", "<!-- vemor-skill-verze: ", "https://",
                                                 // what a terminal program writes
                                                 "\x1b[2J", "\x1b[1J", "\x1b[J", "\x1b[K", "\x1b[1K", "\x1b[2K",
                                                 "\x1b[999A", "\x1b[5B", "\x1b[99999999999E", "\x1b[300C",
                                                 "\x1b[9D", "\x1b[0;0H", "\x1b[99;999H", "\x1b[40d", "\x1b[7G",
                                                 "\x1b[?25l", "\x1b]8;;x\x07", "\x1b]0;t\x1b\\", "\b", "\r",
                                                 "\x1b", "sk-ant-oat01-", "\xe2\x94\x82", "\x1b[18446744073709551616F"};

  // A seed with a value nested far deeper than any reader takes, for
  // whatever recurses once per level.
  Bytes deep() {
    Bytes out = seeds_[below(seeds_.size())];
    static constexpr std::pair<std::string_view, char> kLevels[] = {{"[", ']'}, {"{\"a\":", '}'}, {"[{\"b\":1},", ']'}};
    auto [open, close] = kLevels[below(std::size(kLevels))];
    std::size_t levels = 1 + below(30'000);
    std::string value;
    for (std::size_t i = 0; i < levels; ++i) value += open;
    value += '1';
    value.append(levels, close);
    std::size_t at = 1 + below(out.size());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), value.begin(), value.end());
    return out;
  }

  // Text as a vendor tool's login screen could write it.
  Bytes terminal() {
    static constexpr std::string_view kWords[] = {"Paste code here", "sk-ant-oat01-", "abc_DEF-123", " ", "\n",
                                                  "https://example.invalid/x?code=1", "\xc5\xbe", "\xff"};
    Bytes out{6};
    for (size_t n = 1 + below(40); n > 0; --n) {
      std::string_view piece = chance(50) ? kPieces[below(std::size(kPieces))] : kWords[below(std::size(kWords))];
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return chance(30) ? mutate(out) : out;
  }

  // A seed with a JSON value or a piece of text put in.
  Bytes spliced() {
    Bytes out = seeds_[below(seeds_.size())];
    std::string piece;
    if (chance(50)) value(piece, 2);
    else piece = kPieces[below(std::size(kPieces))];
    size_t at = 1 + below(out.size());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
    return out;
  }

  Bytes mutate(Bytes input) {
    static constexpr std::uint8_t kInteresting[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '9', '-', 'e',
                                                    '.', 'u', 'n', ' ', '\n', '\r', 0x00, 0x1f, 0x7f, 0x80, 0xc3,
                                                    0xed, 0xf4, 0xff, 0x1a, 0x18, 0xa1};
    return RandomInputs::mutate(std::move(input), {.interesting = kInteresting, .filler = '{', .longest_slice = 24,
                                                   .reader_percent = 5, .readers = 8});
  }

  std::vector<Bytes> seeds_;
};

// Unused where libFuzzer brings the main.
[[maybe_unused]] int run(int argc, char** argv) {
  return run_fuzzer<Generator>(argc, argv, "input_fuzz", fuzz_one, "accepted and checked");
}

}  // namespace
}  // namespace vemor::fuzz

VEMOR_FUZZ_ENTRY_POINTS(vemor::fuzz::fuzz_one, vemor::fuzz::run)
