#include "server/src/documents/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/fs.h"
#include "platform/fs_beneath.h"
#include "server/src/documents/paths.h"
#include "platform/text.h"

namespace vemor::mirror {

namespace {

constexpr std::string_view kResults = "tests/results";


// The text after the last '.', or nothing when there is no dot.
std::optional<std::string_view> extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return name.substr(dot + 1);
}

bool under_results(std::string_view folder) {
  return folder == kResults || (folder.starts_with(kResults) && folder.size() > kResults.size() &&
                                folder[kResults.size()] == '/');
}

// One level below tests/results: the folders whose files are trimmed.
bool is_results_run(std::string_view folder) {
  if (!folder.starts_with(kResults) || folder.size() <= kResults.size() + 1 || folder[kResults.size()] != '/') {
    return false;
  }
  return folder.substr(kResults.size() + 1).find('/') == std::string_view::npos;
}

std::uint64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

enum class Status { HasDocuments, Empty, LeftOutOnly, Unreadable };

struct DirScan {
  MirrorNode node;
  Status status = Status::Empty;
  std::uint64_t left_out_here = 0;
  std::uint64_t left_out_total = 0;
};

struct Walk {
  const MirrorSettings& settings;
  HashCaches& caches;
  bool has_state_dir = false;
  dev_t state_dev = 0;
  ino_t state_ino = 0;
  // The path and the relative path of the folder being looked at, and past
  // them, for a moment, of one of its entries. One pair for the whole walk:
  // each level keeps only where its own ends, as a path kept per level would
  // cost a deep tree of long names its depth times its longest path.
  std::string path;
  std::string rel;
};

MirrorNode placeholder(std::uint64_t size) {
  MirrorNode node;
  node.kind = NodeKind::File;
  node.not_transferred = true;
  node.hash = marker_hash(size);
  node.size = size;
  return node;
}

// Sorts by name; of entries with one name the one added last stays.
void order_entries(std::vector<MirrorEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MirrorEntry& a, const MirrorEntry& b) { return a.name < b.name; });
  std::vector<MirrorEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (!out.empty() && out.back().name == e.name) {
      out.back() = std::move(e);
    } else {
      out.push_back(std::move(e));
    }
  }
  entries = std::move(out);
}

// Keeps the `keep` newest files of a test-result folder (times read again,
// following links; ties: the greater name first).
void trim_results(std::vector<MirrorEntry>& entries, int dir_fd, std::uint64_t keep) {
  // Seconds and nanoseconds as they are, signed: a time before 1970 is
  // older than the epoch, not a count that wrapped round to the newest.
  struct Dated {
    std::pair<std::int64_t, std::int64_t> time;
    const MirrorEntry* entry;
  };
  std::vector<Dated> files;
  for (const auto& e : entries) {
    if (e.node.is_dir()) continue;
    struct stat st {};
    std::pair<std::int64_t, std::int64_t> time{0, 0};
    if (::fstatat(dir_fd, e.disk_name().c_str(), &st, 0) == 0) time = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    files.push_back({time, &e});
  }
  if (files.size() <= keep) return;
  std::sort(files.begin(), files.end(), [](const Dated& a, const Dated& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.entry->name > b.entry->name;
  });
  std::vector<std::string> dropped;
  for (std::size_t i = keep; i < files.size(); ++i) dropped.push_back(files[i].entry->name);
  std::erase_if(entries, [&](const MirrorEntry& e) {
    return !e.node.is_dir() && std::find(dropped.begin(), dropped.end(), e.name) != dropped.end();
  });
}

// One folder on the way down: its listing, how far the walk got through it
// and what it gathered so far. The walk keeps these on a stack of its own
// rather than recursing: a tree can be as deep as its owner cares to make
// it, and every level it enters must not cost the thread's stack, nor a
// descriptor held open: the folders are held by a FolderChain beside it.
struct Level {
  std::size_t path_size = 0;  // the length of its path in Walk::path
  std::size_t rel_size = 0;   // the length of its relative path in Walk::rel
  std::string key;            // its cache_key
  std::vector<std::string> names;
  std::size_t next = 0;
  DirScan scan;
  std::vector<MirrorEntry> direct;
  std::vector<MirrorEntry> pending;
  bool left_out = false;
  // Its name in the folder above, and its bytes on disk when they differ.
  std::string name;
  std::string raw_kept;
};

