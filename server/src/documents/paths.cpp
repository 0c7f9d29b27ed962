#include "server/src/documents/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/fs_beneath.h"
#include "platform/text.h"
#include "server/src/documents/scan.h"

namespace vemor::mirror {

namespace {

// Only '/' separates names here: a backslash is a character a name may hold
// (a repository made elsewhere can carry such names), and taken for a
// separator it would lead a write or a rename to another file than the one
// the phone named.
bool is_separator(char c) { return c == '/'; }

// The last name of a path as its components go: separators after it, and a
// '.' that only stands for the folder it follows, do not count.
std::string_view last_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !is_separator(path[i])) continue;
    auto part = path.substr(start, i - start);
    start = i + 1;
    if (!part.empty() && part != ".") last = part;
  }
  return last;
}

std::string not_plain(std::string_view path) { return fmt::format("cesta {} obsahuje nepovolený prvek", path); }

bool is_excluded(const Mirror& m, std::string_view name) {
  const auto& list = m.settings().excluded_paths;
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string join(std::span<const std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::filesystem::path joined(const Mirror& m, std::span<const std::string_view> parts) {
  return m.settings().root / join(parts);
}

Result<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail_errno();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Whether `path` is `folder` or lies below it, name by name.
bool within(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

std::string state_dir(const Mirror& m) { return m.settings().state_dir.string(); }

std::string state_refusal(const Mirror& m) {
  return fmt::format("do {} zrcadlo nezasahuje", m.settings().state_dir.filename().string());
}

// Opens the canonical folder `canon` from the canonical root one name at a
// time, following no link: a link put anywhere on the way since the path
// was resolved makes this fail instead of leading elsewhere.
Result<fs::Fd> open_folder(const std::string& root, const std::string& canon) {
  auto top = TRY(fs::open_root(root));
  auto parts = split_slashes(std::string_view(canon).substr(root == "/" ? 1 : root.size()));
  auto folder = TRY(fs::open_beneath(top, parts));
  return std::move(folder.dir);
}

struct Confined {
  std::string folder;
  fs::Fd dir;
};

// The folder at `abs`, resolved: it must lie inside the project and outside
// the state directory.
Result<Confined> confine_folder(const Mirror& m, const std::string& abs, std::string_view client_path) {
  auto root = TRY(canonical(m.settings().root.string()));
  auto canon = TRY(canonical(abs));
  if (!within(canon, root)) return failf("{} vede ven z projektu", client_path);
  if (auto state = state_dir(m); !state.empty() && within(canon, state)) return fail(state_refusal(m));
  // The folder's names as it really lies, not as the Client wrote it: a link
  // such as g -> .git leads into an excluded folder like .git itself.
  for (auto part : split_slashes(std::string_view(canon).substr(root == "/" ? 1 : root.size()))) {
    if (is_excluded(m, part)) return failf("do {} zrcadlo nezasahuje", part);
  }
  auto dir = TRY(open_folder(root, canon));
  return Confined{std::move(canon), std::move(dir)};
}

Result<Place> place_in(const Mirror& m, std::filesystem::path path, const std::string& parent, std::string name,
                       std::string_view client_path) {
  auto confined = TRY(confine_folder(m, parent, client_path));
  return Place{std::move(path), std::move(confined.folder), std::move(confined.dir), std::move(name)};
}

// The place of a node a lookup found, built from the names on disk. Its
// folders are walked from the root one name at a time, following no link,
// which confines it as resolving its path would; and a path too long for the
// system to resolve (a tree that deep is scanned and listed) is reached all
// the same.
Result<Place> found_place(const Mirror& m, const Found& found) {
  auto root = TRY(canonical(m.settings().root.string()));
  std::vector<std::string_view> names;
  std::string folder = root == "/" ? std::string() : root;
  std::string path = m.settings().root.string();
  for (std::size_t i = 0; i + 1 < found.chain.size(); ++i) {
    const auto& part = found.chain[i]->disk_name();
    if (is_excluded(m, part)) return failf("do {} zrcadlo nezasahuje", part);
    names.push_back(part);
    folder += "/" + part;
    path += "/" + part;
  }
  if (folder.empty()) folder = "/";
  if (auto state = state_dir(m); !state.empty() && within(folder, state)) return fail(state_refusal(m));
  auto top = TRY(fs::open_root(root));
  auto opened = fs::open_beneath(top, names);
  // A folder gone since the scan is told as resolving its path tells it.
  if (!opened && opened.error().os_error() != 0) return fail_errno(opened.error().os_error());
  if (!opened) return fail(std::move(opened.error()));
  const auto& name = found.chain.back()->disk_name();
  return Place{std::filesystem::path(path) / name, std::move(folder), std::move(opened->dir), name};
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder at `parts` by the names it has on disk: the listing shows a
// name that is not UTF-8 otherwise than it lies there, and the phone names
// the folder as it was shown. A folder the mirror does not hold is taken as
// the phone wrote it.
std::filesystem::path folder_on_disk(const Mirror& m, std::span<const std::string_view> parts) {
  auto found = lookup(m, join(parts));
  if (!found || !found->node->is_dir()) return joined(m, parts);
  std::filesystem::path folder = m.settings().root;
  for (const auto* entry : found->chain) folder /= entry->disk_name();
  return folder;
}

// Steps shared by the write and mkdir checks once the path's own tests
// passed: the target must not exist, its folder must, inside the project.
// The state directory is refused as an excluded name is, before anything
// else is looked at; a link into it is caught once the folder is resolved.
Result<Place> new_place(const Mirror& m, std::span<const std::string_view> parts, std::string_view client_path) {
  auto target = folder_on_disk(m, parts.first(parts.size() - 1)) / std::string(parts.back());
  if (auto state = state_dir(m); !state.empty() && within(target.string(), state)) return fail(state_refusal(m));
  if (path_exists(target)) return failf("{} už existuje", client_path);
  auto parent = target.parent_path();
  if (parent.empty() || parent == target) return fail("cesta bez nadřazeného adresáře");
  if (!is_folder(parent)) return failf("adresář {} neexistuje", parent.string());
  return place_in(m, target, parent.string(), std::string(parts.back()), client_path);
}

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

// Counts what the mirror does not carry below a folder: links, folders it
// has no Directory for (as one each), files it has no File for. An entry of
// the mirror stands for the one name on disk it was read from: two names
// that are not UTF-8 may read alike, and only one of them is carried. The
// folders are walked on a stack of their own, not by recursion, as a tree
// can be deeper than a thread's stack allows; held by a FolderChain, as it
// can be deeper than the process may hold descriptors; and with one path for
// the whole walk, of which each level keeps only its length: a path per level
// would cost a deep tree of long names its depth times its longest path.
Result<std::uint64_t> count_not_carried(const MirrorNode& node, int parent_fd, const std::string& name,
                                        const std::string& abs) {
  struct Level {
    const MirrorNode* node;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t abs_size = 0;  // the length of its path in `path`
  };
  std::vector<Level> stack;
  std::string path = abs;
  fs::FolderChain chain(parent_fd);
  // Enters the folder of the deepest one whose path `path` holds now.
  auto enter = [&stack, &path, &chain](const MirrorNode& carried, const std::string& entry) -> Result<void> {
    auto entered = chain.enter(entry);
    auto listed = entered ? fs::list_names(*chain.deepest()) : fail(std::move(entered.error()));
    if (!listed) return fail(std::move(listed.error()).context(fmt::format("čtení složky {}", path)));
    if (listed->error) return fail(std::move(*listed->error));
    stack.push_back(Level{&carried, std::move(listed->names), 0, path.size()});
    return {};
  };
  TRY(enter(node, name));
  std::uint64_t count = 0;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      chain.leave();
      continue;
    }
    auto here = chain.deepest();
    if (!here) {
      return fail(std::move(here.error()).context(fmt::format("čtení složky {}", path.substr(0, level.abs_size))));
    }
    const std::string raw = std::move(level.names[level.next++]);
    struct stat st {};
    if (::fstatat(*here, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
    const MirrorEntry* carried = level.node->find(text::to_valid_utf8(raw));
    if (carried && carried->disk_name() != raw) carried = nullptr;
    if (S_ISLNK(st.st_mode)) {
      ++count;
    } else if (S_ISDIR(st.st_mode)) {
      if (carried && carried->node.is_dir()) {
        path.resize(level.abs_size);
        path += '/';
        path += raw;
        TRY(enter(carried->node, raw));
      } else {
        ++count;
      }
    } else if (!carried || carried->node.is_dir()) {
      ++count;
    }
  }
  return count;
}

}  // namespace

std::vector<std::string_view> split_slashes(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto part : text::split(path, '/')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

Result<std::vector<std::string_view>> components(std::string_view path) {
  // What would leave the project where a backslash separates names too (a
  // root, a drive, a "..") is refused all the same, though it splits nothing.
  if (!path.empty() && (is_separator(path.front()) || path.front() == '\\')) return fail(not_plain(path));
  for (auto piece : text::split(path, '\\')) {
    if (piece == ".." || piece.starts_with("../") || piece.ends_with("/..")) return fail(not_plain(path));
  }
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return fail(not_plain(path));
  }
  if (path.find('\0') != std::string_view::npos) return fail(not_plain(path));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool first = true;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !is_separator(path[i])) continue;
    auto part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty()) continue;
    if (part == "..") return fail(not_plain(path));
    if (part == ".") {
      if (first) return fail(not_plain(path));
      continue;
    }
    first = false;
    parts.push_back(part);
  }
  return parts;
}

