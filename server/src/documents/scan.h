// The scan that makes a mirror's tree: it walks the working directory, leaves
// out excluded names, links, the Server's state directory and its writes in
// progress, decides which
// files are Documents and which of them get a content hash, and marks folders
// that hold files the mirror does not carry with a ".vemor-neprenaseno" entry.
#pragma once

#include <string_view>

#include "server/src/documents/mirror.h"

namespace vemor::mirror {

inline constexpr std::string_view kMarkerName = ".vemor-neprenaseno";
// A write in progress goes to the target's name with this suffix and is
// renamed over the target once complete. The scan never shows such a file,
// nor counts it as left out: a half-written file is no state of the project.
inline constexpr std::string_view kWriteSuffix = ".vemor-write";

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
