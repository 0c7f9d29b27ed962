// A folder of the mirror as a Node listing: its entries and, as far as a byte
// budget allows, those of its subfolders, breadth first, so that opening a
// subfolder seldom needs another request.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "kernel/src/messages/documents.h"
#include "server/src/documents/mirror.h"

namespace vemor::mirror {

// The budget of a Documents stream's listing.
inline constexpr std::size_t kListingBudget = 262'144;

// The items below the folder at `path` ("" the root). A folder once started
// is listed whole; the budget is looked at between folders, and folders left
// over are marked not_expanded. Fails with the lookup's errors or "{} není
// adresář".
Result<std::vector<messages::Item>> list_node(const Mirror& mirror, std::string_view path, std::size_t budget);

}  // namespace vemor::mirror
