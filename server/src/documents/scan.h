// The scan that makes a mirror's tree: it walks the working directory, leaves
// out excluded names, links and the Server's state directory, decides which
// files are Documents and which of them get a content hash, and marks folders
// that hold files the mirror does not carry with a ".vemor-neprenaseno" entry.
#pragma once

#include <string_view>

#include "server/src/documents/mirror.h"

namespace vemor::mirror {

inline constexpr std::string_view kMarkerName = ".vemor-neprenaseno";

// The marker entry's node: untransferred, standing for one file.
MirrorNode single_marker();

// Whether the file `name` in the folder at the relative path `folder` ("" for
// the root, names joined by '/') is a Document.
bool is_mirrored_document(const MirrorSettings& settings, std::string_view folder, std::string_view name);

// The root folder of the tree under settings.root. Fails ("reading the
// directory {}") only when the root itself cannot be listed; every other
// problem leaves its entry out and is logged.
Result<MirrorNode> build_tree(const MirrorSettings& settings, HashCaches& caches);

}  // namespace vemor::mirror
