#include "server/src/tasks/attachments.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::attachments {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

const std::string kPng("\x89PNG\r\n\x1a\n0123456789", 18);

TEST(Attachments, RecognisesPicturesByTheirFirstBytes) {
  struct Case {
    std::string head;
    std::optional<std::string_view> kind;
  } cases[] = {
      {kPng, "png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"\xff\xd8\xff", "jpg"},
      {"\xff\xd8", std::nullopt},
      {"GIF89a...", "gif"},
      {"GIF87a", "gif"},
      {"GIF88a", std::nullopt},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
      {std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
      {std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},
      {"", std::nullopt},
      {"hello, world", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_kind(bytes_of(c.head)), c.kind) << ::testing::PrintToString(c.head);
  }
}

TEST(Attachments, APromptWithoutAttachmentsIsCompleteAtOnce) {
  testing::TempDir dir;
  auto store = attachment_path(dir.path());
  auto complete = store.begin_attachment(7, "text", true, 0);
  ASSERT_TRUE(complete);
  EXPECT_EQ(*complete, (CompletePrompt{"text", 7, true, {}}));
  EXPECT_FALSE(fs::exists(dir / "attachments"));
}

TEST(Attachments, TwoPicturesCompleteThePromptInTheOrderTheyFinished) {
  testing::TempDir dir;
  auto store = attachment_path(dir.path());
  ASSERT_FALSE(store.begin_attachment(5, "look", false, 2));

  // The picture's signature is split over two parts; the second attachment
  // names its file with the order of its first part.
  auto png = bytes_of(kPng);
  auto part = store.store_attachment_part(5, 0, ByteView(png).first(4), false);
  ASSERT_TRUE(part) << part.error().joined();
  EXPECT_EQ(*part, PartOutcome(Waiting{}));
  part = store.store_attachment_part(5, 1, ByteView(png).subspan(4), true);
  ASSERT_TRUE(part) << part.error().joined();
  EXPECT_EQ(*part, PartOutcome(Waiting{}));
  auto gif = bytes_of("GIF89a-pixels");
  part = store.store_attachment_part(5, 2, gif, true);
  ASSERT_TRUE(part) << part.error().joined();
  auto* complete = std::get_if<CompletePrompt>(&*part);
  ASSERT_NE(complete, nullptr);
  ASSERT_EQ(complete->attachments.size(), 2u);
  auto folder = std::filesystem::canonical(store.dir());
  EXPECT_EQ(complete->attachments[0], (folder / "5-0.png").string());
  EXPECT_EQ(complete->attachments[1], (folder / "5-2.gif").string());
  EXPECT_EQ(fs::read_file(complete->attachments[0]).value(), kPng);
  EXPECT_EQ(fs::read_file(complete->attachments[1]).value(), "GIF89a-pixels");
  EXPECT_EQ(complete->text, "look");
  EXPECT_EQ(store.waiting(), 0u);
  EXPECT_TRUE(store.dir().parent_path() == dir / "attachments");
}

TEST(Attachments, ANonPictureIsDeletedAndItsPromptDropped) {
  testing::TempDir dir;
  auto store = attachment_path(dir.path());
  ASSERT_FALSE(store.begin_attachment(1, "a", false, 2));
  auto png = bytes_of(kPng);
  ASSERT_TRUE(store.store_attachment_part(1, 0, png, true));
  auto part = store.store_attachment_part(1, 1, bytes_of("just some notes\n"), true);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, PartOutcome(Refusal::not_image));
  EXPECT_FALSE(fs::exists(store.dir() / "1-1"));
  // The finished picture stays; the Prompt is gone.
  EXPECT_TRUE(fs::exists(store.dir() / "1-0.png"));
  part = store.store_attachment_part(1, 2, png, true);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, PartOutcome(Refusal::no_pending_prompt));
  EXPECT_EQ(refusal_text(Refusal::not_image), "příloha není obrázek");
  EXPECT_EQ(refusal_text(Refusal::no_pending_prompt), "část přílohy k neznámému Promptu");
}

