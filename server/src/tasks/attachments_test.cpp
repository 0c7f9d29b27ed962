#include "server/src/tasks/attachments.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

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

// The same picture copied again (another task of the same Prompt) is the
// copy already there; another picture under the same attachment name (a
// Prompt of another phone or an earlier session, numbered alike) gets a name
// of its own rather than showing the first one's picture.
TEST(Attachments, CopiedAttachmentKeepsItsNameAndOnlyTheSamePictureReusesOne) {
  TempDir dir;
  auto first = dir / "state" / "attachments" / "one" / "3-0.png";
  auto second = dir / "state" / "attachments" / "two" / "3-0.png";
  std::filesystem::create_directories(first.parent_path());
  std::filesystem::create_directories(second.parent_path());
  ASSERT_TRUE(fs::write_file(first, "first"));
  ASSERT_TRUE(fs::write_file(second, "second"));
  auto images = dir / "project" / ".vemor" / "images";
  EXPECT_EQ(image_file_name(dir / "project", first).value(), ".vemor/images/3-0.png");
  EXPECT_EQ(image_file_name(dir / "project", first).value(), ".vemor/images/3-0.png");
  EXPECT_EQ(image_file_name(dir / "project", second).value(), ".vemor/images/3-0-2.png");
  EXPECT_EQ(image_file_name(dir / "project", second).value(), ".vemor/images/3-0-2.png");
  EXPECT_EQ(image_file_name(dir / "project", first).value(), ".vemor/images/3-0.png");
  EXPECT_EQ(fs::read_file(images / "3-0.png").value(), "first");
  EXPECT_EQ(fs::read_file(images / "3-0-2.png").value(), "second");
  // Same length, other bytes; and a name without an extension.
  ASSERT_TRUE(fs::write_file(second, "fir5t"));
  EXPECT_EQ(image_file_name(dir / "project", second).value(), ".vemor/images/3-0-3.png");
  auto bare = dir / "state" / "attachments" / "one" / "bare";
  ASSERT_TRUE(fs::write_file(bare, "a"));
  ASSERT_TRUE(fs::write_file(images / "bare", "b"));
  EXPECT_EQ(image_file_name(dir / "project", bare).value(), ".vemor/images/bare-2");
  for (const auto& e : std::filesystem::directory_iterator(images)) {
    EXPECT_EQ(e.path().filename().string().find(".copy"), std::string::npos) << e.path();
  }
  EXPECT_EQ(image_file_name(dir / "project", "/").error().joined(), "příloha bez jména");
  EXPECT_FALSE(image_file_name(dir / "project", dir / "gone.png"));
}