DirScan unreadable() {
  DirScan scan;
  scan.status = Status::Unreadable;
  scan.node.rehash();
  return scan;
}

// A subfolder's outcome, taken into the folder above.
void adopt(Level& level, std::string name, std::string raw_kept, DirScan sub) {
  switch (sub.status) {
    case Status::HasDocuments: level.direct.push_back({std::move(name), std::move(raw_kept), std::move(sub.node)}); break;
    case Status::Empty: level.pending.push_back({std::move(name), std::move(raw_kept), std::move(sub.node)}); break;
    case Status::LeftOutOnly: {
      MirrorNode stand_in;
      if (sub.left_out_total > 0) stand_in.entries.push_back({std::string(kMarkerName), {}, single_marker()});
      stand_in.rehash();
      level.pending.push_back({std::move(name), std::move(raw_kept), std::move(stand_in)});
      level.left_out = true;
      break;
    }
    case Status::Unreadable: level.left_out = true; break;
  }
  level.scan.left_out_total += sub.left_out_total;
}

// Takes the entry `raw` of the folder, open as `fd`, the deepest of
// `chain`; a subfolder to enter is returned, entered in `chain`.
std::optional<Level> visit(Walk& w, fs::FolderChain& chain, Level& level, int fd, const std::string& raw) {
  w.path.resize(level.path_size);
  w.rel.resize(level.rel_size);
  const std::string& rel = w.rel;
  std::string name = text::to_valid_utf8(raw);
  const auto& excluded = w.settings.excluded_paths;
  if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) return std::nullopt;
  struct stat st {};
  if (::fstatat(fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    logger().warn("mirror: {} cannot be looked at, leaving it out ({})", name, Error::from_errno().joined());
    return std::nullopt;
  }
  std::string raw_kept = name == raw ? std::string() : raw;
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    if (w.has_state_dir && st.st_dev == w.state_dev && st.st_ino == w.state_ino) return std::nullopt;
    w.path += '/';
    w.path += raw;
    if (!w.rel.empty()) w.rel += '/';
    w.rel += name;
    const std::string& child_path = w.path;
    if (auto entered = chain.enter(raw); !entered) {
      logger().warn("mirror: {} cannot be read, leaving it out ({})", child_path, entered.error().joined());
      adopt(level, std::move(name), std::move(raw_kept), unreadable());
      return std::nullopt;
    }
    auto listed = fs::list_names(*chain.deepest());
    if (!listed) {
      chain.leave();
      logger().warn("mirror: {} cannot be read, leaving it out ({})", child_path, listed.error().joined());
      adopt(level, std::move(name), std::move(raw_kept), unreadable());
      return std::nullopt;
    }
    if (listed->error) logger().warn("mirror: an entry of {} cannot be read ({})", child_path, listed->error->joined());
    Level sub;
    sub.path_size = w.path.size();
    sub.rel_size = w.rel.size();
    sub.key = cache_key(level.key, raw);
    sub.names = std::move(listed->names);
    sub.name = std::move(name);
    sub.raw_kept = std::move(raw_kept);
    return sub;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;  // pipes, sockets and devices are no Documents
  if (std::string_view(raw).ends_with(kWriteSuffix)) return std::nullopt;

  auto size = static_cast<std::uint64_t>(st.st_size);
  if (!is_mirrored_document(w.settings, rel, name)) {
    ++level.scan.left_out_here;
    ++level.scan.left_out_total;
    level.left_out = true;
    return std::nullopt;
  }
  bool content = false;
  if (size > w.settings.document_limit_b) {
    content = false;
  } else if (size <= w.settings.prefetch_limit_b) {
    content = true;
  } else {
    auto ext = extension(name);
    content = ext && (ascii_iequal(*ext, "md") || ascii_iequal(*ext, "xml"));
  }
  if (!content) {
    level.direct.push_back({std::move(name), std::move(raw_kept), placeholder(size)});
    return std::nullopt;
  }
  w.path += '/';
  w.path += raw;
  auto hash = hash_file(w.caches, fd, raw, cache_key(level.key, raw), w.path, nanoseconds(st.st_mtim), size,
                        static_cast<std::uint64_t>(st.st_ino));
  w.path.resize(level.path_size);
  if (!hash) {
    logger().debug("mirror: {} cannot be read: {}", name, hash.error().message());
    level.left_out = true;
    return std::nullopt;
  }
  MirrorNode file;
  file.kind = NodeKind::File;
  file.hash = *hash;
  file.size = size;
  level.direct.push_back({std::move(name), std::move(raw_kept), std::move(file)});
  return std::nullopt;
}

