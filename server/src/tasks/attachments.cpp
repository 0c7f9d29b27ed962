#include "server/src/tasks/attachments.h"

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/crypto.h"
#include "platform/fs_beneath.h"
#include "platform/log.h"
#include "platform/text.h"

namespace vemor::attachments {

namespace {

constexpr std::string_view kImagesDir = ".vemor/images";

bool starts_with(ByteView data, size_t at, std::string_view prefix) {
  if (data.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// .vemor/images, made when missing. The project is outside input: each step
// is opened without following a link, so a planted link is refused rather
// than written through.
Result<fs::Beneath> images_dir(const std::filesystem::path& project) {
  auto root = TRY(fs::open_root(project, true));
  return fs::open_beneath(root, {".vemor", "images"}, true);
}

log::Logger& logger() {
  static auto& l = log::get("server::attachments");
  return l;
}

constexpr std::size_t kHeadSize = 16;

// Attachment files open now, in every stream's store.
std::atomic<std::size_t> open_files{0};

// The name with "-{attempt}" before its extension from the second attempt
// on, as the attachments' own names take it: 3-0.png, 3-0-2.png, 3-0-3.png.
std::string numbered_name(const std::string& name, int attempt) {
  if (attempt == 1) return name;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{}-{}", name, attempt);
  return fmt::format("{}-{}{}", name.substr(0, dot), attempt, name.substr(dot));
}

constexpr int kMostNumberedNames = 1000;

// Whether two files hold the same bytes, read from their starts.
Result<bool> same_content(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return fail_errno();
  if (sa.st_size != sb.st_size) return false;
  std::vector<char> left(65536), right(65536);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(a, left.data(), left.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    if (n == 0) return true;
    for (ssize_t got = 0; got < n;) {
      ssize_t m = ::pread(b, right.data() + got, static_cast<std::size_t>(n - got), at + got);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return fail_errno();
      if (m == 0) return false;
      got += m;
    }
    if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(n)) != 0) return false;
    at += n;
  }
}

// Moves the finished file to its name with the picture's extension. A file
// already there (an attachment of this Prompt, or one handed over earlier
// under the same request number and still waiting for the Agent) is never
// replaced: the new one takes the next free name.
Result<std::filesystem::path> rename_with_extension(const std::filesystem::path& from, std::string_view extension) {
  for (int attempt = 1;; ++attempt) {
    auto to = from;
    if (attempt > 1) to += fmt::format("-{}", attempt);
    to += ".";
    to += extension;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST || attempt >= 1000) return fail(Error::from_errno().context("renaming the attachment"));
  }
}

Result<void> write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno().context("writing the attachment"));
    }
    done += static_cast<std::size_t>(n);
  }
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
  auto dir = TRY(images_dir(project));
  // Through a file of its own and a rename: a write that fails part way (a
  // full disk) leaves no cut-off picture under the name, nor cuts off the
  // picture an earlier store wrote there with the same data.
  TRY(fs::write_replacing(dir, name, as_chars(data)));
  return fmt::format("{}/{}", kImagesDir, name);
}

Result<std::string> image_file_name(const std::filesystem::path& project, const std::filesystem::path& attachment) {
  auto name = attachment.filename();
  if (name.empty()) return fail("příloha bez jména");
  auto dir = TRY(images_dir(project));
  fs::Fd source(::open(attachment.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return fail_errno();
  const int folder = dir.dir.get();
  bool read_before = false;
  for (int attempt = 1; attempt <= kMostNumberedNames; ++attempt) {
    auto target = numbered_name(name.string(), attempt);
    // A copy of the same name stands for this attachment only when it holds
    // the same picture (another task of the same Prompt): attachment names
    // are request and part numbers, and another phone's or an earlier
    // session's Prompt brings the same name with another picture. A link or
    // anything else but a regular file in its place is refused.
    auto existing = fs::open_regular(dir, target, O_RDONLY);
    if (existing) {
      if (TRY(same_content(existing->get(), source.get()))) return fmt::format("{}/{}", kImagesDir, target);
      continue;
    }
    if (existing.error().kind() != ErrorKind::not_found) return fail(std::move(existing.error()));
    // The copy is made under a name of its own and moved to the attachment's
    // name only whole: a copy cut off part way (the Server killed in the
    // middle, a full disk) would otherwise stand for the attachment for good.
    // A start finds it by its name if the Server is killed before the rename.
    auto temp = fs::temporary_name("." + target);
    (void)::unlinkat(folder, temp.c_str(), 0);
    auto copy = fs::open_regular(dir, temp, O_WRONLY | O_CREAT | O_EXCL);
    if (!copy) return fail(std::move(copy.error()));
    // The attachment is as large as the phone made it (its parts have no
    // limit): it goes over a piece at a time, never whole in memory.
    // Read again from its start for a name further on; a first copy reads
    // it as it comes, a pipe included.
    Result<void> written;
    if (read_before && ::lseek(source.get(), 0, SEEK_SET) != 0) written = fail_errno();
    read_before = true;
    if (written) written = fs::copy_all(source.get(), copy->get());
    if (written && ::fsync(copy->get()) != 0) written = fail_errno();
    copy->reset();
    if (written && ::renameat2(folder, temp.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) {
      // The task that names the copy is stored next, flushed at its commit:
      // the name must reach the disk first.
      fs::sync_folder(folder);
      return fmt::format("{}/{}", kImagesDir, target);
    }
    // Another request may have copied to this name first: the name is looked
    // at again, as one found there.
    if (written && errno != EEXIST) written = fail_errno();
    (void)::unlinkat(folder, temp.c_str(), 0);
    if (!written) return fail(std::move(written.error()));
    --attempt;
  }
  return fail(Error::from_errno(EEXIST));
}

std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::not_image:
      return "příloha není obrázek";
    case Refusal::no_pending_prompt:
      return "část přílohy k neznámému Promptu";
  }
  return {};
}

AttachmentStore::~AttachmentStore() {
  discard_waiting();
  // The stream's folder goes with it when it holds no picture handed over.
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

AttachmentStore::AttachmentStore(AttachmentStore&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), pending_(std::exchange(other.pending_, {})), arrivals_(other.arrivals_) {}

AttachmentStore& AttachmentStore::operator=(AttachmentStore&& other) noexcept {
  if (this == &other) return *this;
  discard_waiting();
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  dir_ = std::exchange(other.dir_, {});
  pending_ = std::exchange(other.pending_, {});
  arrivals_ = other.arrivals_;
  return *this;
}

void AttachmentStore::close_file(PendingPrompt& prompt) {
  if (prompt.fd < 0) return;
  ::close(prompt.fd);
  prompt.fd = -1;
  open_files.fetch_sub(1);
}

// A Prompt that waits no more never reaches the Agent: its files, the one
// cut off and the pictures it already finished, would stay in the state
// directory until the next start.
void AttachmentStore::remove_files(PendingPrompt& prompt) {
  std::error_code ignored;
  if (prompt.fd >= 0) {
    close_file(prompt);
    std::filesystem::remove(prompt.path, ignored);
  }
  for (const auto& finished : prompt.finished) std::filesystem::remove(finished, ignored);
  prompt.finished.clear();
}

void AttachmentStore::discard_waiting() {
  for (auto& [_, prompt] : pending_) remove_files(prompt);
  pending_.clear();
}

void AttachmentStore::drop(std::map<std::uint32_t, PendingPrompt>::iterator it) {
  remove_files(it->second);
  pending_.erase(it);
}

std::optional<CompletePrompt> AttachmentStore::begin_attachment(std::uint32_t request_id, std::string text, bool plan,
                                                                std::uint32_t attachment_count) {
  if (attachment_count == 0) return CompletePrompt{std::move(text), request_id, plan, {}};
  if (auto it = pending_.find(request_id); it != pending_.end()) drop(it);
  // A peer cannot make the stream hold Prompts (and open files) without end.
  if (pending_.size() >= kMaxWaiting) {
    auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
      return a.second.arrival < b.second.arrival;
    });
    logger().warn("attachment: too many Prompts wait for attachments, the oldest ({}) is dropped", oldest->first);
    drop(oldest);
  }
  PendingPrompt prompt;
  prompt.text = std::move(text);
  prompt.plan = plan;
  prompt.attachment_count = attachment_count;
  prompt.arrival = ++arrivals_;
  pending_.emplace(request_id, std::move(prompt));
  return std::nullopt;
}

