#include "server/src/attachments.h"

#include <algorithm>

#include "platform/fs.h"

namespace vemor::attachments {

namespace {

constexpr std::string_view kImagesDir = ".vemor/images";

bool starts_with(ByteView data, size_t at, std::string_view prefix) {
  if (data.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

Result<void> make_images_dir(const std::filesystem::path& project) {
  std::error_code ec;
  std::filesystem::create_directories(project / kImagesDir, ec);
  if (ec) return fail(Error(ec.message()));
  return {};
}

}  // namespace

std::optional<std::string_view> image_kind(ByteView data) {
  if (starts_with(data, 0, "\x89PNG\r\n\x1a\n")) return "png";
  if (starts_with(data, 0, "\xff\xd8\xff")) return "jpg";
  if (starts_with(data, 0, "GIF87a") || starts_with(data, 0, "GIF89a")) return "gif";
  if (starts_with(data, 0, "RIFF") && starts_with(data, 8, "WEBP")) return "webp";
  return std::nullopt;
}

std::uint64_t content_hash(ByteView data) {
  std::uint64_t h = 0;
  for (auto b : data) h = h * 31 + b;
  return h;
}

Result<std::string> store_image_file(const std::filesystem::path& project, std::uint32_t upload, ByteView data,
                                     std::int64_t now) {
  auto extension = image_kind(data).value_or("bin");
  auto name = fmt::format("rucni-{}-{}-{:x}.{}", now, upload, content_hash(data), extension);
  TRY(make_images_dir(project));
  TRY(fs::write_file(project / kImagesDir / name, as_chars(data)));
  return fmt::format("{}/{}", kImagesDir, name);
}

Result<std::string> image_file_name(const std::filesystem::path& project, const std::filesystem::path& attachment) {
  auto name = attachment.filename();
  if (name.empty()) return fail("příloha bez jména");
  TRY(make_images_dir(project));
  auto target = project / kImagesDir / name;
  // An attachment of the same name copied earlier stands for this one.
  std::error_code ec;
  std::filesystem::copy_file(attachment, target, std::filesystem::copy_options::skip_existing, ec);
  if (ec) return fail(Error(ec.message()));
  return fmt::format("{}/{}", kImagesDir, name.string());
}

}  // namespace vemor::attachments
