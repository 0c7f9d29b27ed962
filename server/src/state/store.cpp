#include "server/src/state/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "kernel/src/frame.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"

namespace vemor::store {

namespace {

log::Logger& logger() { return log::get("server::store"); }

constexpr std::uint64_t kEventMessageType = 3;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The id a directory name stands for: 32 hex digits in either case.
std::optional<ConversationId> id_from_name(std::string_view name) {
  if (name.size() != 32 || !std::all_of(name.begin(), name.end(), is_hex_digit)) return std::nullopt;
  auto bytes = text::unhex(name);
  if (!bytes) return std::nullopt;
  ConversationId id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// The modification time in whole seconds since 1970.
std::optional<std::uint64_t> modified_unix(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
}

// The Conversation with the greatest activity time, a tie going to the
// greater id; nothing without Conversations.
std::optional<ConversationId> most_active(const std::map<ConversationId, Conversation>& conversations) {
  const Conversation* best = nullptr;
  for (const auto& [id, c] : conversations) {
    if (!best || c.updated >= best->updated) best = &c;
  }
  if (!best) return std::nullopt;
  return best->id;
}

struct LoadedLog {
  std::vector<Event> events;
  std::uint64_t bytes = 0;  // of the whole frames
  bool exists = false;
};

// Cuts the file to `length` and flushes it, so that the cut survives a crash.
Result<void> cut_to(const std::filesystem::path& path, std::uint64_t length) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  Result<void> done;
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0 || ::fsync(fd) != 0) done = fail_errno();
  ::close(fd);
  return done;
}

Error damaged(const std::filesystem::path& path, std::uint64_t missing) {
  return Error(fmt::format("the record {} is damaged: event {} is missing", path.string(), missing));
}

// Whether the whole frame of event `seq` starts somewhere after `offset`: a
// frame there that claims more bytes than the log has left is then damaged
// in its head, not cut short by a crash, for a crash leaves nothing whole
// behind the frame it tore.
bool event_follows(ByteView bytes, std::size_t offset, std::uint64_t seq) {
  for (std::size_t at = offset + 1; at < bytes.size(); ++at) {
    auto parsed = frame::parse(bytes.subspan(at));
    if (!parsed || !*parsed || (*parsed)->frame.type != kEventMessageType) continue;
    auto event = messages::decode_event_body((*parsed)->frame.body);
    if (event && event->seq == seq) return true;
  }
  return false;
}

// The events of one log. A torn last frame (a crash in the middle of an
// append) is reported and cut off, so that the next append does not land
// behind it. A frame that only looks torn because its head was damaged
// ends the load like any other damage, and the events behind it stay in
// the file.
Result<LoadedLog> read_log(const std::filesystem::path& path) {
  auto content = fs::read_file(path);
  if (!content) {
    if (content.error().kind() == ErrorKind::not_found) return LoadedLog{};
    return fail(std::move(content.error()).context(fmt::format("reading {}", path.string())));
  }
  LoadedLog out{.exists = true};
  ByteView bytes = as_bytes(*content);
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    auto parsed =
        TRY(frame::parse(bytes.subspan(offset)).with_context([&] { return fmt::format("reading {}", path.string()); }));
    if (!parsed) {
      if (event_follows(bytes, offset, out.events.size() + 2)) return fail(damaged(path, out.events.size() + 1));
      std::size_t rest = bytes.size() - offset;
      logger().warn("state: {} ends with an incomplete frame ({} B), discarding it", path.string(), rest);
      // Cut it, keeping the time of the last whole event as the log's time.
      // A log that cannot be written keeps it: the events before it load,
      // and the next append that can write cuts it first.
      struct stat before{};
      bool timed = ::stat(path.c_str(), &before) == 0;
      if (auto cut = cut_to(path, offset); !cut) {
        logger().warn("state: the incomplete frame stays in {} for now: {}", path.string(), cut.error().joined());
      } else if (timed) {
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
      }
      break;
    }
    if (parsed->frame.type != kEventMessageType) {
      return failf("{} contains a message of type {}, an event was expected", path.string(), parsed->frame.type);
    }
    auto message = TRY(messages::decode_conversation(parsed->frame.type, parsed->frame.body).with_context([&] {
      return fmt::format("reading {}", path.string());
    }));
    out.events.push_back(std::move(std::get<Event>(message)));
    offset += parsed->size;
  }
  out.bytes = offset;
  return out;
}

