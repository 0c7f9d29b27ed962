#include "server/src/documents/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "platform/fs.h"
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
  struct Dated {
    std::uint64_t time;
    const MirrorEntry* entry;
  };
  std::vector<Dated> files;
  for (const auto& e : entries) {
    if (e.node.is_dir()) continue;
    struct stat st {};
    std::uint64_t time = ::fstatat(dir_fd, e.disk_name().c_str(), &st, 0) == 0 ? nanoseconds(st.st_mtim) : 0;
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

// `dir` is the folder; `path` its path, `rel` its relative path.
Result<DirScan> walk_dir(Walk& w, const fs::Fd& dir, const std::string& path, const std::string& rel) {
  DirScan scan;
  auto listed = fs::list_names(dir.get());
  if (!listed) {
    if (rel.empty()) return fail(std::move(listed.error()).context(fmt::format("reading the directory {}", path)));
    logger().warn("mirror: {} cannot be read, leaving it out ({})", path, listed.error().joined());
    scan.status = Status::Unreadable;
    scan.node.rehash();
    return scan;
  }
  if (listed->error) logger().warn("mirror: an entry of {} cannot be read ({})", path, listed->error->joined());
  const int fd = dir.get();

  std::vector<MirrorEntry> direct;
  std::vector<MirrorEntry> pending;
  bool left_out = false;
  for (const auto& raw : listed->names) {
    std::string name = text::to_valid_utf8(raw);
    const auto& excluded = w.settings.excluded_paths;
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    struct stat st {};
    if (::fstatat(fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      logger().warn("mirror: {} cannot be looked at, leaving it out ({})", name, Error::from_errno().joined());
      continue;
    }
    std::string raw_kept = name == raw ? std::string() : raw;
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (w.has_state_dir && st.st_dev == w.state_dev && st.st_ino == w.state_ino) continue;
      std::string child_path = path + "/" + raw;
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      fs::Fd child(::openat(fd, raw.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      DirScan sub;
      if (!child) {
        logger().warn("mirror: {} cannot be read, leaving it out ({})", child_path, Error::from_errno().joined());
        sub.status = Status::Unreadable;
      } else {
        sub = TRY(walk_dir(w, child, child_path, child_rel));
      }
      switch (sub.status) {
        case Status::HasDocuments: direct.push_back({std::move(name), std::move(raw_kept), std::move(sub.node)}); break;
        case Status::Empty: pending.push_back({std::move(name), std::move(raw_kept), std::move(sub.node)}); break;
        case Status::LeftOutOnly: {
          MirrorNode stand_in;
          if (sub.left_out_total > 0) stand_in.entries.push_back({std::string(kMarkerName), {}, single_marker()});
          stand_in.rehash();
          pending.push_back({std::move(name), std::move(raw_kept), std::move(stand_in)});
          left_out = true;
          break;
        }
        case Status::Unreadable: left_out = true; break;
      }
      scan.left_out_total += sub.left_out_total;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // pipes, sockets and devices are no Documents
    if (std::string_view(raw).ends_with(kWriteSuffix)) continue;

    auto size = static_cast<std::uint64_t>(st.st_size);
    if (!is_mirrored_document(w.settings, rel, name)) {
      ++scan.left_out_here;
      ++scan.left_out_total;
      left_out = true;
      continue;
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
      direct.push_back({std::move(name), std::move(raw_kept), placeholder(size)});
      continue;
    }
    std::string file_path = path + "/" + raw;
    auto hash = hash_file(w.caches, fd, raw, file_path, nanoseconds(st.st_mtim), size);
    if (!hash) {
      logger().debug("mirror: {} cannot be read: {}", name, hash.error().message());
      left_out = true;
      continue;
    }
    MirrorNode file;
    file.kind = NodeKind::File;
    file.hash = *hash;
    file.size = size;
    direct.push_back({std::move(name), std::move(raw_kept), std::move(file)});
  }

  order_entries(direct);
  if (is_results_run(rel) && w.settings.results_keep != 0) trim_results(direct, fd, w.settings.results_keep);

  if (!direct.empty()) {
    direct.insert(direct.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    order_entries(direct);
    scan.node.entries = std::move(direct);
    if (scan.left_out_here > 0 && !rel.empty()) {
      scan.node.insert({std::string(kMarkerName), {}, single_marker()});
    }
    scan.status = Status::HasDocuments;
  } else if (!left_out) {
    order_entries(pending);
    scan.node.entries = std::move(pending);
    scan.status = Status::Empty;
  } else {
    scan.status = Status::LeftOutOnly;
  }
  scan.node.rehash();
  return scan;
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
  auto scan = TRY(walk_dir(w, dir, root, ""));
  if (scan.left_out_here > 0 && !scan.node.find(kMarkerName)) {
    scan.node.insert({std::string(kMarkerName), {}, single_marker()});
    scan.node.rehash();
  }
  return std::move(scan.node);
}

}  // namespace vemor::mirror
