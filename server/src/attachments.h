// Images of tasks and comments, kept in the project's .vemor/images and
// named by paths relative to the project; and the recognition of image files
// by their first bytes, which Prompt attachments share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::attachments {

// "png", "jpg", "gif" or "webp" by the first bytes; nothing for anything else.
std::optional<std::string_view> image_kind(ByteView data);

// h = h * 31 + b over the bytes, wrapping at 64 bits.
std::uint64_t content_hash(ByteView data);

// Writes the data as .vemor/images/rucni-{now}-{upload}-{hash}.{ext} ("bin"
// for data that is no image) and gives that path relative to the project.
Result<std::string> store_image_file(const std::filesystem::path& project, std::uint32_t upload, ByteView data,
                                     std::int64_t now);

// Copies a Prompt attachment into .vemor/images under its own file name,
// unless a file of that name is there already (it then stands for the
// attachment); gives the path relative to the project.
Result<std::string> image_file_name(const std::filesystem::path& project, const std::filesystem::path& attachment);

}  // namespace vemor::attachments