// The listed Client, or nullptr; const when the file is.
template <class File>
auto* find_client(File& file, std::string_view fingerprint) {
  auto it = std::find_if(file.clients.begin(), file.clients.end(),
                         [&](const auto& c) { return c.fingerprint == fingerprint; });
  return it == file.clients.end() ? nullptr : &*it;
}

}  // namespace

Result<void> Store::save_clients() { return store::save_clients(state_dir_, clients_); }

Result<void> Store::save_or_restore(ClientsFile before) {
  auto saved = save_clients();
  if (!saved) clients_ = std::move(before);
  return saved;
}

Result<void> Store::authorize_client(std::string_view fingerprint, std::string_view name,
                                     std::uint64_t paired_unix) {
  ClientsFile before = clients_;
  if (auto* c = find_client(clients_, fingerprint)) {
    c->name = name;
  } else {
    clients_.clients.push_back({std::string(fingerprint), std::string(name), paired_unix, std::nullopt, "", 0});
  }
  return save_or_restore(std::move(before));
}

Result<bool> Store::revoke_client(std::string_view fingerprint) {
  ClientsFile before = clients_;
  auto removed = std::erase_if(clients_.clients, [&](const auto& c) { return c.fingerprint == fingerprint; });
  if (removed == 0) return false;
  TRY(save_or_restore(std::move(before)));
  return true;
}

bool Store::touch_due(std::string_view fingerprint, std::uint64_t unix_time) const {
  const auto* c = find_client(clients_, fingerprint);
  if (!c) return false;
  // Kept to the minute: a phone that comes back over and over costs one
  // write a minute at most.
  return !(c->last_connected_unix && unix_time >= *c->last_connected_unix &&
           unix_time - *c->last_connected_unix < kTouchInterval);
}

Result<void> Store::touch_client(std::string_view fingerprint, std::uint64_t unix_time) {
  if (!touch_due(fingerprint, unix_time)) return {};
  ClientsFile before = clients_;
  find_client(clients_, fingerprint)->last_connected_unix = unix_time;
  return save_or_restore(std::move(before));
}

Result<void> Store::set_push_token(std::string_view fingerprint, std::string_view token, std::uint32_t platform) {
  ClientsFile before = clients_;
  auto* c = find_client(clients_, fingerprint);
  if (!c || (c->push_token == token && c->push_platform == platform)) return {};
  c->push_token = token;
  c->push_platform = platform;
  return save_or_restore(std::move(before));
}

std::string id_hex(const ConversationId& id) { return text::hex(id); }

// A removed Conversation's folder while its files go; one left by a crash is
// finished at the next load.
constexpr std::string_view kRemovedSuffix = ".removed";

void remove_leftover(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) logger().warn("state: {} could not be removed: {}", dir.string(), ec.message());
}

std::filesystem::path conversation_dir(const std::filesystem::path& state_dir, const ConversationId& id) {
  return state_dir / "conversations" / id_hex(id);
}

