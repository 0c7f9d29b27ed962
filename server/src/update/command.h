// `vemor-server update`: asks the release feed whether a newer Server exists
// and, unless told only to check, downloads its installer into the user's
// Downloads folder and verifies it against the feed's SHA-256. It never
// installs or runs anything.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/error.h"
#include "server/src/cli/catalogue.h"
#include "server/src/update/feed.h"

namespace vemor::update {

// `HOME` (else `USERPROFILE`) joined with "Downloads"; whether it exists is
// not looked at. Fails with "unknown home directory".
Result<std::filesystem::path> downloads_dir();

// The feed's file name is joined to the Downloads folder: only a plain name
// of one component may be, or a hostile feed writes anywhere the user can.
Result<void> check_file_name(std::string_view soubor);

// Whether the computed digest (lowercase hex) is the one the feed gives:
// the same length, letters compared without regard to case.
bool checksum_matches(std::string_view otisk, std::string_view computed);

// The SHA-256 of a file in lowercase hex, read a piece at a time.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

// Downloads the package into the Downloads folder through curl, which draws
// its progress on the console, verifies it and gives it its name: the path
// of the saved installer.
asio::awaitable<Result<std::filesystem::path>> stahni(Balicek package);

// The whole command, printing its texts in the table's language.
asio::awaitable<Result<void>> run_update_command(std::string address, bool check_only,
                                                 const catalogue::MessageTable* table);

}  // namespace vemor::update