Result<Found> lookup(const Mirror& mirror, std::string_view path) {
  Found found;
  found.node = &mirror.root();
  for (auto part : split_slashes(path)) {
    if (!found.node->is_dir()) return failf("{} vede skrz soubor", path);
    const MirrorEntry* entry = found.node->find(part);
    if (!entry) {
      auto wanted = text::nfc(part);
      for (const auto& e : found.node->entries) {
        if (text::nfc(e.name) == wanted) {
          entry = &e;
          break;
        }
      }
    }
    if (!entry) return failf("uzel {} neexistuje", path);
    found.chain.push_back(entry);
    found.node = &entry->node;
  }
  return found;
}

Result<Place> check_read(const Mirror& mirror, std::string_view path) {
  TRY(components(path));
  auto found = TRY(lookup(mirror, path));
  if (found.node->is_dir()) return failf("{} je adresář", path);
  auto limit = mirror.settings().document_limit_b;
  if (found.node->size > limit) return failf("{} přesahuje mez {} B", path, limit);
  return found_place(mirror, found);
}

Result<Place> check_page_resource(const Mirror& mirror, std::string_view path) {
  static constexpr std::string_view kLoaded[] = {"js", "css", "mjs", "ico", "otf", "ttf", "woff", "woff2", "avif"};
  auto last = last_name(path);
  auto dot = last.rfind('.');
  bool loaded = false;
  if (dot != std::string_view::npos && dot != 0) {
    auto ext = last.substr(dot + 1);
    for (auto e : kLoaded) loaded = loaded || ascii_iequal(ext, e);
  }
  if (!loaded) return failf("{} není soubor, který stránka načítá", path);
  auto parts = components(path);
  if (!parts || parts->empty()) return fail(not_plain(path));
  for (auto p : *parts) {
    if (p.starts_with('.')) return fail(not_plain(path));
  }
  const auto& settings = mirror.settings();
  auto root = canonical(settings.root.string());
  if (!root) return fail(std::move(root.error()).context(fmt::format("kořen {} nejde přečíst", settings.root.string())));
  auto file = canonical(joined(mirror, *parts).string());
  if (!file) return fail(std::move(file.error()).context(fmt::format("{} v projektu není", path)));
  if (!within(*file, *root)) return failf("{} vede ven z projektu", path);
  if (*file == *root) return failf("{} není soubor", path);
  if (auto state = state_dir(mirror); !state.empty() && within(*file, state)) return fail(state_refusal(mirror));
  auto slash = file->rfind('/');
  std::string folder = slash == 0 ? "/" : file->substr(0, slash);
  std::string name = file->substr(slash + 1);
  auto dir = TRY(open_folder(*root, folder));
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return failf("{} není soubor", path);
  if (static_cast<std::uint64_t>(st.st_size) > settings.document_limit_b) {
    return failf("{} přesahuje mez {} B", path, settings.document_limit_b);
  }
  return Place{*file, std::move(folder), std::move(dir), std::move(name)};
}

