// Images of tasks and comments, kept in the project's .vemor/images and
// named by paths relative to the project; the recognition of image files by
// their first bytes; and the pictures that come with Prompts: a Prompt on a
// Conversation stream may announce attachments, which then arrive in parts on
// the same stream. Each stream writes them into a folder of its own under
// <state directory>/attachments, so two phones using the same request number
// never touch each other's files; an attachment must be a picture and is
// handed to the Agent as the path of its file. The folder is emptied when the
// Server starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// --- Prompt attachments ----------------------------------------------------

// A Prompt whose attachments have all arrived.
struct CompletePrompt {
  std::string text;
  std::uint32_t request_id = 0;
  bool plan = false;
  // In the order the attachments were finished.
  std::vector<std::string> attachments;
  bool operator==(const CompletePrompt&) const = default;
};

// The two refusals of a part; their texts are what the Client is told.
enum class Refusal { not_image, no_pending_prompt };
std::string_view refusal_text(Refusal refusal);

// The Prompt waits for more parts.
struct Waiting {
  bool operator==(const Waiting&) const = default;
};

using PartOutcome = std::variant<Waiting, CompletePrompt, Refusal>;

// One Conversation stream's Prompts that wait for their attachments. Used by
// its stream's handler only, one message at a time.
class AttachmentStore {
 public:
  // At most this many Prompts wait at once; a further one drops the oldest.
  static constexpr std::size_t kMaxWaiting = 16;
  // At most this many attachment files are open at once in the whole Server
  // (each stream keeps one open per waiting Prompt); a part that would open
  // one more fails.
  static constexpr std::size_t kMaxOpenFiles = 256;

  explicit AttachmentStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  AttachmentStore(AttachmentStore&& other) noexcept;
  // Closes this store's own files first: a store replaced by another (a
  // stream's slot in a list) gives its open files back.
  AttachmentStore& operator=(AttachmentStore&& other) noexcept;
  ~AttachmentStore();

  const std::filesystem::path& dir() const { return dir_; }

  // With no attachments the Prompt is complete at once. Otherwise it waits
  // under its request number, replacing a Prompt that waited there.
  std::optional<CompletePrompt> begin_attachment(std::uint32_t request_id, std::string text, bool plan,
                                                 std::uint32_t attachment_count);

  // One part of the attachment a waiting Prompt receives now. A failure of
  // the file system is an error; the refusals are outcomes.
  Result<PartOutcome> store_attachment_part(std::uint32_t request_id, std::uint32_t order, ByteView data, bool end);

  std::size_t waiting() const { return pending_.size(); }

 private:
  struct PendingPrompt {
    std::string text;
    bool plan = false;
    std::uint32_t attachment_count = 0;
    std::uint64_t arrival = 0;
    std::vector<std::string> finished;
    // The attachment being received.
    int fd = -1;
    std::filesystem::path path;
    Bytes head;
  };
  static void close_file(PendingPrompt& prompt);
  static void remove_files(PendingPrompt& prompt);
  void discard_waiting();
  void drop(std::map<std::uint32_t, PendingPrompt>::iterator it);

  std::filesystem::path dir_;
  std::map<std::uint32_t, PendingPrompt> pending_;
  std::uint64_t arrivals_ = 0;
};

// The store of a new stream: a folder of its own under
// <state directory>/attachments, made when its first attachment is written.
AttachmentStore attachment_path(const std::filesystem::path& state_dir);

// Removes <state directory>/attachments; a failure is logged and start goes on.
void clean_up_attachments(const std::filesystem::path& state_dir);

// Removes from the project's .vemor (TASKS.md) and .vemor/images (pictures
// and copies) the temporary files that a Server killed while writing them
// left (see fs::remove_abandoned_temporaries); a missing folder is left as
// it is.
void clean_up_project_temporaries(const std::filesystem::path& project);

}  // namespace vemor::attachments