// A Prompt attachment is as large as the phone sent it: copying it into the
// project does not take it into memory whole. The copy runs in a child
// process, whose peak is its own.
TEST(Attachments, ALargeAttachmentIsCopiedWithoutTakingItIntoMemory) {
  TempDir dir;
  auto attachment = dir / "9-0.png";
  constexpr off_t kSize = off_t{128} << 20;
  {
    fs::Fd fd(::open(attachment.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(fs::write_all(fd.get(), "\x89PNG\r\n\x1a\n"));
    ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
  }
  auto growth = testing::peak_growth_kib_in_child([&] { return image_file_name(dir / "project", attachment).has_value(); });
  ASSERT_TRUE(growth) << "the copy failed";
  EXPECT_LT(*growth, 32 << 10) << "the copy took the attachment into memory";
  EXPECT_EQ(std::filesystem::file_size(dir / "project" / ".vemor" / "images" / "9-0.png"),
            static_cast<std::uintmax_t>(kSize));
}

// A store of an uploaded image that fails part way (the disk fills up; here
// a file size limit stands in for it) is reported and leaves the images
// folder as it was: no cut-off picture appears there, and a picture of the
// same name that an earlier store wrote (same data, upload and second) stays
// whole.
TEST(Attachments, AFailedStoreLeavesNoCutOffPicture) {
  struct Case {
    const char* what;
    bool stored_before;
  };
  const Case cases[] = {{"a new picture", false}, {"a picture stored before", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Bytes png = bytes_of("\x89PNG\r\n\x1a\n");
    png.resize(64 << 10, 0x5a);
    std::string name;
    if (c.stored_before) name = store_image_file(dir.path(), 4, png, 1700000000).value();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {4096, 4096};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
      // Exit codes: 0 the store failed, as it must; 1 it was reported as done.
      ::_exit(store_image_file(dir.path(), 4, png, 1700000000) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a failed store was reported as done; 3: no size limit";
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir / ".vemor" / "images")) {
      left.push_back(entry.path().filename().string());
    }
    if (!c.stored_before) {
      EXPECT_EQ(left, std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(left, std::vector<std::string>{std::filesystem::path(name).filename().string()});
    auto kept = fs::read_file(dir / name).value();
    EXPECT_EQ(kept.size(), png.size());
    EXPECT_TRUE(kept == as_chars(png));
  }
}

// A copy of a Prompt attachment cut off part way, by a Server that dies in
// the middle of it (here a file size limit with its signal left to kill the
// copying process), leaves nothing under the attachment's name: were a cut-off
// copy there, it would stand for the attachment from then on.
TEST(Attachments, ACopyCutOffPartWayNeverStandsForTheAttachment) {
  TempDir dir;
  auto attachment = dir / "5-0.png";
  std::string picture("\x89PNG\r\n\x1a\n", 8);
  picture.resize(64 << 10, 'p');
  ASSERT_TRUE(fs::write_file(attachment, picture));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit no_core {0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    struct rlimit limit {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    (void)image_file_name(dir / "project", attachment);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the copy was not cut off: " << status;

  auto copied = image_file_name(dir / "project", attachment);
  ASSERT_TRUE(copied) << copied.error().joined();
  EXPECT_EQ(*copied, ".vemor/images/5-0.png");
  auto kept = fs::read_file(dir / "project" / *copied).value();
  EXPECT_EQ(kept.size(), picture.size());
  EXPECT_TRUE(kept == picture);
}

// Links the project planted on the way to the images folder, or in place of
// an image, are refused; nothing lands outside the project.
TEST(Attachments, ImagesNeverGoThroughAPlantedLink) {
  TempDir dir;
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_directories(dir / "state");
  auto attachment = dir / "state" / "3-0.png";
  ASSERT_TRUE(fs::write_file(attachment, "picture"));
  auto png = bytes_of("\x89PNG\r\n\x1a\nrest");
  auto a = dir / "a";
  std::filesystem::create_directories(a / ".vemor");
  std::filesystem::create_directory_symlink(dir / "outside", a / ".vemor" / "images");
  auto b = dir / "b";
  std::filesystem::create_directory_symlink(dir / "outside", b);  // the project itself may be reached by a link
  std::filesystem::create_directory_symlink(dir / "outside", dir / "outside" / ".vemor");
  for (const auto& project : {a, b}) {
    auto stored = store_image_file(project, 1, png, 5);
    ASSERT_FALSE(stored) << project;
    EXPECT_NE(stored.error().joined().find(" is a link, which is not followed"), std::string::npos)
        << stored.error().joined();
    EXPECT_FALSE(image_file_name(project, attachment)) << project;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "outside"), std::filesystem::directory_iterator()),
            1);

  auto c = dir / "c";
  std::filesystem::create_directories(c / ".vemor" / "images");
  std::filesystem::create_symlink(dir / "outside" / "x.png", c / ".vemor" / "images" / "3-0.png");
  auto copied = image_file_name(c, attachment);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().joined(), (c / ".vemor" / "images" / "3-0.png").string() + " is a link, which is not followed");
  EXPECT_FALSE(fs::exists(dir / "outside" / "x.png"));
}

const std::string kPng("\x89PNG\r\n\x1a\n0123456789", 18);

// A link the project plants in the attachment's place while the copy is
// under way is refused as one planted before it: the Agent would otherwise
// be handed whatever the link points at as the picture. The attachment is a
// FIFO here, which holds the copy until the link is in place.
TEST(Attachments, ALinkPlantedWhileTheAttachmentIsCopiedIsRefused) {
  TempDir dir;
  auto project = dir / "project";
  std::filesystem::create_directories(project / ".vemor" / "images");
  std::filesystem::create_directories(dir / "outside");
  ASSERT_TRUE(fs::write_file(dir / "outside" / "secret", "not a picture"));
  auto attachment = dir / "4-0.png";
  ASSERT_EQ(::mkfifo(attachment.c_str(), 0600), 0);
  const auto target = project / ".vemor" / "images" / "4-0.png";
  std::thread planter([&] {
    // The copy may find the link before it reads and close the FIFO: the
    // write then fails with EPIPE rather than killing the test by SIGPIPE,
    // which goes to the writing thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    (void)::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // The FIFO opens for writing once the copy has opened it for reading.
    int fd = -1;
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         fd < 0 && std::chrono::steady_clock::now() < give_up;) {
      fd = ::open(attachment.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) return;
    std::filesystem::create_symlink(dir / "outside" / "secret", target);
    (void)::fcntl(fd, F_SETFL, 0);
    (void)::write(fd, kPng.data(), kPng.size());
    ::close(fd);
  });
  auto copied = image_file_name(project, attachment);
  planter.join();
  ASSERT_TRUE(std::filesystem::is_symlink(target)) << "the link was never planted";
  ASSERT_FALSE(copied) << *copied;
  EXPECT_EQ(copied.error().joined(), target.string() + " is a link, which is not followed");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(project / ".vemor" / "images")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"4-0.png"});
}

TEST(Attachments, APromptWithoutAttachmentsIsCompleteAtOnce) {
  TempDir dir;
  auto store = attachment_path(dir.path());
  auto complete = store.begin_attachment(7, "text", true, 0);
  ASSERT_TRUE(complete);
  EXPECT_EQ(*complete, (CompletePrompt{"text", 7, true, {}}));
  EXPECT_FALSE(fs::exists(dir / "attachments"));
}

TEST(Attachments, TwoPicturesCompleteThePromptInTheOrderTheyFinished) {
  TempDir dir;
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
  TempDir dir;
  auto store = attachment_path(dir.path());
  ASSERT_FALSE(store.begin_attachment(1, "a", false, 2));
  auto png = bytes_of(kPng);
  ASSERT_TRUE(store.store_attachment_part(1, 0, png, true));
  auto part = store.store_attachment_part(1, 1, bytes_of("just some notes\n"), true);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, PartOutcome(Refusal::not_image));
  EXPECT_FALSE(fs::exists(store.dir() / "1-1"));
  // The Prompt is gone, and with it the picture it had finished: nothing
  // will ever hand that one over.
  EXPECT_FALSE(fs::exists(store.dir() / "1-0.png"));
  part = store.store_attachment_part(1, 2, png, true);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, PartOutcome(Refusal::no_pending_prompt));
  EXPECT_EQ(refusal_text(Refusal::not_image), "příloha není obrázek");
  EXPECT_EQ(refusal_text(Refusal::no_pending_prompt), "část přílohy k neznámému Promptu");
}