Result<Place> check_mkdir(const Mirror& mirror, std::string_view path) {
  auto parts = TRY(components(path));
  if (parts.empty()) return fail("prázdná cesta");
  for (auto p : parts) {
    if (is_excluded(mirror, p)) return failf("do {} zrcadlo nezasahuje", p);
  }
  return new_place(mirror, parts, path);
}

Result<Place> check_write(const Mirror& mirror, std::string_view path, bool new_document) {
  auto parts = TRY(components(path));
  if (parts.empty()) return fail("prázdná cesta");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (is_excluded(mirror, parts[i])) return failf("do {} zrcadlo nezasahuje", parts[i]);
  }
  if (new_document) {
    auto folder = join(std::span(parts).first(parts.size() - 1));
    if (!is_mirrored_document(mirror.settings(), folder, parts.back())) {
      return failf("{} není Dokument, který zrcadlo přenáší", parts.back());
    }
  }
  return new_place(mirror, parts, path);
}

Result<FolderToDelete> check_delete(const Mirror& mirror, std::string_view path) {
  auto parts = TRY(components(path));
  if (parts.empty()) return fail("kořen projektu smazat nejde");
  for (auto p : parts) {
    if (is_excluded(mirror, p)) return failf("do {} zrcadlo nezasahuje", p);
  }
  auto found = lookup(mirror, path);
  if (!found || !found->node->is_dir() || found->chain.empty()) return failf("{} není složka", path);
  auto place = TRY(found_place(mirror, *found));
  // Deleting or moving a folder that holds the Server's state would take
  // its keys and Conversations along.
  if (auto state = state_dir(mirror); !state.empty() && within(state, place.folder + "/" + place.name)) {
    return fail(state_refusal(mirror));
  }
  auto count = TRY(count_not_carried(*found->node, place.dir.get(), place.name, place.path.string()));
  return FolderToDelete{std::move(place), count};
}

Result<MovePlaces> check_move(const Mirror& mirror, std::string_view from, std::string_view to) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  from = trim(from);
  to = trim(to);
  if (to == from || (to.starts_with(from) && to.size() > from.size() && to[from.size()] == '/')) {
    return failf("{} nejde přesunout do sebe sama", from);
  }
  auto found = lookup(mirror, from);
  if (!found) return failf("{} mezi Dokumenty není", from);
  if (found->node->is_dir()) {
    auto source = TRY(check_delete(mirror, from));
    auto target = TRY(check_mkdir(mirror, to));
    return MovePlaces{std::move(source.place), std::move(target)};
  }
  auto target = TRY(check_write(mirror, to, true));
  auto source = TRY(check_read(mirror, from));
  return MovePlaces{std::move(source), std::move(target)};
}

}  // namespace vemor::mirror