// The folder's outcome once all its entries were taken; `dir_fd` is the
// folder (-1 when it was lost meanwhile).
DirScan finish(Walk& w, Level& level, int dir_fd) {
  DirScan scan = std::move(level.scan);
  auto& direct = level.direct;
  auto& pending = level.pending;
  w.rel.resize(level.rel_size);
  const std::string& rel = w.rel;
  order_entries(direct);
  if (is_results_run(rel) && w.settings.results_keep != 0) trim_results(direct, dir_fd, w.settings.results_keep);

  if (!direct.empty()) {
    direct.insert(direct.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    order_entries(direct);
    scan.node.entries = std::move(direct);
    if (scan.left_out_here > 0 && !rel.empty()) {
      scan.node.insert({std::string(kMarkerName), {}, single_marker()});
    }
    scan.status = Status::HasDocuments;
  } else if (!level.left_out) {
    order_entries(pending);
    scan.node.entries = std::move(pending);
    scan.status = Status::Empty;
  } else {
    scan.status = Status::LeftOutOnly;
  }
  scan.node.rehash();
  return scan;
}

// The tree below the root folder `dir` at `path`, depth first.
Result<DirScan> walk_tree(Walk& w, fs::Fd dir, const std::string& path) {
  auto listed = fs::list_names(dir.get());
  if (!listed) return fail(std::move(listed.error()).context(fmt::format("reading the directory {}", path)));
  if (listed->error) logger().warn("mirror: an entry of {} cannot be read ({})", path, listed->error->joined());
  std::vector<Level> stack;
  stack.emplace_back();
  fs::FolderChain chain(dir.get());
  w.path = path;
  w.rel.clear();
  stack.back().path_size = w.path.size();
  stack.back().key = cache_key(path);
  stack.back().names = std::move(listed->names);
  while (true) {
    Level& level = stack.back();
    if (level.next < level.names.size()) {
      auto fd = chain.deepest();
      if (!fd) {
        w.path.resize(level.path_size);
        logger().warn("mirror: the rest of {} cannot be read, leaving it out ({})", w.path, fd.error().joined());
        level.next = level.names.size();
        level.left_out = true;
        continue;
      }
      std::string raw = std::move(level.names[level.next++]);
      auto sub = visit(w, chain, level, *fd, raw);
      if (sub) stack.push_back(std::move(*sub));
      continue;
    }
    DirScan done = finish(w, level, chain.deepest().value_or(-1));
    if (stack.size() == 1) return done;
    std::string name = std::move(level.name);
    std::string raw_kept = std::move(level.raw_kept);
    stack.pop_back();
    chain.leave();
    adopt(stack.back(), std::move(name), std::move(raw_kept), std::move(done));
  }
}

}  // namespace

MirrorNode single_marker() { return placeholder(1); }

bool is_mirrored_document(const MirrorSettings& settings, std::string_view folder, std::string_view name) {
  if (settings.all_files) return true;
  auto ext = extension(name);
  if (!ext) return false;
  for (const auto& e : settings.document_extensions) {
    if (ascii_iequal(*ext, e)) return true;
  }
  return under_results(folder) && ascii_iequal(*ext, "xml");
}

Result<MirrorNode> build_tree(const MirrorSettings& settings, HashCaches& caches) {
  Walk w{settings, caches};
  struct stat st {};
  if (!settings.state_dir.empty() && ::stat(settings.state_dir.c_str(), &st) == 0) {
    w.has_state_dir = true;
    w.state_dev = st.st_dev;
    w.state_ino = st.st_ino;
  }
  std::string root = settings.root.string();
  fs::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::from_errno().context(fmt::format("reading the directory {}", root)));
  auto scan = TRY(walk_tree(w, std::move(dir), root));
  if (scan.left_out_here > 0 && !scan.node.find(kMarkerName)) {
    scan.node.insert({std::string(kMarkerName), {}, single_marker()});
    scan.node.rehash();
  }
  return std::move(scan.node);
}

}  // namespace vemor::mirror
