// Whether the state directory may be trusted. It holds the Server's key, its
// paired phones, its schedules and the pairing offer, and by default it lies
// inside the project, which is often a repository somebody else wrote: a
// `state/` that came with a clone would otherwise hand a stranger the key,
// a paired device and commands run on a schedule. So, as ssh treats ~/.ssh,
// it is used only when it is ours.
#pragma once

#include <filesystem>

#include <asio/awaitable.hpp>

#include "platform/error.h"

namespace vemor::trust {

// A state directory that exists must be a real directory (not a link), owned
// by the user running the Server, with no permission for group or others.
// Otherwise the error names the directory, what is wrong (its mode or its
// owner) and the fix. A missing one passes: the Server makes it private. An
// empty path is refused: its files would land in the current directory.
Result<void> check_state_dir(const std::filesystem::path& state_dir);

// A state directory inside the served directory of which git tracks any file
// came with the repository: "the state directory {} is part of the
// repository; the Server keeps its key and its paired phones there". Passes
// for a directory outside the served one, a missing one, and where git
// cannot tell (no repository, no git).
asio::awaitable<Result<void>> check_not_tracked(std::filesystem::path state_dir, std::filesystem::path working_dir);

}  // namespace vemor::trust