TEST(Attachments, StreamsAndRepeatedNumbersNeverOverwriteAPicture) {
  testing::TempDir dir;
  auto first = attachment_path(dir.path());
  auto second = attachment_path(dir.path());
  EXPECT_NE(first.dir(), second.dir());
  auto png = bytes_of(kPng);
  auto gif = bytes_of("GIF87a");

  ASSERT_FALSE(first.begin_attachment(3, "a", false, 1));
  ASSERT_FALSE(second.begin_attachment(3, "b", false, 1));
  auto a = first.store_attachment_part(3, 0, png, true);
  auto b = second.store_attachment_part(3, 0, gif, true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fs::read_file(std::get<CompletePrompt>(*a).attachments[0]).value(), kPng);
  EXPECT_EQ(fs::read_file(std::get<CompletePrompt>(*b).attachments[0]).value(), "GIF87a");

  // The same request number again on the same stream: the earlier picture,
  // handed over already, keeps its bytes.
  ASSERT_FALSE(first.begin_attachment(3, "c", false, 1));
  auto png2 = bytes_of(kPng + "-second");
  auto c = first.store_attachment_part(3, 0, png2, true);
  ASSERT_TRUE(c);
  auto path_c = std::get<CompletePrompt>(*c).attachments[0];
  EXPECT_NE(path_c, std::get<CompletePrompt>(*a).attachments[0]);
  EXPECT_EQ(fs::read_file(std::get<CompletePrompt>(*a).attachments[0]).value(), kPng);
  EXPECT_EQ(fs::read_file(path_c).value(), kPng + "-second");
}

TEST(Attachments, ANewPromptReplacesTheOneWaitingUnderItsNumberAndTheOldestGoesBeyondTheLimit) {
  testing::TempDir dir;
  auto store = attachment_path(dir.path());
  ASSERT_FALSE(store.begin_attachment(9, "old", false, 1));
  ASSERT_TRUE(store.store_attachment_part(9, 0, bytes_of("GIF8"), false));
  ASSERT_FALSE(store.begin_attachment(9, "new", false, 1));
  auto part = store.store_attachment_part(9, 4, bytes_of(kPng), true);
  ASSERT_TRUE(part);
  EXPECT_EQ(std::get<CompletePrompt>(*part).text, "new");

  for (std::uint32_t id = 100; id < 100 + AttachmentStore::kMaxWaiting + 1; ++id) {
    ASSERT_FALSE(store.begin_attachment(id, "p", false, 1));
  }
  EXPECT_EQ(store.waiting(), AttachmentStore::kMaxWaiting);
  part = store.store_attachment_part(100, 0, bytes_of(kPng), true);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, PartOutcome(Refusal::no_pending_prompt));
}

TEST(Attachments, AFolderThatCannotBeMadeIsAnErrorWithItsContext) {
  testing::TempDir dir;
  ASSERT_TRUE(fs::write_file(dir / "attachments", "not a folder"));
  auto store = attachment_path(dir.path());
  ASSERT_FALSE(store.begin_attachment(1, "a", false, 1));
  auto part = store.store_attachment_part(1, 0, bytes_of(kPng), true);
  ASSERT_FALSE(part);
  EXPECT_TRUE(part.error().joined().starts_with("the attachments directory " + store.dir().string() + ": "))
      << part.error().joined();
}

TEST(Attachments, CleanUpRemovesTheFolderAndToleratesItsAbsence) {
  testing::TempDir dir;
  clean_up_attachments(dir.path());
  auto store = attachment_path(dir.path());
  ASSERT_FALSE(store.begin_attachment(1, "a", false, 1));
  ASSERT_TRUE(store.store_attachment_part(1, 0, bytes_of(kPng), true));
  ASSERT_TRUE(fs::exists(dir / "attachments"));
  clean_up_attachments(dir.path());
  EXPECT_FALSE(fs::exists(dir / "attachments"));
}

}  // namespace
}  // namespace vemor::attachments
