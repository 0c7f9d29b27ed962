// The Antigravity CLI's own settings file: the Server edits only its
// `modelProvider` entry ("gemini" when Gemini runs with an API key, absent
// for the Google account) and carries everything else over.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"

namespace vemor::login {

// The file's new text for the old one; none when nothing changes (account
// use on a file without the entry). A file that does not parse, or whose top
// level is no object, counts as an empty object.
std::optional<std::string> gemini_settings_text(std::string_view old_text, bool key_use);

// Edits `$HOME/.gemini/antigravity-cli/settings.json`, or the file it links
// to: replaced whole through a temporary file, keeping the file's mode. Fails with "domovský
// adresář" without a home directory. Every write of the process gives the
// file its new text under one lock; `still_wanted`, when given, is asked
// there, and false leaves the file as the last write left it.
Result<void> write_gemini_settings(bool key_use, const std::function<bool()>& still_wanted = nullptr);
Result<void> write_gemini_settings_at(const std::filesystem::path& file, bool key_use,
                                      const std::function<bool()>& still_wanted = nullptr);

}  // namespace vemor::login
