#include "server/src/documents/listing.h"

#include <deque>
#include <string>

#include "server/src/documents/paths.h"

namespace vemor::mirror {

Result<std::vector<messages::Item>> list_node(const Mirror& mirror, std::string_view path, std::size_t budget) {
  auto found = TRY(lookup(mirror, path));
  if (!found.node->is_dir()) return failf("{} není adresář", path);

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
    if (exhausted) {
      if (!first) items[folder.item].not_expanded = true;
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
