#include "server/src/login/gemini_settings.h"

#include <map>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/json.h"
#include "server/src/login/places.h"

namespace vemor::login {

namespace {

// The CLI's file is small; anything bigger is not its settings.
constexpr std::size_t kReadLimit = 1 << 20;

// Objects with their keys sorted at every level.
using Sorted = nlohmann::basic_json<std::map>;

// The file may be a link into a folder where the user keeps such settings
// (as dotfile managers lay them out): the edit goes there, and the link
// stays. A link that leads nowhere is replaced.
std::filesystem::path where_it_lives(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(file, ec)) return file;
  auto target = std::filesystem::canonical(file, ec);
  return ec ? file : target;
}

}  // namespace

std::optional<std::string> gemini_settings_text(std::string_view old_text, bool key_use) {
  // Nesting deeper than JSON is read elsewhere makes the file invalid: the
  // writer recurses once per level, and the file can hold hundreds of
  // thousands of them. (The depth given is that of the container's parent.)
  bool too_deep = false;
  auto depth_check = [&](int depth, Sorted::parse_event_t event, Sorted&) {
    bool opens = event == Sorted::parse_event_t::object_start || event == Sorted::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= json::Reader::kMaxDepth) too_deep = true;
    return true;
  };
  Sorted settings = Sorted::parse(old_text, depth_check, false);
  if (too_deep || settings.is_discarded() || !settings.is_object()) settings = Sorted::object();
  if (key_use) {
    settings["modelProvider"] = "gemini";
  } else {
    if (!settings.contains("modelProvider")) return std::nullopt;
    settings.erase("modelProvider");
  }
  return settings.dump(2, ' ', false, Sorted::error_handler_t::replace);
}

Result<void> write_gemini_settings_at(const std::filesystem::path& named, bool key_use,
                                      const std::function<bool()>& still_wanted) {
  auto file = where_it_lives(named);
  std::string old_text;
  unsigned mode = 0600;
  if (auto bytes = read_small_file(file, kReadLimit)) old_text = std::move(*bytes);
  if (auto old_mode = fs::file_mode(file)) mode = *old_mode & 07777;
  auto text = gemini_settings_text(old_text, key_use);
  if (!text) return {};
  TRY(fs::create_dir_all(file.parent_path(), 0700));
  // The flush may take seconds on a busy disk, and two sign-ins may write
  // meanwhile: whether this text is still wanted is decided as the name is
  // given, apart from the other writes of the file (each of them asks).
  auto before_rename = [&still_wanted] { return !still_wanted || still_wanted(); };
  return fs::write_file_atomic(file, *text, {.mode = mode, .before_rename = before_rename});
}

Result<void> write_gemini_settings(bool key_use, const std::function<bool()>& still_wanted) {
  auto file = gemini_settings_path();
  if (!file) return fail("domovský adresář");
  return write_gemini_settings_at(*file, key_use, still_wanted);
}

}  // namespace vemor::login
