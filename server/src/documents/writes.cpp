#include "server/src/documents/writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/blake3.h"
#include "platform/fs_beneath.h"
#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/documents/scan.h"

namespace vemor::documents {

namespace {

using namespace messages;

Bytes done(Hash hash = {}) { return encode_documents(DocWriteResult{0, {}, hash}); }

std::string io_text() { return vemor::Error::from_errno().joined(); }

// The mirror's hash of a path, zeros when it holds none.
Hash hash_or_zero(const Mirror& mirror, std::string_view path) { return mirror.node(path).value_or(Hash{}); }

// The temporary file of a write to the document `name`: the name with the
// write suffix. A name too long to take the suffix within the longest name
// a folder holds keeps its beginning (whole characters) and a hash of the
// whole name instead, so that the document has one temporary file still,
// which no other document shares.
std::string temporary_name(const std::string& name) {
  constexpr std::size_t kLongestName = NAME_MAX;
  if (name.size() + mirror::kWriteSuffix.size() <= kLongestName) return name + std::string(mirror::kWriteSuffix);
  auto digest = text::hex(blake3::hash(as_bytes(name))).substr(0, 32);
  std::size_t keep = kLongestName - mirror::kWriteSuffix.size() - digest.size() - 1;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}~{}{}", name.substr(0, keep), digest, mirror::kWriteSuffix);
}


// Removes a folder with everything in it, never following a link: a link
// inside is removed itself, whatever it points at. The folders are walked on
// a stack of their own, not by recursion, as a tree can be deeper than a
// thread's stack allows, and held by a FolderChain, as it can be deeper than
// the process may hold descriptors.
Result<void> remove_tree(int parent, const std::string& name) {
  struct Level {
    std::string name;  // in the folder below which it lies
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  fs::FolderChain chain(parent);
  auto enter = [&stack, &chain](const std::string& entry) -> Result<void> {
    TRY(chain.enter(entry));
    const int entered = TRY(chain.deepest());
    auto listed = TRY(fs::list_names(entered));
    if (listed.error) return fail(std::move(*listed.error));
    stack.push_back(Level{entry, std::move(listed.names), 0});
    return {};
  };
  TRY(enter(name));
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      std::string done = std::move(level.name);
      stack.pop_back();
      chain.leave();
      int above = TRY(chain.deepest());
      if (::unlinkat(above, done.c_str(), AT_REMOVEDIR) != 0) return fail_errno();
      continue;
    }
    const int here = TRY(chain.deepest());
    const std::string n = std::move(level.names[level.next++]);
    struct stat st {};
    if (::fstatat(here, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno();
    }
    if (S_ISDIR(st.st_mode)) {
      TRY(enter(n));
    } else if (::unlinkat(here, n.c_str(), 0) != 0 && errno != ENOENT) {
      return fail_errno();
    }
  }
  return {};
}

// A large write flushes what it has so far every this many bytes.
constexpr std::uint64_t kWritebackStep = 8 << 20;

// Flushes the file written so far to the disk while the rest still arrives,
// so that the flush at the end of a large write finds little left to do: a
// virtual disk's cache flush costs in proportion to what was written since
// the last one, even after the kernel's own writeback (about 50 ms for
// 100 MB on a VM), and here it overlaps the transfer. At most one runs per
// write, on the blocking pool and on a copy of the descriptor, so that the
// write may end meanwhile. Returns whether it was started.
bool start_writeback(asio::execution_context& context, int file, const std::shared_ptr<EarlyFlush>& flush) {
  if (flush->started.exchange(true)) return false;
  fs::Fd copy = fs::duplicate(file);
  if (!copy) {  // only the head start is lost
    flush->started.store(false);
    return false;
  }
  rt::post_blocking(context, [copy = std::move(copy), flush] {
    {
      std::lock_guard running(flush->running);
      if (::fdatasync(copy.get()) != 0 && flush->error == 0) flush->error = errno;
    }
    flush->started.store(false);
  });
  return true;
}

// The final flush. The copy shares the file's open description, and the
// kernel reports a failed writeback once per description: a failure that an
// early flush saw is the write's failure, even when the final flush no
// longer sees it. A flush still running is waited for, so that its verdict
// counts.
int final_flush(int file, EarlyFlush& flush) {
  std::lock_guard running(flush.running);
  if (::fsync(file) != 0) return errno;
  return flush.error;
}

// Writes one piece of a write on the blocking pool: the copy into the page
// cache is slow for a large file (fresh pages each time), and the
// connection's packets go on being read and acknowledged meanwhile. The job
// has a descriptor of its own, so that nothing it writes can land in a file
// opened later under the same number.
asio::awaitable<Result<void>> write_piece(int file, Bytes data) {
  fs::Fd copy = fs::duplicate(file);
  if (!copy) co_return fs::write_all(file, as_chars(data));
  auto store = [copy = std::move(copy), data = std::move(data)] { return fs::write_all(copy.get(), as_chars(data)); };
  auto written = co_await rt::blocking(std::move(store));
  co_return written;
}

// Drops a pending write with its temporary file (a failure to remove is
// not reported).
void abandon(std::unique_ptr<PendingWrite> write) {
  if (!write) return;
  write->file.reset();
  (void)::unlinkat(write->target.dir.get(), write->temp_name.c_str(), 0);
}

// Every change the Server makes on disk happens under the mirror's read
// lock, from its check to its last step: the rescan of a watch tick takes the
// write lock, so it never walks a tree half changed by a request and no phone
// is shown a state that never existed (a folder half deleted, a moved file
// in neither place). The request's own rescan follows once the lock is gone.

// A check that walks the disk, on the blocking pool; the caller holds the
// mirror's read lock.
template <class Check>
asio::awaitable<std::invoke_result_t<Check&, const Mirror&>> check_on_pool(const Mirror* m, Check check) {
  auto work = [m, check] { return check(*m); };
  auto checked = co_await rt::blocking(std::move(work));
  co_return checked;
}

asio::awaitable<Result<std::vector<Bytes>>> rescanned(MirrorHandle handle, Bytes reply) {
  auto changed = co_await rescan_after_change(handle);
  if (!changed) co_return fail(std::move(changed.error()));
  co_return std::vector<Bytes>{std::move(reply)};
}

std::vector<Bytes> one(Bytes frame) { return std::vector<Bytes>{std::move(frame)}; }

// What names one entry for the writes in progress: its folder as the disk
// knows it, not by its path. A pending write goes on in its folder when the
// folder is moved, and a write begun under the folder's new name must find
// the first one's claim there.
std::string entry_key(const mirror::Place& place, std::string_view name) {
  struct stat st {};
  if (::fstat(place.dir.get(), &st) != 0) return place.folder + "/" + std::string(name);
  return fmt::format("{}:{}/{}", st.st_dev, st.st_ino, name);
}

asio::awaitable<Result<std::vector<Bytes>>> doc_write(MirrorHandle handle, StreamState* state, DocWrite request) {
  abandon(std::move(state->pending));
  bool edit = !mirror::is_zero(request.original_hash);
  if (edit && !text::to_lower(request.path).ends_with(".md")) {
    co_return one(refuse_write(22, fmt::format("{} není textový Dokument", request.path)));
  }
  std::optional<mirror::Place> target;
  {
    auto mirror = co_await handle.mirror->read();
    auto checked = edit ? mirror::check_read(*mirror, request.path) : mirror::check_write(*mirror, request.path, false);
    if (!checked) co_return one(refuse_write(22, checked.error().joined()));
    if (edit) {
      auto current = hash_or_zero(*mirror, request.path);
      if (current != request.original_hash) {
        co_return one(refuse_write(20, fmt::format("{} se mezitím na Serveru změnil", request.path), current));
      }
    }
    target.emplace(std::move(*checked));
  }
  auto write = std::make_unique<PendingWrite>();
  write->client_path = request.path;
  write->temp_name = temporary_name(target->name);
  write->key = entry_key(*target, write->temp_name);
  write->target = std::move(*target);
  const int dir = write->target.dir.get();
  // Two streams writing one target would mix their pieces in one file.
  if (!handle.writing->claim(write->key)) co_return one(refuse_write(13, vemor::Error::from_errno(EBUSY).joined()));
  write->registry = handle.writing;
  // Nor may one write's target be another's temporary file (a document
  // named like notes/a.md.vemor-write beside a write of notes/a.md): the
  // finished one would be renamed over the other's pieces, and both would
  // be answered as done with one document lost.
  std::string target_key = entry_key(write->target, write->target.name);
  if (!handle.writing->claim(target_key)) co_return one(refuse_write(13, vemor::Error::from_errno(EBUSY).joined()));
  write->target_key = std::move(target_key);

  // An edit keeps the document's permission bits (a private note stays
  // private); set-id bits do not survive a rewrite.
  mode_t mode = 0666;
  bool keep_mode = false;
  if (edit) {
    struct stat st {};
    if (::fstatat(dir, write->target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 0777;
      keep_mode = true;
    }
  }
  // A leftover (or a link planted in its place) is removed, never followed.
  if (::unlinkat(dir, write->temp_name.c_str(), 0) != 0 && errno != ENOENT) {
    co_return one(refuse_write(13, io_text()));
  }
  write->file = fs::Fd(::openat(dir, write->temp_name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (!write->file) co_return one(refuse_write(13, io_text()));
  if (keep_mode && ::fchmod(write->file.get(), mode) != 0) {
    auto text = io_text();
    abandon(std::move(write));
    co_return one(refuse_write(13, text));
  }
  state->pending = std::move(write);
  co_return std::vector<Bytes>{};
}

asio::awaitable<Result<std::vector<Bytes>>> doc_write_chunk(MirrorHandle handle, StreamState* state,
                                                            DocWriteChunk chunk) {
  if (!state->pending) co_return one(refuse_write(90, "část zápisu bez DocWrite"));
  auto& pending = *state->pending;
  const std::size_t size = chunk.data.size();
  auto written = co_await write_piece(pending.file.get(), std::move(chunk.data));
  if (!written) {
    abandon(std::move(state->pending));
    co_return one(refuse_write(13, written.error().joined()));
  }
  pending.written += size;
  if (pending.written - pending.flushed >= kWritebackStep) {
    auto executor = co_await asio::this_coro::executor;
    if (start_writeback(asio::query(executor, asio::execution::context), pending.file.get(), pending.early_flush)) {
      pending.flushed = pending.written;
    }
  }
  if (!chunk.end) co_return std::vector<Bytes>{};

  auto write = std::move(state->pending);
  int file = write->file.get();
  auto sync = [file, flush = write->early_flush] { return final_flush(file, *flush); };
  int synced = co_await rt::blocking(std::move(sync));
  if (synced != 0) {
    abandon(std::move(write));
    co_return one(refuse_write(13, vemor::Error::from_errno(synced).joined()));
  }
  write->file.reset();
  const int dir = write->target.dir.get();
  {
    auto mirror = co_await handle.mirror->read();
    if (::renameat(dir, write->temp_name.c_str(), dir, write->target.name.c_str()) != 0) {
      auto text = io_text();
      abandon(std::move(write));
      co_return one(refuse_write(22, text));
    }
  }
  // The new name reaches the disk with a flush of the folder, on the blocking
  // pool: a disk busy with another program's writes can take seconds over it.
  auto flush = [folder = fs::duplicate(dir)] {
    if (folder) fs::sync_folder(folder.get());
  };
  co_await rt::blocking(std::move(flush));
  logger().info("documents: wrote {} ({} B)", write->client_path, write->written);
  auto path = write->client_path;
  write.reset();
  auto changed = co_await rescan_after_change(handle);
  if (!changed) co_return fail(std::move(changed.error()));
  Hash hash;
  {
    auto mirror = co_await handle.mirror->read();
    hash = hash_or_zero(*mirror, path);
  }
  co_return one(done(hash));
}

asio::awaitable<Result<std::vector<Bytes>>> doc_mkdir(MirrorHandle handle, DocMkdir request) {
  fs::Fd parent;
  {
    auto mirror = co_await handle.mirror->read();
    auto place = mirror::check_mkdir(*mirror, request.path);
    if (!place) {
      logger().warn("documents: the folder {} was refused — {}", request.path, place.error().joined());
      co_return one(refuse_write(22, place.error().joined()));
    }
    if (::mkdirat(place->dir.get(), place->name.c_str(), 0777) != 0) co_return one(refuse_write(22, io_text()));
    parent = fs::duplicate(place->dir.get());
  }
  // A document written into the folder is flushed with it, but the folder's
  // own name only with the one above: without this a power loss can take
  // away a document the phone was told is saved.
  auto flush = [parent = std::move(parent)] {
    if (parent) fs::sync_folder(parent.get());
  };
  co_await rt::blocking(std::move(flush));
  logger().info("documents: folder {} created", request.path);
  Bytes done_frame = done();
  auto frames = co_await rescanned(handle, done_frame);
  co_return frames;
}

asio::awaitable<Result<std::vector<Bytes>>> doc_rmdir(MirrorHandle handle, DocRmdir request) {
  auto mirror = co_await handle.mirror->read();
  auto check = [path = request.path](const Mirror& m) { return mirror::check_delete(m, path); };
  auto folder = co_await check_on_pool(&*mirror, std::move(check));
  if (!folder) {
    logger().warn("documents: deleting the folder {} was refused — {}", request.path, folder.error().joined());
    co_return one(refuse_write(22, folder.error().joined()));
  }
  if (folder->not_carried > 0) {
    if (!request.everything) {
      co_return one(refuse_write(
          25, fmt::format("složka {} obsahuje i to, co mezi Dokumenty není vidět ({})", request.path,
                          folder->not_carried)));
    }
    logger().warn(
        "documents: deleting the folder {} including what the mirror does not carry, confirmed by the user",
        request.path);
  }
  int dir = folder->place.dir.get();
  std::string name = folder->place.name;
  auto remove = [dir, name] { return remove_tree(dir, name); };
  auto removed = co_await rt::blocking(std::move(remove));
  mirror.unlock();
  if (!removed) co_return one(refuse_write(22, removed.error().joined()));
  logger().info("documents: folder {} deleted", request.path);
  Bytes done_frame = done();
  auto frames = co_await rescanned(handle, done_frame);
  co_return frames;
}

asio::awaitable<Result<std::vector<Bytes>>> doc_move(MirrorHandle handle, DocMove request) {
  // A folder's move counts what it holds on disk.
  auto mirror = co_await handle.mirror->read();
  auto check = [from = request.from, to = request.to](const Mirror& m) { return mirror::check_move(m, from, to); };
  auto places = co_await check_on_pool(&*mirror, std::move(check));
  if (!places) {
    logger().warn("documents: moving {} to {} was refused — {}", request.from, request.to, places.error().joined());
    co_return one(refuse_write(22, places.error().joined()));
  }
  // Nor may a pending write be headed for the target: it would be renamed
  // over the moved document when it finished, and the document would be lost.
  const std::string target_key = entry_key(places->to, places->to.name);
  if (!handle.writing->claim(target_key)) co_return one(refuse_write(22, vemor::Error::from_errno(EBUSY).joined()));
  // The target was free at the check; it must still be at the rename.
  const int renamed = ::renameat2(places->from.dir.get(), places->from.name.c_str(), places->to.dir.get(),
                                  places->to.name.c_str(), RENAME_NOREPLACE);
  const int rename_error = errno;
  handle.writing->release(target_key);
  if (renamed != 0) co_return one(refuse_write(22, vemor::Error::from_errno(rename_error).joined()));
  mirror.unlock();
  logger().info("documents: {} moved to {}", request.from, request.to);
  Bytes done_frame = done();
  auto frames = co_await rescanned(handle, done_frame);
  co_return frames;
}

asio::awaitable<Result<std::vector<Bytes>>> doc_delete(MirrorHandle handle, DocDelete request) {
  {
    auto mirror = co_await handle.mirror->read();
    auto place = mirror::check_read(*mirror, request.path);
    if (!place) co_return one(refuse_write(22, place.error().joined()));
    auto current = hash_or_zero(*mirror, request.path);
    if (current != request.hash) {
      co_return one(refuse_write(20, fmt::format("{} se mezitím na Serveru změnil", request.path), current));
    }
    if (::unlinkat(place->dir.get(), place->name.c_str(), 0) != 0) co_return one(refuse_write(22, io_text(), current));
  }
  logger().info("documents: {} deleted", request.path);
  Bytes done_frame = done();
  auto frames = co_await rescanned(handle, done_frame);
  co_return frames;
}

}  // namespace

PendingWrite::~PendingWrite() {
  if (!registry) return;
  registry->release(key);
  if (!target_key.empty()) registry->release(target_key);
}

Bytes refuse_write(std::uint32_t code, std::string description, Hash hash) {
  // The text can name a place on disk, whose name need not be UTF-8; the
  // phone takes only UTF-8 as text.
  description = text::to_valid_utf8(description);
  logger().warn("documents: the write was refused ({}): {}", code, description);
  return encode_documents(DocWriteResult{code, std::move(description), hash});
}

asio::awaitable<Result<std::vector<Bytes>>> handle_write_request(MirrorHandle handle, StreamState* state,
                                                                 DocumentsMessage message) {
  Result<std::vector<Bytes>> frames = std::vector<Bytes>{};
  if (auto* m = std::get_if<DocWrite>(&message)) {
    DocWrite request = std::move(*m);
    frames = co_await doc_write(handle, state, std::move(request));
  } else if (auto* m = std::get_if<DocWriteChunk>(&message)) {
    DocWriteChunk request = std::move(*m);
    frames = co_await doc_write_chunk(handle, state, std::move(request));
  } else if (auto* m = std::get_if<DocMkdir>(&message)) {
    DocMkdir request = std::move(*m);
    frames = co_await doc_mkdir(handle, request);
  } else if (auto* m = std::get_if<DocRmdir>(&message)) {
    DocRmdir request = std::move(*m);
    frames = co_await doc_rmdir(handle, request);
  } else if (auto* m = std::get_if<DocMove>(&message)) {
    DocMove request = std::move(*m);
    frames = co_await doc_move(handle, request);
  } else if (auto* m = std::get_if<DocDelete>(&message)) {
    DocDelete request = std::move(*m);
    frames = co_await doc_delete(handle, request);
  }
  co_return frames;
}

}  // namespace vemor::documents
