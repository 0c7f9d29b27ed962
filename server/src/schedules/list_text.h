// The text of a SchedulesState message written into the buffer of the frame
// that carries it (see write_list_text in records.h for the text itself).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/bytes.h"
#include "platform/error.h"
#include "server/src/schedules/records.h"

namespace vemor::schedules {

// write_list_text's text appended to `out`; on failure `out` is left as it
// was.
Result<void> append_list_text(Bytes& out, std::span<const Schedule> items, std::uint64_t now_unix,
                              const std::optional<std::string>& error, std::size_t runs, std::size_t outputs);

}  // namespace vemor::schedules
