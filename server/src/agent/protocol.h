// The agent host protocol: JSON lines over the host's standard streams. The
// Server writes ToAgent messages to the host's input, one compact object per
// line, "type" first and the fields in a fixed order; the host writes
// FromAgent messages to its output, read by strict rules: an object with
// "type" anywhere among its members, or an array whose first element is the
// type and whose further elements are the fields in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace vemor::agent {

// --- Server to host --------------------------------------------------------

namespace to_agent {
struct Prompt {
  std::string conversation;  // 32 lowercase hex digits
  std::uint32_t request_id = 0;
  std::string text;
  std::vector<std::string> attachments;
  bool plan = false;
  std::string model;         // left out when empty
  std::string effort;        // left out when empty
  std::uint32_t context = 0;  // left out when 0
  bool operator==(const Prompt&) const = default;
};
struct Approval {
  std::uint32_t approval_id = 0;
  bool allow = false;
  bool remember = false;
  bool operator==(const Approval&) const = default;
};
struct Interrupt {
  std::string conversation;
  bool operator==(const Interrupt&) const = default;
};
// The last line a host gets.
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
struct Credentials {
  std::string oauth_token;
  std::string api_key;
  std::string claude;
  bool operator==(const Credentials&) const = default;
};
}  // namespace to_agent

using ToAgent = std::variant<to_agent::Prompt, to_agent::Approval, to_agent::Interrupt, to_agent::Shutdown,
                             to_agent::Credentials>;

// Appends the message as one compact JSON object, without a line feed, to
// `out` (which is left as it was on failure). Fails only for a text that is
// not UTF-8.
Result<void> serialize_to_agent(const ToAgent& message, std::string& out);

// --- Host to Server --------------------------------------------------------

struct AgentModelInfo {
  std::string id;
  std::string name;
  bool operator==(const AgentModelInfo&) const = default;
};

struct AgentUsage {
  std::uint64_t cost_micro_usd = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::string model;
  bool subscription = false;
  bool operator==(const AgentUsage&) const = default;
};

struct AgentLimit {
  double utilization = 0;  // 0 to 1: the used share of the window
  std::uint64_t resets_at = 0;
  bool operator==(const AgentLimit&) const = default;
};

namespace from_agent {
struct Ready {
  std::string version;
  std::vector<AgentModelInfo> models;
  std::vector<std::string> efforts;
  bool operator==(const Ready&) const = default;
};
struct Unavailable {
  std::string reason;
  bool operator==(const Unavailable&) const = default;
};
// Conversation fields hold the text as the host sent it; the handler reads
// the id out of it.
struct Text {
  std::string conversation;
  std::string text;
  bool operator==(const Text&) const = default;
};
struct ToolStart {
  std::string conversation;
  std::string name;
  std::string detail;
  bool operator==(const ToolStart&) const = default;
};
struct ToolEnd {
  std::string conversation;
  std::int32_t exit_code = 0;
  std::string output;
  bool operator==(const ToolEnd&) const = default;
};
struct ApprovalRequest {
  std::string conversation;
  std::uint32_t approval_id = 0;
  std::string description;
  std::uint64_t expires_in_s = 0;
  // Not on the wire: the number of the host's start that sent it, set by
  // that start's reader (0: the start running now).
  std::uint64_t start = 0;
  bool operator==(const ApprovalRequest&) const = default;
};
struct Plan {
  std::string conversation;
  std::vector<std::string> items;
  bool operator==(const Plan&) const = default;
};
struct TurnEnd {
  std::string conversation;
  std::string summary;
  std::optional<AgentUsage> usage;
  bool operator==(const TurnEnd&) const = default;
};
struct Limits {
  std::optional<AgentLimit> five_hour;
  std::optional<AgentLimit> seven_day;
  bool operator==(const Limits&) const = default;
};
struct Interrupted {
  std::string conversation;
  bool operator==(const Interrupted&) const = default;
};
struct Error {
  std::string conversation;
  std::uint32_t code = 0;
  std::string description;
  bool operator==(const Error&) const = default;
};
struct Port {
  std::string conversation;
  std::uint16_t port = 0;
  bool opened = false;
  bool operator==(const Port&) const = default;
};
}  // namespace from_agent

using FromAgent =
    std::variant<from_agent::Ready, from_agent::Unavailable, from_agent::Text, from_agent::ToolStart,
                 from_agent::ToolEnd, from_agent::ApprovalRequest, from_agent::Plan, from_agent::TurnEnd,
                 from_agent::Limits, from_agent::Interrupted, from_agent::Error, from_agent::Port>;

// Reads one line (without its line end). The error is the one text the
// reading rules give, with the place in the line where reading stopped.
Result<FromAgent> deserialize_from_agent(std::string_view line);

}  // namespace vemor::agent