Result<PartOutcome> AttachmentStore::store_attachment_part(std::uint32_t request_id, std::uint32_t order,
                                                           ByteView data, bool end) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return PartOutcome(Refusal::no_pending_prompt);
  auto& prompt = it->second;

  if (prompt.fd < 0) {
    TRY(fs::create_dir_all(dir_, 0700).with_context([&] {
      return fmt::format("the attachments directory {}", dir_.string());
    }));
    // Peers together must not use up the Server's descriptors.
    if (open_files.fetch_add(1) >= kMaxOpenFiles) {
      open_files.fetch_sub(1);
      return failf("too many attachments are being received at once (at most {})", kMaxOpenFiles);
    }
    prompt.path = dir_ / fmt::format("{}-{}", request_id, order);
    prompt.fd = ::open(prompt.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (prompt.fd < 0) {
      open_files.fetch_sub(1);
      return fail(Error::from_errno().context(fmt::format("writing the attachment {}", prompt.path.string())));
    }
    prompt.head.clear();
  }

  auto room = kHeadSize - prompt.head.size();
  auto taken = std::min(room, data.size());
  prompt.head.insert(prompt.head.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
  TRY(write_all(prompt.fd, data));
  if (!end) return PartOutcome(Waiting{});

  close_file(prompt);
  auto kind = image_kind(prompt.head);
  if (!kind) {
    std::error_code ignored;
    std::filesystem::remove(prompt.path, ignored);
    drop(it);
    return PartOutcome(Refusal::not_image);
  }
  auto renamed = TRY(rename_with_extension(prompt.path, *kind));
  std::error_code ec;
  auto absolute = std::filesystem::canonical(renamed, ec);
  prompt.finished.push_back(ec ? renamed.string() : absolute.string());
  if (prompt.finished.size() < prompt.attachment_count) return PartOutcome(Waiting{});

  CompletePrompt complete{std::move(prompt.text), request_id, prompt.plan, std::move(prompt.finished)};
  pending_.erase(it);
  return PartOutcome(std::move(complete));
}

AttachmentStore attachment_path(const std::filesystem::path& state_dir) {
  return AttachmentStore(state_dir / "attachments" / text::hex(crypto::random_bytes(8)));
}

void clean_up_attachments(const std::filesystem::path& state_dir) {
  auto dir = state_dir / "attachments";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) logger().warn("attachments: cleaning up {} failed: {}", dir.string(), Error::from_errno(ec.value()).joined());
}

void clean_up_project_temporaries(const std::filesystem::path& project) {
  // Reached as every write there is: a link planted in the project is not
  // followed.
  auto root = fs::open_root(project);
  if (!root) return;
  for (auto names : {std::initializer_list<std::string_view>{".vemor"}, {".vemor", "images"}}) {
    auto folder = fs::open_beneath(*root, names);
    if (!folder) continue;
    if (auto removed = fs::remove_abandoned_temporaries(folder->dir.get())) {
      logger().info("attachments: removed {} temporary files left in {} by an earlier run", removed, folder->shown);
    }
  }
}

}  // namespace vemor::attachments
