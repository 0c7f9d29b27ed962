#include "server/src/cli/control_output.h"

#include <algorithm>
#include <cstdio>

#include "platform/text.h"

namespace vemor::main {

namespace {

using catalogue::translate;
using catalogue::translate_plain;

using text::char_count;
using text::first_chars;

void pad_to(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  std::size_t count = char_count(s);
  if (count < width) out.append(width - count, ' ');
}

constexpr std::string_view kStatusLabels[] = {
    "Working directory", "Server fingerprint", "Uptime", "Agent state",      "Session",
    "Service",           "Conversations",      "Mirror fingerprint", "Free space",
};

std::string status_table(const control::response::Status& s, const catalogue::MessageTable* table) {
  std::size_t width = 0;
  for (auto label : kStatusLabels) width = std::max(width, char_count(translate_plain(table, label)));

  std::string out;
  print_status_row(out, table, width, "Working directory", s.working_dir);
  print_status_row(out, table, width, "Server fingerprint", s.server_fingerprint);
  print_status_row(out, table, width, "Uptime", format_duration(s.uptime_s));
  print_status_row(out, table, width, "Agent state", s.agent_state);
  if (s.unavailable_reason) {
    out.append(width + 3, ' ');
    out += fmt::format("({})\n", *s.unavailable_reason);
  }
  if (s.sessions.empty()) print_status_row(out, table, width, "Session", translate_plain(table, "none"));
  for (const auto& session : s.sessions) {
    print_status_row(out, table, width, "Session",
                     translate(table, "{0} ({1}), {2} link",
                               {session.name, first_chars(session.fingerprint, 16), session.link_kind}));
  }
  print_status_row(out, table, width, "Service", s.service ? *s.service : translate_plain(table, "not configured"));
  print_status_row(out, table, width, "Conversations", fmt::format("{}", s.conversations));
  print_status_row(out, table, width, "Mirror fingerprint", first_chars(s.mirror_hash, 16));
  if (s.free_space_b) print_status_row(out, table, width, "Free space", fmt::format("{} MB", *s.free_space_b / 1048576));
  return out;
}

std::string pairing_text(const control::response::Pairing& p, const catalogue::MessageTable* table) {
  std::string out = p.qr + "\n" + p.code + "\n\n";
  out += p.expires_in_s == 0 ? translate_plain(table, "The code has no expiry — it waits until it is used once.")
                             : translate(table, "Valid for {0} — the code can be used once.",
                                         {format_duration(p.expires_in_s)});
  out += "\n\n";
  out += translate_plain(table, "CAUTION: the code is a secret. It carries access to the Service and to this Server.");
  out += "\n";
  out += translate_plain(table, "Do not photograph it and do not share it outside your own devices.");
  out += "\n";
  return out;
}

std::string clients_text(const control::response::Clients& c, const catalogue::MessageTable* table,
                         std::uint64_t now) {
  if (c.clients.empty()) return translate_plain(table, "No authorized Client.") + "\n";
  std::string out;
  for (const auto& client : c.clients) {
    out += first_chars(client.fingerprint, 16);
    out += "  ";
    pad_to(out, client.name, 16);
    out += ' ';
    std::string last_seen = client.last_connected_unix ? format_ago(*client.last_connected_unix, table, now)
                                                       : translate_plain(table, "never");
    out += translate(table, "paired {0}, last seen {1}", {format_ago(client.paired_unix, table, now), last_seen});
    out += '\n';
  }
  return out;
}

}  // namespace

std::string format_duration(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  return fmt::format("{} h {} min", seconds / 3600, seconds % 3600 / 60);
}

std::string format_ago(std::uint64_t unix_time, const catalogue::MessageTable* table, std::uint64_t now) {
  if (unix_time > now) return translate_plain(table, "in the future");
  return translate(table, "{0} ago", {format_duration(now - unix_time)});
}

void print_status_row(std::string& out, const catalogue::MessageTable* table, std::size_t width,
                      std::string_view label, std::string_view value) {
  pad_to(out, translate_plain(table, label), width);
  out += " : ";
  out += value;
  out += '\n';
}

Result<std::string> status_output(const control::Response& response, const catalogue::MessageTable* table,
                                  std::uint64_t now) {
  struct Visitor {
    const catalogue::MessageTable* table;
    std::uint64_t now;
    Result<std::string> operator()(const control::response::Status& s) { return status_table(s, table); }
    Result<std::string> operator()(const control::response::Pairing& p) { return pairing_text(p, table); }
    Result<std::string> operator()(const control::response::Clients& c) { return clients_text(c, table, now); }
    Result<std::string> operator()(const control::response::Done& d) { return d.message + "\n"; }
    Result<std::string> operator()(const control::response::Error& e) { return fail(e.description); }
  };
  return std::visit(Visitor{table, now}, response);
}

Result<void> print_status(control::Response response, const catalogue::MessageTable* table) {
  auto text = TRY(status_output(response, table));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace vemor::main
