#include "server/src/documents/mirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/blake3.h"
#include "platform/fs.h"
#include "server/src/documents/paths.h"
#include "server/src/documents/scan.h"

namespace vemor::mirror {

log::Logger& logger() {
  static auto& l = log::get("kernel::mirror");
  return l;
}

namespace {

bool name_less(const MirrorEntry& e, std::string_view name) { return std::string_view(e.name) < name; }

}  // namespace

const MirrorEntry* MirrorNode::find(std::string_view name) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), name, name_less);
  return it != entries.end() && it->name == name ? &*it : nullptr;
}

MirrorEntry* MirrorNode::find(std::string_view name) {
  return const_cast<MirrorEntry*>(std::as_const(*this).find(name));
}

MirrorEntry& MirrorNode::insert(MirrorEntry entry) {
  auto it = std::lower_bound(entries.begin(), entries.end(), std::string_view(entry.name), name_less);
  if (it != entries.end() && it->name == entry.name) {
    *it = std::move(entry);
    return *it;
  }
  return *entries.insert(it, std::move(entry));
}

void MirrorNode::rehash() { hash = dir_hash(entries); }

MirrorNode::~MirrorNode() {
  if (entries.empty()) return;
  // Each folder's entries are taken out of it before it goes, so that no
  // entry that goes has anything below it left to let go.
  std::vector<std::vector<MirrorEntry>> doomed;
  doomed.push_back(std::move(entries));
  while (!doomed.empty()) {
    std::vector<MirrorEntry> level = std::move(doomed.back());
    doomed.pop_back();
    for (auto& e : level) {
      if (!e.node.entries.empty()) doomed.push_back(std::move(e.node.entries));
    }
  }
}

Hash marker_hash(std::uint64_t n) {
  std::uint8_t input[20] = {'n', 'e', 'p', 'r', 'e', 'n', 'a', 's', 'e', 'n', 'o', ':'};
  for (int i = 0; i < 8; ++i) input[12 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return blake3::hash(input);
}

Hash dir_hash(const std::vector<MirrorEntry>& entries) {
  blake3::Hasher h;
  for (const auto& e : entries) {
    h.update(as_bytes(e.name));
    const std::uint8_t tail[2] = {0, static_cast<std::uint8_t>(e.node.kind)};
    h.update(tail);
    h.update(e.node.hash);
  }
  return h.finalize();
}

namespace {

std::string key_of(const Hash& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

std::string cache_key(std::string_view root) { return key_of(blake3::hash(as_bytes(root))); }

std::string cache_key(std::string_view folder_key, std::string_view name) {
  blake3::Hasher h;
  h.update(as_bytes(folder_key));
  h.update(as_bytes(name));
  return key_of(h.finalize());
}

Result<Hash> hash_file(HashCaches& caches, int dir_fd, const std::string& name, const std::string& key,
                       const std::string& path, std::uint64_t modified, std::uint64_t size, std::uint64_t inode) {
  if (caches.previous) {
    auto it = caches.previous->find(key);
    if (it != caches.previous->end() && it->second.modified == modified && it->second.size == size &&
        it->second.inode == inode) {
      caches.next.insert_or_assign(key, it->second);
      return it->second.hash;
    }
  }
  // No link is followed and a pipe put in the file's place does not block.
  fs::Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(Error::from_errno().context(fmt::format("otevření {}", path)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno().context(fmt::format("otevření {}", path)));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file").context(fmt::format("otevření {}", path)));
  blake3::Hasher hasher;
  static thread_local std::vector<std::uint8_t> buffer(65536);
  // Only as much as the scan saw: a file that keeps growing (a log being
  // written) would keep the scan reading for ever, and the hash kept with
  // this size and time must be of that content. The next scan sees the change.
  std::uint64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(fd.get(), buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno().context(fmt::format("čtení {}", path)));
    }
    if (n == 0) break;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    left -= static_cast<std::uint64_t>(n);
  }
  auto hash = hasher.finalize();
  caches.next.insert_or_assign(key, HashCacheEntry{modified, size, inode, hash});
  return hash;
}

void apply_extra_markers(MirrorNode& root, const std::map<std::string, std::uint64_t>& markers) {
  if (markers.empty()) return;
  for (const auto& [key, count] : markers) {
    auto parts = split_slashes(key);
    if (parts.empty()) continue;
    MirrorNode* dir = &root;
    bool blocked = false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      MirrorEntry* e = dir->find(parts[i]);
      if (!e) e = &dir->insert(MirrorEntry{std::string(parts[i]), {}, MirrorNode{}});
      if (!e->node.is_dir()) {
        blocked = true;
        break;
      }
      dir = &e->node;
    }
    if (blocked) continue;
    MirrorNode marker;
    marker.kind = NodeKind::File;
    marker.not_transferred = true;
    marker.hash = marker_hash(count);
    marker.size = count;
    dir->insert(MirrorEntry{std::string(parts.back()), {}, std::move(marker)});
  }
  // Children before their parents.
  struct Rehash {
    static void tree(MirrorNode& node) {
      for (auto& e : node.entries) {
        if (e.node.is_dir()) tree(e.node);
      }
      node.rehash();
    }
  };
  Rehash::tree(root);
}

Result<Mirror> Mirror::build(MirrorSettings settings) {
  HashCaches caches;
  auto root = TRY(build_tree(settings, caches));
  apply_extra_markers(root, settings.extra_markers);
  return Mirror(std::move(settings), std::move(root), std::move(caches.next));
}

Result<Hash> Mirror::rescan() {
  HashCache previous = std::move(cache_);
  cache_ = HashCache();
  HashCaches caches;
  caches.previous = &previous;
  auto root = TRY(build_tree(settings_, caches));
  apply_extra_markers(root, settings_.extra_markers);
  cache_ = std::move(caches.next);
  root_ = std::move(root);
  return root_.hash;
}

Result<Hash> Mirror::node(std::string_view path) const {
  auto found = TRY(lookup(*this, path));
  return found.node->hash;
}

}  // namespace vemor::mirror