Result<void> append_event_frames(const std::filesystem::path& dir, ByteView bytes, std::uint64_t from) {
  TRY(fs::create_dir_all(dir, 0700));
  auto path = dir / "events.frames";
  // Opened without waiting: a FIFO in the log's place would hold the store
  // until some reader came. Only a regular file takes events.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return fail(Error::from_errno().context(fmt::format("opening {}", path.string())));
  auto failed = [&](Error err) {
    ::close(fd);
    return fail(std::move(err));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return failed(Error::from_errno().context(fmt::format("opening {}", path.string())));
  if (!S_ISREG(st.st_mode)) {
    return failed(
        Error("not a regular file", ErrorKind::invalid_data).context(fmt::format("opening {}", path.string())));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < from) {
    return failed(Error(fmt::format("{} holds {} B, less than the {} B written to it", path.string(), size, from),
                        ErrorKind::not_found));
  }
  // A torn tail goes before anything is written behind it.
  if (size > from && ::ftruncate(fd, static_cast<off_t>(from)) != 0) {
    return failed(Error::from_errno().context(fmt::format("writing into {}", path.string())));
  }
  auto cut_back = [&](Error err) {
    if (::ftruncate(fd, static_cast<off_t>(from)) != 0) {
      err = std::move(err).context(fmt::format("cutting {} back failed too ({})", path.string(),
                                               Error::from_errno().joined()));
    }
    return failed(std::move(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(from + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return cut_back(Error::from_errno().context(fmt::format("writing into {}", path.string())));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return cut_back(Error::from_errno());
  // A log written from its start may be a new name in its folder, or one
  // whose folder flush failed before: the name must survive a power loss
  // with the events, and events it cannot keep are not left behind. So may
  // the folder itself, and the folder of all Conversations above it, made
  // anew above when they were removed behind our back.
  if (from == 0) {
    for (const auto& folder : {dir, dir.parent_path(), dir.parent_path().parent_path()}) {
      if (folder.empty()) continue;
      if (auto synced = fs::sync_dir(folder); !synced) {
        return cut_back(std::move(synced.error()).context(fmt::format("writing into {}", path.string())));
      }
    }
  }
  ::close(fd);
  return {};
}

std::vector<ConversationId> Store::conversation_ids() const {
  std::vector<ConversationId> out;
  out.reserve(conversations_.size());
  for (const auto& [id, _] : conversations_) out.push_back(id);
  return out;
}

Result<ConversationId> Store::create_conversation(std::uint64_t now) {
  auto id = crypto::random_array<16>();
  TRY(fs::create_dir_all(conversation_dir(state_dir_, id), 0700).with_context([&] {
    return fmt::format("creating Conversation {}", id_hex(id));
  }));
  TRY(fs::sync_dir(state_dir_ / "conversations").with_context([&] {
    return fmt::format("creating Conversation {}", id_hex(id));
  }));
  conversations_.insert_or_assign(id, Conversation(id, now));
  stored_[id] = Stored{};
  last_used_ = id;
  return id;
}

Result<void> Store::remove_conversation(const ConversationId& id) {
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return fail("Konverzace už neexistuje");
  if (it->second.running || !it->second.queue.empty()) {
    return fail("Na Konverzaci Agent právě pracuje — smazat ji jde, až doběhne.");
  }
  auto dir = conversation_dir(state_dir_, id);
  if (fs::exists(dir)) {
    // Out of the way in one step first: a removal that stopped half-way
    // would leave a Conversation whose log lost its first events.
    auto doomed = dir;
    doomed += kRemovedSuffix;
    if (::rename(dir.c_str(), doomed.c_str()) != 0) {
      return fail(Error::from_errno().context(fmt::format("mazání Konverzace {}", id_hex(id))));
    }
    // The rename is what makes the removal: it must survive a crash.
    (void)fs::sync_dir(state_dir_ / "conversations");
    remove_leftover(doomed);
  }
  conversations_.erase(it);
  stored_.erase(id);
  if (last_used_ == id) last_used_.reset();
  return {};
}

Conversation* Store::conversation(const ConversationId& id) {
  auto it = conversations_.find(id);
  return it == conversations_.end() ? nullptr : &it->second;
}

Result<ConversationId> Store::current_conversation(std::uint64_t now) {
  if (last_used_ && conversations_.contains(*last_used_)) return *last_used_;
  if (conversations_.empty()) return create_conversation(now);
  last_used_ = most_active(conversations_);
  return *last_used_;
}

Result<void> Store::persist(Conversation& conversation) {
  auto& stored = stored_[conversation.id];
  const auto dir = conversation_dir(state_dir_, conversation.id);
  // Everything from the first event the log lacks: an append that failed
  // earlier is caught up, so the log never has a gap.
  auto encode_from = [&](std::size_t first) -> Result<Bytes> {
    Bytes frames;
    for (std::size_t i = first; i < conversation.events.size(); ++i) {
      auto body = messages::encode_event_body(conversation.events[i]);
      if (body.size() > frame::kMaxBody) {
        return failf("the event is too large for the log ({} B, the limit is {} B)", body.size(), frame::kMaxBody);
      }
      auto encoded = TRY(frame::encode(kEventMessageType, body));
      frames.insert(frames.end(), encoded.begin(), encoded.end());
    }
    return frames;
  };
  auto frames = TRY(encode_from(stored.events));
  if (frames.empty()) return {};
  auto appended = append_event_frames(dir, frames, stored.bytes);
  if (!appended && appended.error().kind() == ErrorKind::not_found && stored.bytes > 0) {
    // The log lost what it held (its folder was removed behind our back):
    // it is written anew from memory, from the first event.
    stored = Stored{};
    frames = TRY(encode_from(0));
    appended = append_event_frames(dir, frames, 0);
  }
  TRY(std::move(appended));
  stored = Stored{conversation.events.size(), stored.bytes + frames.size()};
  last_used_ = conversation.id;
  return {};
}

Result<void> Store::commit(Conversation& conversation, Conversation::Checkpoint checkpoint) {
  auto persisted = persist(conversation);
  if (!persisted) conversation.roll_back(std::move(checkpoint));
  return persisted;
}

template <class F>
auto Store::change(const ConversationId& id, F&& operation) -> Result<std::invoke_result_t<F, Conversation&>> {
  auto* c = conversation(id);
  if (!c) return failf("Konverzace {} neexistuje", id_hex(id));
  auto checkpoint = c->checkpoint();
  auto recorded = operation(*c);
  TRY(commit(*c, std::move(checkpoint)));
  return recorded;
}

Result<Event> Store::record_event(const ConversationId& id, AgentEvent event, std::uint64_t now) {
  return change(id, [&](Conversation& c) { return c.push_event(std::move(event), now); });
}

Result<std::vector<Event>> Store::record_events(const ConversationId& id, std::vector<AgentEvent> events,
                                                std::uint64_t now) {
  return change(id, [&](Conversation& c) {
    std::vector<Event> recorded;
    recorded.reserve(events.size());
    for (auto& event : events) recorded.push_back(c.push_event(std::move(event), now));
    return recorded;
  });
}

Result<std::vector<Event>> Store::queue_prompt(const ConversationId& id, QueuedPrompt prompt, std::uint64_t now) {
  return change(id, [&](Conversation& c) { return c.queue_prompt(std::move(prompt), now); });
}

Result<std::optional<std::pair<Event, RunningTurn>>> Store::start_next_prompt(const ConversationId& id,
                                                                              std::uint64_t now) {
  return change(id, [&](Conversation& c) { return c.start_next_prompt(now); });
}

Result<void> Store::append_encoded_event(const ConversationId& id, ByteView frame) {
  (void)frame;  // the same bytes as the last event's encoding
  auto* c = conversation(id);
  if (!c) return failf("Konverzace {} neexistuje", id_hex(id));
  return persist(*c);
}

Result<Store> load_server_state(const std::filesystem::path& state_dir) {
  Store store(state_dir);
  auto root = state_dir / "conversations";
  TRY(fs::create_dir_all(root, 0700).with_context([&] {
    return fmt::format("creating the state directory {}", state_dir.string());
  }));
  store.clients_ = TRY(load_clients(state_dir));

  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("reading {}", root.string())));
  // The Conversation whose log was written last (a later entry wins a tie).
  std::optional<std::pair<std::uint64_t, ConversationId>> latest;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("reading {}", root.string())));
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    auto name = it->path().filename().string();
    // Only a Conversation's folder is ours to remove; any other name is
    // foreign and skipped below with the rest.
    if (name.ends_with(kRemovedSuffix) &&
        id_from_name(std::string_view(name).substr(0, name.size() - kRemovedSuffix.size()))) {
      remove_leftover(it->path());
      continue;
    }
    auto id = id_from_name(name);
    if (!id) {
      logger().warn("state: {} is not a Conversation identifier, skipping", name);
      continue;
    }
    auto dir = it->path();
    if (name != id_hex(*id)) {
      // Directories are written in lower case: move an upper-case one there
      // so that its events keep going to the same log.
      auto lower = conversation_dir(state_dir, *id);
      if (fs::exists(lower)) {
        logger().warn("state: {} is the same Conversation as {}, skipping", name, id_hex(*id));
        continue;
      }
      if (::rename(dir.c_str(), lower.c_str()) != 0) {
        return fail(Error::from_errno().context(fmt::format("renaming to {}", lower.string())));
      }
      dir = lower;
    }
    auto path = dir / "events.frames";
    std::optional<std::uint64_t> modified = modified_unix(path);
    auto log = TRY(read_log(path));
    if (!log.exists) modified.reset();
    auto conversation = Conversation::from_events(*id, std::move(log.events), modified.value_or(0));
    if (!conversation) {
      return fail(damaged(path, conversation.error()));
    }
    store.stored_[*id] = Store::Stored{conversation->events.size(), log.bytes};
    store.conversations_.insert_or_assign(*id, std::move(*conversation));
    if (modified && (!latest || *modified >= latest->first)) latest = std::pair{*modified, *id};
  }
  store.last_used_ = latest ? std::optional(latest->second) : most_active(store.conversations_);
  return store;
}

}  // namespace vemor::store
