#include "server/src/update/feed.h"

#include <charconv>

#include "platform/process.h"
#include "platform/text.h"
#include "server/src/cli/cli.h"

namespace vemor::json {

Step Value<update::Balicky>::read(Reader& r, update::Balicky& out) {
  int peek = r.parse_whitespace();
  if (peek < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (peek != '{') return std::unexpected(r.fix(r.peek_invalid_type(expected)));
  JSON_TRY(r.open());
  out.platforms.clear();
  Step ret = [&]() -> Step {
    bool first = true;
    while (true) {
      auto key = JSON_TRY(r.next_key(first));
      if (!key) return {};
      JSON_TRY(r.parse_object_colon());
      std::vector<update::Balicek> packages;
      JSON_TRY(Value<std::vector<update::Balicek>>::read(r, packages));
      out.platforms.emplace_back(std::move(*key), std::move(packages));
    }
  }();
  Step end = r.end_map();
  r.close();
  if (!ret) return std::unexpected(r.fix(std::move(ret.error())));
  if (!end) return std::unexpected(r.fix(std::move(end.error())));
  return {};
}

nlohmann::ordered_json Value<update::Balicky>::write(const update::Balicky& value) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [platform, packages] : value.platforms) out[platform] = Value<std::vector<update::Balicek>>::write(packages);
  return out;
}

}  // namespace vemor::json

namespace vemor::update {

std::string_view own_version() { return main::kVersion; }

std::string user_agent() { return fmt::format("vemor/{}", main::kVersion); }

const std::vector<Balicek>* Balicky::find(std::string_view platform) const {
  for (auto it = platforms.rbegin(); it != platforms.rend(); ++it) {
    if (it->first == platform) return &it->second;
  }
  return nullptr;
}

Result<Vydani> read_release(std::string_view text) {
  // The reader takes texts as UTF-8; curl passes on whatever the site sent,
  // and the version goes on to the phones.
  if (!text::is_utf8(text)) return fail("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  return json::from_text<Vydani>(text);
}

asio::awaitable<Result<Vydani>> fetch_release(std::string address) {
  // The address goes behind --url: one that begins with "-" stays an address.
  process::Command curl{
      .program = "curl",
      .args = {"--silent", "--show-error", "--location", "--fail", "--max-time", "15", "--user-agent", user_agent(),
               "--url", address},
      .environment = process::inherited_environment(),
  };
  process::OutputOptions options{.max_bytes = kMaxFeedBytes, .kill_beyond_max = true};
  auto ran = co_await process::run_output(std::move(curl), std::move(options));
  if (!ran) co_return fail(std::move(ran.error()).context("curl could not be started"));
  if (ran->cut) {
    co_return fail(Error(fmt::format("the answer is longer than {} KiB", kMaxFeedBytes / 1024))
                       .context(fmt::format("{} did not return the expected JSON", address)));
  }
  if (!ran->status.success()) {
    auto message = text::to_valid_utf8(ran->err);
    co_return failf("{} is unreachable: {}", address, text::trim(message));
  }
  auto release = read_release(ran->out);
  if (!release) co_return fail(std::move(release.error()).context(fmt::format("{} did not return the expected JSON", address)));
  co_return std::move(*release);
}

namespace {

// The value of one part: its leading ASCII digits, 0 when there are none or
// they do not fit 64 bits.
std::uint64_t part_value(std::string_view part) {
  std::size_t digits = 0;
  while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + digits, value);
  (void)end;
  return ec == std::errc() ? value : 0;
}

}  // namespace

bool is_newer_version(std::string_view current, std::string_view candidate) {
  auto ours = text::split(current, '.');
  auto theirs = text::split(candidate, '.');
  for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
    std::uint64_t a = i < ours.size() ? part_value(ours[i]) : 0;
    std::uint64_t b = i < theirs.size() ? part_value(theirs[i]) : 0;
    if (a != b) return b > a;
  }
  return false;
}

std::optional<Balicek> package_for_platform(const Vydani& release) {
  const auto* packages = release.balicky.find(kPlatform);
  if (!packages || packages->empty()) return std::nullopt;
  for (const auto& package : *packages) {
    if (package.soubor.find("arm64") == std::string::npos) return package;
  }
  return packages->front();
}

}  // namespace vemor::update
