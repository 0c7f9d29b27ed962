// The release feed: the small JSON document on the product's site that names
// the newest Server, its date, a page to download it by hand and its
// installers per platform. It is fetched through the outside program curl,
// by the `update` command and by the daily check of a running Server.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/json.h"

namespace vemor::update {

// The Server's own version and the user agent both curl calls send.
std::string_view own_version();
std::string user_agent();

// The page where a person downloads the installer by hand.
inline constexpr std::string_view kDownloadPage = "https://vemor.app/stazeni";
// The packages this build looks for: its own platform.
inline constexpr std::string_view kPlatform = "linux";
// More of an answer than this is not a release feed; a hostile one would
// otherwise fill memory, and its version text would swell every state
// message sent to the phones.
inline constexpr std::size_t kMaxFeedBytes = 256 * 1024;

// One installer file.
struct Balicek {
  std::string soubor;  // file name the download is saved under
  std::string odkaz;   // address to download it from
  std::string otisk;   // SHA-256 in hex, either case; empty: not verified
};

// The installers per platform name, in the document's order.
struct Balicky {
  std::vector<std::pair<std::string, std::vector<Balicek>>> platforms;
  // The packages of a platform (exactly as written); the last occurrence of
  // a repeated name counts.
  const std::vector<Balicek>* find(std::string_view platform) const;
};

// One release, as the feed describes it.
struct Vydani {
  std::string verze;
  std::string datum;
  std::string stazeni;
  Balicky balicky;
};

constexpr auto json_record(Balicek*) {
  return json::record("Balicek", json::required("soubor", &Balicek::soubor), json::required("odkaz", &Balicek::odkaz),
                      json::defaulted("otisk", &Balicek::otisk));
}
constexpr auto json_record(Vydani*) {
  return json::record("Vydani", json::required("verze", &Vydani::verze), json::defaulted("datum", &Vydani::datum),
                      json::defaulted("stazeni", &Vydani::stazeni), json::defaulted("balicky", &Vydani::balicky));
}

// The whole answer as one document; the error is the reader's message, or
// "stream did not contain valid UTF-8".
Result<Vydani> read_release(std::string_view text);

// Asks the feed at `address` through curl: one attempt, curl's own 15 s
// limit, at most kMaxFeedBytes of answer. Errors: "curl could not be
// started" (over the system's reason), "<address> is unreachable: <curl's
// message>", "<address> did not return the expected JSON" (over the reason).
asio::awaitable<Result<Vydani>> fetch_release(std::string address);

// Dotted decimal versions; a part counts by its leading digits, else 0.
bool is_newer_version(std::string_view current, std::string_view candidate);

// The installer for this system: the first of the platform's packages that
// is not for ARM, else the first; none when the platform has none.
std::optional<Balicek> package_for_platform(const Vydani& release);

}  // namespace vemor::update

namespace vemor::json {

template <>
struct Value<update::Balicky> {
  static constexpr std::string_view expected = "a map";
  static Step read(Reader& r, update::Balicky& out);
  static nlohmann::ordered_json write(const update::Balicky& value);
};

}  // namespace vemor::json
