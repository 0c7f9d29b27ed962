// The checks on every path a Client sends on a Documents stream, made before
// anything is read, written, moved or deleted: no absolute paths, drive or
// share prefixes, no '..', nothing inside an excluded folder or the Server's
// state directory, nothing outside the project. Each check that clears a
// path returns the place to act on: the folder that holds it, opened one
// name at a time from the project's root without following a link (so a
// link swapped in after the check cannot lead out), and the name in it.
// The checks only read; the caller holds the mirror's read lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "server/src/documents/mirror.h"

namespace vemor::mirror {

// A path as lookups read it: split at '/' only, empty parts skipped.
std::vector<std::string_view> split_slashes(std::string_view path);

// A Client path as the checks read it: '/' and '\' separate, empty parts and
// '.' between names drop out. Fails with "cesta {} obsahuje nepovolený
// prvek" for a leading separator, a drive prefix, a '.' at the start, '..'
// anywhere or a NUL byte.
Result<std::vector<std::string_view>> components(std::string_view path);

// What a lookup reached: the node, and the entries that lead to it.
struct Found {
  const MirrorNode* node = nullptr;
  std::vector<const MirrorEntry*> chain;
};

// The node at a Client path ("uzel {} neexistuje", "{} vede skrz soubor");
// a part matches an entry by exact name, else by equal NFC forms.
Result<Found> lookup(const Mirror& mirror, std::string_view path);

// A place in the project that a check cleared.
struct Place {
  std::filesystem::path path;  // the working directory joined with the path (texts, logs)
  std::string folder;          // canonical path of the folder that holds it
  fs::Fd dir;                  // that folder (O_PATH), reached without following a link
  std::string name;            // the entry's name in the folder, as on disk
};

// A Document the mirror carries, to read, edit or delete.
Result<Place> check_read(const Mirror& mirror, std::string_view path);
// A file a mirrored page loads (scripts, styles, fonts, icons), which need
// not be in the mirror; the place is the canonical file.
Result<Place> check_page_resource(const Mirror& mirror, std::string_view path);
// A file to create; with new_document it must be a Document.
Result<Place> check_write(const Mirror& mirror, std::string_view path, bool new_document);
// A folder to create.
Result<Place> check_mkdir(const Mirror& mirror, std::string_view path);

struct FolderToDelete {
  Place place;
  // Entries below it the mirror does not carry.
  std::uint64_t not_carried = 0;
};
Result<FolderToDelete> check_delete(const Mirror& mirror, std::string_view path);

struct MovePlaces {
  Place from;
  Place to;
};
Result<MovePlaces> check_move(const Mirror& mirror, std::string_view from, std::string_view to);

// Equal but for the case of ASCII letters (file extensions).
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace vemor::mirror
