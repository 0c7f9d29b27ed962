// What the documents mirror shows: the directory it covers, the entry names
// it skips, the extensions that count as Documents and its byte limits. One
// record is built at start from these defaults and the configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vemor::mirror {

struct MirrorSettings {
  std::filesystem::path root;
  std::vector<std::string> excluded_paths;
  std::vector<std::string> document_extensions;
  std::uint64_t prefetch_limit_b = 0;
  std::uint64_t document_limit_b = 0;
  std::map<std::string, std::uint64_t> extra_markers;
  // Files kept per folder directly under tests/results.
  std::uint64_t results_keep = 20;
  bool all_files = false;
  // The Server's own state directory (keys, tokens, Conversation logs) when
  // it lies in the project: left out like an excluded name, wherever it is.
  std::filesystem::path state_dir;

  static MirrorSettings with_defaults(std::filesystem::path root);
};

}  // namespace vemor::mirror
