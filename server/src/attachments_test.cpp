#include "server/src/attachments.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::attachments {
namespace {

using testing::TempDir;

Bytes bytes_of(std::string_view text) { return to_bytes(text); }

TEST(Attachments, ImageKindByFirstBytes) {
  struct Case {
    std::string_view data;
    std::optional<std::string_view> kind;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n"sv, "png"},
      {"\x89PNG\r\n\x1a"sv, std::nullopt},  // one byte short
      {"\xff\xd8\xff"sv, "jpg"},
      {"\xff\xd8"sv, std::nullopt},
      {"GIF87a"sv, "gif"},
      {"GIF89a..."sv, "gif"},
      {"GIF88a"sv, std::nullopt},
      {"RIFF\0\0\0\0WEBPVP8 "sv, "webp"},
      {"RIFF\0\0\0\0WAVEfmt "sv, std::nullopt},
      {"RIFF\0\0\0\0WEB"sv, std::nullopt},
      {"hello"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_kind(as_bytes(c.data)), c.kind) << c.data;
}

TEST(Attachments, ContentHashOfAbc) { EXPECT_EQ(content_hash(bytes_of("abc")), 0x17862u); }

TEST(Attachments, StoredImagesAreNamedByTimeUploadHashAndKind) {
  TempDir dir;
  auto png = bytes_of("\x89PNG\r\n\x1a\nrest");
  auto path = store_image_file(dir.path(), 7, png, 1700000000).value();
  auto expected = fmt::format(".vemor/images/rucni-1700000000-7-{:x}.png", content_hash(png));
  EXPECT_EQ(path, expected);
  EXPECT_EQ(fs::read_file(dir / path).value(), as_chars(png));
  // Data that is no image is kept all the same.
  EXPECT_EQ(store_image_file(dir.path(), 0, bytes_of("abc"), 5).value(), ".vemor/images/rucni-5-0-17862.bin");
}

TEST(Attachments, CopiedAttachmentKeepsItsNameAndAnExistingOneIsReused) {
  TempDir dir;
  std::filesystem::create_directories(dir / "state" / "attachments");
  auto attachment = dir / "state" / "attachments" / "3-0.png";
  ASSERT_TRUE(fs::write_file(attachment, "first"));
  EXPECT_EQ(image_file_name(dir / "project", attachment).value(), ".vemor/images/3-0.png");
  ASSERT_TRUE(fs::write_file(attachment, "second"));
  EXPECT_EQ(image_file_name(dir / "project", attachment).value(), ".vemor/images/3-0.png");
  EXPECT_EQ(fs::read_file(dir / "project" / ".vemor" / "images" / "3-0.png").value(), "first");
  EXPECT_EQ(image_file_name(dir / "project", "/").error().joined(), "příloha bez jména");
  EXPECT_FALSE(image_file_name(dir / "project", dir / "gone.png"));
}

}  // namespace
}  // namespace vemor::attachments
