// The Control stream's messages, in both directions: the session's greeting
// and state, and the requests and answers of every feature that is not a
// Conversation, a document transfer or a Preview tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kernel/src/messages/common.h"
#include "kernel/src/messages/control_git.h"
#include "kernel/src/messages/control_tasks.h"
#include "kernel/src/messages/conversation.h"
#include "kernel/src/messages/sealed.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace vemor::messages {

enum class AgentState : std::uint8_t { Idle, Working, WaitingForApproval, Unavailable };
template <>
struct EnumNames<AgentState> {
  static constexpr std::string_view names[] = {"Idle", "Working", "WaitingForApproval", "Unavailable"};
};

enum class LinkKind : std::uint8_t { Direct, Relay };
template <>
struct EnumNames<LinkKind> {
  static constexpr std::string_view names[] = {"Direct", "Relay"};
};

enum class SkillStatus : std::uint8_t { Missing, Current, Outdated, Changed };
template <>
struct EnumNames<SkillStatus> {
  static constexpr std::string_view names[] = {"Missing", "Current", "Outdated", "Changed"};
};

// A named local web port offered for Preview.
struct PreviewTarget {
  std::string name;
  std::uint16_t port = 0;
  std::vector<std::uint16_t> extra_ports;

  // `port` first, then each extra port not yet listed.
  std::vector<std::uint16_t> ports() const;
  bool operator==(const PreviewTarget&) const = default;
};

// Ports from `from` to `to`, both included.
struct PortRange {
  std::uint16_t from = 0;
  std::uint16_t to = 0;
  bool operator==(const PortRange&) const = default;
};

// The project on the Server's computer, for a Client on the same machine.
struct LocalProject {
  std::string dir;
  std::string proof_path;
  Bytes proof;  // the content of the proof file
  std::vector<std::string> excluded;
  std::vector<std::string> extensions;
  bool operator==(const LocalProject&) const = default;
};

struct UsageSum {
  std::uint64_t cost_micro_usd = 0;
  std::uint64_t tokens = 0;
  std::uint32_t turns = 0;
  bool operator==(const UsageSum&) const = default;
};
// One local day, or one local hour.
struct UsageDay {
  std::uint64_t day_unix = 0;
  UsageSum sum;
  bool operator==(const UsageDay&) const = default;
};
struct UsageConversation {
  ConversationId conversation{};
  std::string name;
  UsageSum sum;
  bool operator==(const UsageConversation&) const = default;
};
struct UsageModel {
  std::string model;
  UsageSum sum;
  bool operator==(const UsageModel&) const = default;
};
// A vendor's rate-limit window.
struct LimitWindow {
  std::uint32_t permille = 0;  // used share in thousandths
  std::uint64_t resets_unix = 0;
  bool operator==(const LimitWindow&) const = default;
};
struct UsageSummary {
  std::vector<UsageDay> days;
  std::vector<UsageDay> hours;
  std::vector<UsageConversation> conversations;
  std::vector<UsageModel> models;
  UsageSum total;
  std::optional<LimitWindow> five_hour;
  std::optional<LimitWindow> seven_day;
  bool subscription = false;
  bool operator==(const UsageSummary&) const = default;
};

struct AgentModel {
  std::string id;
  std::string name;
  bool operator==(const AgentModel&) const = default;
};

struct SkillState {
  std::string name;
  std::string version;
  SkillStatus state = SkillStatus::Missing;
  bool operator==(const SkillState&) const = default;
};

// ---- connection, state and push ----

