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
// What one answer may hold at most, in the budget's measure: a Node must fit
// into one frame (1 MiB), and an item encodes in at most 9 % more than its
// measure.
inline constexpr std::size_t kListingCap = 880'000;

// The items below the folder at `path` ("" the root). A folder once started
// is listed whole; the budget is looked at between folders, and folders left
// over are marked not_expanded, and so is a subfolder that would not fit into
// one answer. Fails with the lookup's errors, "{} není adresář", or when the
// folder's own entries would not fit into one answer.
Result<std::vector<messages::Item>> list_node(const Mirror& mirror, std::string_view path, std::size_t budget);

}  // namespace vemor::mirror
