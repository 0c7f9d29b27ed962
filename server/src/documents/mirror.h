// The documents mirror: the Server's in-memory picture of the Documents in the
// working directory, a tree of folders and files in which every node carries
// a BLAKE3 hash, so that one root hash sums up the whole tree. A Client
// compares root hashes, lists folders and downloads Documents by path and hash.
//
// A mirror is made by a full scan (build) and replaced whole by the next one
// (rescan); file hashes of unchanged files come from the cache the previous
// scan left. The mirror has no lock of its own: its owner keeps it behind one
// reader-writer lock (documents/publication.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/src/messages/common.h"
#include "kernel/src/mirror_settings.h"
#include "platform/error.h"
#include "platform/log.h"

namespace vemor::mirror {

using Hash = messages::Hash;
// The all-zero hash stands for "no document" in requests.
inline bool is_zero(const Hash& h) { return h == Hash{}; }

// The log target of the scan.
log::Logger& logger();

enum class NodeKind : std::uint8_t { File = 1, Directory = 2 };

struct MirrorEntry;

struct MirrorNode {
  NodeKind kind = NodeKind::Directory;
  // File: the content was not hashed and `hash` is a placeholder.
  bool not_transferred = false;
  // File: content or placeholder hash; Directory: dir_hash of `entries`.
  Hash hash{};
  // File: length at the scan (a marker: the count it stands for).
  std::uint64_t size = 0;
  // Directory: ordered by the bytes of the names, each name once.
  std::vector<MirrorEntry> entries;

  MirrorNode() = default;
  MirrorNode(const MirrorNode&) = default;
  MirrorNode(MirrorNode&&) noexcept = default;
  MirrorNode& operator=(const MirrorNode&) = default;
  MirrorNode& operator=(MirrorNode&&) noexcept = default;
  // Lets go of the tree below one level at a time: a tree is as deep as the
  // scan could hold folders open, far deeper than a call per level allows.
  ~MirrorNode();

  bool is_dir() const { return kind == NodeKind::Directory; }
  const MirrorEntry* find(std::string_view name) const;
  MirrorEntry* find(std::string_view name);
  // Inserts in order, replacing an entry of the same name.
  MirrorEntry& insert(MirrorEntry entry);
  // Recomputes this folder's hash from its entries.
  void rehash();
};

struct MirrorEntry {
  // The name as the file system reports it, as UTF-8 (invalid sequences
  // replaced by U+FFFD), not normalised.
  std::string name;
  // The name's bytes on disk when they differ from `name` (not valid UTF-8);
  // empty otherwise. Paths to act on are built from these.
  std::string raw;
  MirrorNode node;

  const std::string& disk_name() const { return raw.empty() ? name : raw; }
};

// A file's content hash as one scan made or reused it.
struct HashCacheEntry {
  std::uint64_t modified = 0;  // nanoseconds since the epoch, only compared
  std::uint64_t size = 0;
  // The file's inode number: files written together share one time to the
  // nanosecond (the clock moves in ticks), so one of them renamed over
  // another of its size would otherwise pass for the file it replaced.
  std::uint64_t inode = 0;
  Hash hash{};
};
// Keyed by the file's path as the scan reached it, in the form of cache_key:
// the paths of a deep tree are long, and one kept whole for each of its
// Documents, or made anew for each, would cost its depth times its longest
// path.
using HashCache = std::unordered_map<std::string, HashCacheEntry>;
// The key of a path: the root's is the BLAKE3 digest of its path, and that of
// anything below the digest of its folder's key followed by its name on disk.
// Each level costs 32 bytes and a digest of its own name, however deep.
std::string cache_key(std::string_view root);
std::string cache_key(std::string_view folder_key, std::string_view name);

// The cache of the previous scan, read, and the one this scan fills.
struct HashCaches {
  const HashCache* previous = nullptr;
  HashCache next;
};

// BLAKE3 of "neprenaseno:" and n as 8 big-endian bytes: the hash of every
// file whose content the mirror does not carry.
Hash marker_hash(std::uint64_t n);
// BLAKE3 over the entries in order: name, 0x00, kind byte, 32-byte hash.
Hash dir_hash(const std::vector<MirrorEntry>& entries);

// The content hash of the file `name` in the folder `dir_fd` (`key` its key
// in the caches, `path` its path for the error texts): from the previous
// cache when modification time, size and inode are unchanged, else read in
// 65,536-byte pieces. Fails with "otevření {}" or "čtení {}" and the system's
// error as cause.
Result<Hash> hash_file(HashCaches& caches, int dir_fd, const std::string& name, const std::string& key,
                       const std::string& path, std::uint64_t modified, std::uint64_t size, std::uint64_t inode);

class Mirror {
 public:
  // The first scan of settings.root; no mirror when it fails.
  static Result<Mirror> build(MirrorSettings settings);
  // Replaces the tree and the cache by a new scan; the new root hash. A
  // failed scan keeps the old tree and leaves the cache empty.
  Result<Hash> rescan();
  // The hash of the node at a Client path, or the lookup's error.
  Result<Hash> node(std::string_view path) const;

  const MirrorSettings& settings() const { return settings_; }
  const MirrorNode& root() const { return root_; }
  const Hash& root_hash() const { return root_.hash; }
  const HashCache& hash_cache() const { return cache_; }

 private:
  Mirror(MirrorSettings settings, MirrorNode root, HashCache cache)
      : settings_(std::move(settings)), root_(std::move(root)), cache_(std::move(cache)) {}

  MirrorSettings settings_;
  MirrorNode root_;
  HashCache cache_;
};

// Adds the configured marker entries to a scanned root and rehashes the tree.
void apply_extra_markers(MirrorNode& root, const std::map<std::string, std::uint64_t>& markers);

}  // namespace vemor::mirror
