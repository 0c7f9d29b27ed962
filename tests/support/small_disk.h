// A disk of a test's own that fills up: a small tmpfs mounted in a user and
// mount namespace made for the test, for what the Server does when a write
// finds no room (ENOSPC).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vemor::testing {

// Runs `body` in a child process where `at` (an empty folder) is a tmpfs of
// `bytes`. The child's findings come back as text: empty when all held,
// none when the namespaces could not be made here (the test then skips).
std::optional<std::string> on_small_disk(const std::filesystem::path& at, std::size_t bytes,
                                         const std::function<std::string()>& body);

// Fills the disk that `file` is on with a ballast file at `file` until no
// byte more fits; removing the file frees the room again.
void fill_disk(const std::filesystem::path& file);

}  // namespace vemor::testing