struct Hello {
  std::uint32_t version_major = 0;
  std::uint32_t version_minor = 0;
  std::string app_version;
  std::optional<Bytes> pairing_token;
  std::optional<ConversationId> conversation;
  std::uint64_t cursor = 0;
  std::string language;
  bool operator==(const Hello&) const = default;
};
struct Welcome {
  std::uint32_t version_major = 0;
  std::uint32_t version_minor = 0;
  std::uint64_t session_id = 0;
  LinkKind link_kind = LinkKind::Direct;
  AgentState agent_state = AgentState::Idle;
  std::vector<ConversationSummary> conversation;
  std::vector<PreviewTarget> preview_targets;
  std::vector<PortRange> allowed_ports;
  std::string nova_verze;  // a newer Server's version, or empty
  std::optional<LocalProject> local;
  bool operator==(const Welcome&) const = default;
};
struct Reject {
  std::uint32_t code = 0;
  std::string description;
  bool operator==(const Reject&) const = default;
};
struct ServerState {
  AgentState agent_state = AgentState::Idle;
  std::uint32_t pending_approvals = 0;
  std::uint64_t mirror_updated_unix = 0;
  std::uint64_t free_space_b = 0;
  std::string activity;
  std::string pending_conversation;  // 32 lowercase hex characters, or empty
  std::string nova_verze;
  std::string working_conversation;
  bool operator==(const ServerState&) const = default;
};
struct ConnectionInfo {
  LinkKind link_kind = LinkKind::Direct;
  bool operator==(const ConnectionInfo&) const = default;
};
// The Control message named Error (not vemor::Error).
struct Error {
  std::uint32_t code = 0;
  std::string description;
  bool operator==(const Error&) const = default;
};
struct Shutdown {
  std::string reason;
  bool operator==(const Shutdown&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct PushToken {
  std::string token;
  std::uint32_t platform = 1;
  bool operator==(const PushToken&) const = default;
};
struct ClientState {
  bool foreground = true;
  bool operator==(const ClientState&) const = default;
};
struct PushState {
  bool supported = false;
  std::string reason;
  bool operator==(const PushState&) const = default;
};

// ---- skills ----

struct SkillsRequest {
  bool install = false;
  bool overwrite_changed = false;
  bool operator==(const SkillsRequest&) const = default;
};
struct SkillsState {
  std::vector<SkillState> items;
  bool operator==(const SkillsState&) const = default;
};

// ---- Agent sign-in, terminal and shell commands ----

struct AgentLoginStart {
  bool operator==(const AgentLoginStart&) const = default;
};
// An API key, or the code the vendor's sign-in page showed.
struct AgentLoginCode {
  std::string code;
  bool operator==(const AgentLoginCode&) const = default;
};
struct AgentLogin {
  std::uint64_t phase = 0;
  std::string url;
  std::string message;
  bool operator==(const AgentLogin&) const = default;
};
struct TerminalOpen {
  std::uint32_t id = 0;
  std::uint32_t cols = 80;
  std::uint32_t rows = 24;
  bool operator==(const TerminalOpen&) const = default;
};
struct TerminalInput {
  std::uint32_t id = 0;
  Bytes data;
  bool operator==(const TerminalInput&) const = default;
};
struct TerminalResize {
  std::uint32_t id = 0;
  std::uint32_t cols = 80;
  std::uint32_t rows = 24;
  bool operator==(const TerminalResize&) const = default;
};
struct TerminalClose {
  std::uint32_t id = 0;
  bool operator==(const TerminalClose&) const = default;
};
struct TerminalOutput {
  std::uint32_t id = 0;
  Bytes data;
  bool operator==(const TerminalOutput&) const = default;
};
struct TerminalExit {
  std::uint32_t id = 0;
  std::int64_t code = -1;
  std::string message;
  bool operator==(const TerminalExit&) const = default;
};
struct CommandRun {
  std::uint32_t id = 0;
  std::string command;
  bool operator==(const CommandRun&) const = default;
};
struct CommandOutput {
  std::uint32_t id = 0;
  std::string text;
  bool operator==(const CommandOutput&) const = default;
};
struct CommandDone {
  std::uint32_t id = 0;
  std::int64_t code = -1;
  std::string cwd;
  std::string message;
  bool operator==(const CommandDone&) const = default;
};
struct CommandCancel {
  std::uint32_t id = 0;
  bool operator==(const CommandCancel&) const = default;
};
struct CommandComplete {
  std::uint32_t id = 0;
  std::string word;
  bool first = false;
  bool operator==(const CommandComplete&) const = default;
};
struct CommandCompletions {
  std::uint32_t id = 0;
  std::vector<std::string> items;
  bool operator==(const CommandCompletions&) const = default;
};

// ---- Conversations, usage, approvals, live activity and Agent choice ----

struct ConversationDelete {
  ConversationId conversation{};
  bool operator==(const ConversationDelete&) const = default;
};
struct ConversationDeleted {
  ConversationId conversation{};
  bool operator==(const ConversationDeleted&) const = default;
};
struct UsageRequest {
  std::int32_t utc_offset_min = 0;
  bool operator==(const UsageRequest&) const = default;
};
struct UsageState {
  UsageSummary summary;
  bool operator==(const UsageState&) const = default;
};
struct ApprovalDecide {
  ConversationId conversation{};
  std::uint32_t approval_id = 0;
  bool allow = false;
  bool operator==(const ApprovalDecide&) const = default;
};
struct LiveActivity {
  ConversationId conversation{};
  std::string token;
  std::uint32_t platform = 1;
  bool operator==(const LiveActivity&) const = default;
};
struct AgentInfo {
  std::string agent;
  std::string version;
  std::vector<AgentModel> models;
  std::vector<std::string> efforts;
  bool available = false;
  std::string reason;
  bool operator==(const AgentInfo&) const = default;
};
struct AgentChoose {
  std::string agent;
  bool operator==(const AgentChoose&) const = default;
};

// ---- schedules: JSON texts carried unchanged ----

struct Schedules {
  std::string request;
  bool operator==(const Schedules&) const = default;
};
struct SchedulesState {
  std::string json;
  bool operator==(const SchedulesState&) const = default;
};

using ControlVariant = std::variant<
    Hello, Welcome, Reject, ServerState, ConnectionInfo, Error, Shutdown, Ping, Pong, GitLogRequest, GitLog,
    GitBranchesRequest, GitBranches, GitCommitRequest, GitCommit, GitDiffRequest, GitDiff, GitOperationRequest,
    GitOperationResult, SkillsRequest, TasksRequest, TasksPage, TaskLabel, TasksCreate, TaskUpdate, TaskDelete,
    TaskReorder, TaskCommentAdd, TaskCommentsRequest, TaskEdit, AgentLoginStart, AgentLoginCode, AgentLogin,
    AgentInfo, AgentChoose, TerminalOpen, TerminalInput, TerminalResize, TerminalClose, TerminalOutput, TerminalExit,
    CommandRun, CommandOutput, CommandDone, CommandCancel, CommandComplete, CommandCompletions, ConversationDelete,
    ConversationDeleted, UsageRequest, UsageState, ApprovalDecide, LiveActivity, Schedules, SchedulesState,
    TaskUploadChunk, TaskComments, TasksChanged, TaskHistoryRequest, TaskHistory, TasksDispatch, SkillsState,
    PushToken, ClientState, PushState>;
using ControlMessage = Sealed<ControlVariant>;
extern template struct Sealed<ControlVariant>;

// A whole frame, its type the message's code.
Bytes encode_control(const ControlMessage& message);
// Reads the body first (its failures come before an unknown type).
Result<ControlMessage> decode_control(std::uint64_t type, ByteView body);
// The message's type code.
std::uint64_t control_code(const ControlMessage& message);

// Diagnostic forms for log lines, secrets masked.
std::string describe(const ControlMessage& message);
std::string describe(const GitOperation& operation);

}  // namespace vemor::messages