TEST(Attachments, StreamsAndRepeatedNumbersNeverOverwriteAPicture) {
  TempDir dir;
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
  TempDir dir;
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

// The files under the state directory's attachments folder.
std::size_t files_in(const std::filesystem::path& folder) {
  std::size_t files = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    files += it->is_regular_file();
  }
  return files;
}

// A phone on a poor line loses its Conversation stream in the middle of
// Prompts with pictures, again and again, on a Server that runs for weeks:
// every Prompt that stops waiting without being handed over takes its
// files with it, and a stream that ends leaves no folder of its own.
TEST(Attachments, PromptsThatStopWaitingLeaveNoFileBehind) {
  TempDir dir;
  auto png = bytes_of(kPng);
  // A Prompt completed on a stream that then ends: its picture was handed
  // over and stays for the Agent.
  std::filesystem::path handed_over;
  {
    auto store = attachment_path(dir.path());
    ASSERT_FALSE(store.begin_attachment(3, "kept", false, 1));
    auto part = store.store_attachment_part(3, 0, png, true);
    ASSERT_TRUE(part);
    ASSERT_TRUE(std::holds_alternative<CompletePrompt>(*part));
    handed_over = std::get<CompletePrompt>(*part).attachments.at(0);
  }
  for (int round = 0; round < 20; ++round) {
    std::filesystem::path stream_dir;
    {
      auto store = attachment_path(dir.path());
      stream_dir = store.dir();
      // Replaced under its number, after one picture and part of the next.
      ASSERT_FALSE(store.begin_attachment(1, "old", false, 2));
      ASSERT_TRUE(store.store_attachment_part(1, 0, png, true));
      ASSERT_TRUE(store.store_attachment_part(1, 1, ByteView(png).first(4), false));
      ASSERT_FALSE(store.begin_attachment(1, "new", false, 1));
      EXPECT_EQ(files_in(stream_dir), 0u) << "the replaced Prompt's files";
      // Dropped as the oldest beyond the limit: one with a part cut off,
      // one with a picture finished.
      ASSERT_TRUE(store.store_attachment_part(1, 0, ByteView(png).first(4), false));
      ASSERT_FALSE(store.begin_attachment(2, "second", false, 2));
      ASSERT_TRUE(store.store_attachment_part(2, 0, png, true));
      for (std::uint32_t id = 100; id < 100 + AttachmentStore::kMaxWaiting - 2; ++id) {
        ASSERT_FALSE(store.begin_attachment(id, "p", false, 1));
      }
      EXPECT_EQ(files_in(stream_dir), 2u);
      ASSERT_FALSE(store.begin_attachment(4, "later", false, 1));
      ASSERT_FALSE(store.begin_attachment(5, "latest", false, 1));
      EXPECT_EQ(store.waiting(), AttachmentStore::kMaxWaiting);
      EXPECT_EQ(files_in(stream_dir), 0u) << "the dropped Prompts' files";
      // A picture that is none drops its Prompt with the picture before it.
      ASSERT_FALSE(store.begin_attachment(6, "mixed", false, 2));
      ASSERT_TRUE(store.store_attachment_part(6, 0, png, true));
      ASSERT_TRUE(store.store_attachment_part(6, 1, bytes_of("notes\n"), true));
      EXPECT_EQ(files_in(stream_dir), 0u) << "the refused Prompt's picture";
      // The stream ends with a Prompt cut off in the middle of a picture.
      ASSERT_TRUE(store.store_attachment_part(113, 0, ByteView(png).first(4), false));
      EXPECT_EQ(files_in(stream_dir), 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(stream_dir)) << round;
  }
  EXPECT_EQ(files_in(dir / "attachments"), 1u);
  EXPECT_EQ(fs::read_file(handed_over).value(), kPng);
}

TEST(Attachments, FilesOpenAtOnceAreCappedAcrossStreamsAndFreedAsTheyClose) {
  TempDir dir;
  // Streams of many phones, each with as many Prompts waiting as it may.
  std::vector<AttachmentStore> streams;
  std::size_t opened = 0;
  Result<PartOutcome> refused = PartOutcome(Waiting{});
  while (refused && opened <= AttachmentStore::kMaxOpenFiles) {
    if (streams.empty() || streams.back().waiting() == AttachmentStore::kMaxWaiting) {
      streams.push_back(attachment_path(dir.path()));
    }
    auto& stream = streams.back();
    auto id = static_cast<std::uint32_t>(stream.waiting());
    ASSERT_FALSE(stream.begin_attachment(id, "p", false, 1));
    refused = stream.store_attachment_part(id, 0, bytes_of("GIF8"), false);
    if (refused) ++opened;
  }
  EXPECT_EQ(opened, AttachmentStore::kMaxOpenFiles);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), fmt::format("too many attachments are being received at once (at most {})",
                                                  AttachmentStore::kMaxOpenFiles));

  // A finished attachment and a stream that ends give their files back.
  auto finished = streams.front().store_attachment_part(0, 0, bytes_of("9a"), true);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(std::holds_alternative<CompletePrompt>(*finished));
  auto& last = streams.back();
  auto id = static_cast<std::uint32_t>(last.waiting() - 1);
  EXPECT_TRUE(last.store_attachment_part(id, 0, bytes_of("GIF8"), false));
  streams.erase(streams.begin() + 1);
  AttachmentStore fresh = attachment_path(dir.path());
  ASSERT_FALSE(fresh.begin_attachment(1, "p", false, 1));
  auto stored = fresh.store_attachment_part(1, 0, bytes_of("GIF8"), false);
  EXPECT_TRUE(stored) << (stored ? std::string() : stored.error().joined());
}

TEST(Attachments, AFolderThatCannotBeMadeIsAnErrorWithItsContext) {
  TempDir dir;
  ASSERT_TRUE(fs::write_file(dir / "attachments", "not a folder"));
  auto store = attachment_path(dir.path());
  ASSERT_FALSE(store.begin_attachment(1, "a", false, 1));
  auto part = store.store_attachment_part(1, 0, bytes_of(kPng), true);
  ASSERT_FALSE(part);
  EXPECT_TRUE(part.error().joined().starts_with("the attachments directory " + store.dir().string() + ": "))
      << part.error().joined();
}

TEST(Attachments, CleanUpRemovesTheFolderAndToleratesItsAbsence) {
  TempDir dir;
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
