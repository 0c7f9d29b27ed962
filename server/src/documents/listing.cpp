#include "server/src/documents/listing.h"

#include <deque>
#include <string>

#include "server/src/documents/paths.h"

namespace vemor::mirror {

namespace {

// What a listing of the folder's entries costs (the measure of the budget).
std::size_t folder_cost(const MirrorNode& node, const std::string& prefix) {
  std::size_t cost = 0;
  for (const auto& e : node.entries) cost += (prefix.empty() ? 0 : prefix.size() + 1) + e.name.size() + 46;
  return cost;
}

}  // namespace

Result<std::vector<messages::Item>> list_node(const Mirror& mirror, std::string_view path, std::size_t budget) {
  auto found = TRY(lookup(mirror, path));
  if (!found.node->is_dir()) return failf("{} není adresář", path);
  if (folder_cost(*found.node, {}) > kListingCap) {
    return failf("složka {} má víc položek, než se vejde do jednoho výpisu ({})", path, found.node->entries.size());
  }

  struct Pending {
    const MirrorNode* node;
    std::string prefix;
    std::size_t item = 0;  // its own item; unused for the requested folder
  };
  std::vector<messages::Item> items;
  std::deque<Pending> queue;
  queue.push_back({found.node, {}, 0});
  std::size_t cost = 0;
  bool exhausted = false;
  bool first = true;
  while (!queue.empty()) {
    auto folder = std::move(queue.front());
    queue.pop_front();
    // A subfolder that would not fit into the answer waits for its own
    // request, like the ones after the budget ran out.
    if (!exhausted && !first && cost + folder_cost(*folder.node, folder.prefix) > kListingCap) exhausted = true;
    if (exhausted) {
      items[folder.item].not_expanded = true;
      continue;
    }
    first = false;
    for (const auto& e : folder.node->entries) {
      messages::Item item;
      item.name = folder.prefix.empty() ? e.name : folder.prefix + "/" + e.name;
      item.kind = e.node.is_dir() ? messages::ItemKind::Directory : messages::ItemKind::File;
      item.hash = e.node.hash;
      item.size = e.node.is_dir() ? e.node.entries.size() : e.node.size;
      item.not_transferred = !e.node.is_dir() && e.node.not_transferred;
      cost += item.name.size() + 46;
      items.push_back(std::move(item));
      if (e.node.is_dir()) queue.push_back({&e.node, items.back().name, items.size() - 1});
    }
    if (cost >= budget) exhausted = true;
  }
  return items;
}

}  // namespace vemor::mirror
