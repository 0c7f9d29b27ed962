#include "kernel/src/messages/control.h"

#include <algorithm>

#include "kernel/src/messages/control_git_schema.h"
#include "kernel/src/messages/control_tasks_schema.h"
#include "kernel/src/messages/conversation_schema.h"
#include "kernel/src/messages/wire.h"

namespace vemor::messages {

std::vector<std::uint16_t> PreviewTarget::ports() const {
  std::vector<std::uint16_t> out{port};
  for (auto p : extra_ports)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

namespace {

Result<std::uint16_t> port_of(const cbor::Value& v) {
  if (v.is_negative()) return fail("number too small to fit in target type");
  if (v.payload() > 0xffff) return fail("number too large to fit in target type");
  return static_cast<std::uint16_t>(v.payload());
}

// One target of a strict list, with the checks in their order.
Result<void> read_preview_target(cbor::Value& value, void* out) {
  auto& target = *static_cast<PreviewTarget*>(out);
  if (!value.is_array()) return fail("Cíl Náhledu není pole");
  auto& m = value.array();
  if (m.size() < 3) return fail("Cíl Náhledu má málo prvků");
  if (!m[0].is_text()) return fail("název Cíle není text");
  if (!m[1].is_integer()) return fail("port Cíle není číslo");
  if (!m[2].is_array()) return fail("další porty nejsou pole");
  target.port = TRY(port_of(m[1]));
  target.extra_ports.clear();
  for (const auto& extra : m[2].array()) {
    if (!extra.is_integer()) return fail("port není číslo");
    target.extra_ports.push_back(TRY(port_of(extra)));
  }
  target.name = std::move(m[0].text());
  return {};
}

bool all_text(const cbor::Value& v) {
  return std::all_of(v.array().begin(), v.array().end(), [](const cbor::Value& item) { return item.is_text(); });
}

std::vector<std::string> texts(cbor::Value& v) {
  std::vector<std::string> out;
  out.reserve(v.array().size());
  for (auto& item : v.array()) out.push_back(std::move(item.text()));
  return out;
}

// Only a whole, well-formed project is taken; anything else reads as none.
Result<void> read_local_project(cbor::Value& value, void* out) {
  auto& local = *static_cast<LocalProject*>(out);
  if (!value.is_array() || value.array().size() < 5) return fail("projekt není pole");
  auto& m = value.array();
  if (!m[0].is_text() || !m[1].is_text() || !m[2].is_bytes() || !m[3].is_array() || !m[4].is_array() ||
      !all_text(m[3]) || !all_text(m[4]))
    return fail("projekt nemá očekávané prvky");
  local.dir = std::move(m[0].text());
  local.proof_path = std::move(m[1].text());
  local.proof = std::move(m[2].bytes());
  local.excluded = texts(m[3]);
  local.extensions = texts(m[4]);
  return {};
}

constexpr const char* kIdLength = "identifikátor Konverzace nemá 16 bajtů";
constexpr const char* kUnknownAgentState = "neznámý stav Agenta {}";
constexpr const char* kUnknownLinkKind = "neznámý typ spojení {}";

}  // namespace

// ---- records ----

RECORD_READ_BY(PreviewTarget, &read_preview_target,
               FIELD(name, 0),
               FIELD(port, 1),
               FIELD(extra_ports, 2));
// Ranges whose ends are not both ports are skipped.
RECORD(PortRange,
       FIELD(from, 0, .required = true, .exact = true),
       FIELD(to, 1, .required = true, .exact = true));
RECORD_READ_BY(LocalProject, &read_local_project,
               FIELD(dir, 0),
               FIELD(proof_path, 1),
               FIELD(proof, 2, .secret = true),
               FIELD(excluded, 3),
               FIELD(extensions, 4));
// Missing, negative or non-integer members read as 0.
RECORD(UsageSum,
       FIELD(cost_micro_usd, 0),
       FIELD(tokens, 1),
       FIELD(turns, 2));
// The sum's three members follow in the row's own array.
RECORD(UsageDay,
       FIELD(day_unix, 0),
       FIELD(sum, 1, .flatten = true));
RECORD(UsageConversation,
       FIELD(conversation, 0, .required = true),
       FIELD(name, 1),
       FIELD(sum, 2, .flatten = true));
RECORD(UsageModel,
       FIELD(model, 0),
       FIELD(sum, 1, .flatten = true));
RECORD(LimitWindow,
       FIELD(permille, 0),
       FIELD(resets_unix, 1));
// Written straight into UsageState's body.
RECORD(UsageSummary,
       FIELD(days, 1),
       FIELD(hours, 8),
       FIELD(conversations, 2),
       FIELD(models, 3),
       FIELD(total, 4),
       FIELD(five_hour, 5),
       FIELD(seven_day, 6),
       FIELD(subscription, 7));
RECORD(AgentModel,
       FIELD(id, 0, .required = true),
       FIELD(name, 1, .required = true));
RECORD(SkillState,
       FIELD(name, 0, .required = true),
       FIELD(version, 1),
       FIELD(state, 2));  // an unknown status reads as Missing

// ---- connection, state and push ----

MESSAGE(Hello, 1,
        FIELD(version_major, 1, .required = true),
        FIELD(version_minor, 2, .required = true),
        FIELD(app_version, 6),
        FIELD(pairing_token, 3, .secret = true),
        FIELD(conversation, 4),
        FIELD(cursor, 5),
        FIELD(language, 7));
MESSAGE(Welcome, 2,
        FIELD(version_major, 1, .required = true),
        FIELD(version_minor, 2, .required = true),
        FIELD(session_id, 5),
        FIELD(link_kind, 6, .unknown_error = kUnknownLinkKind),
        FIELD(agent_state, 3, .required = true, .unknown_error = kUnknownAgentState),
        FIELD(conversation, 4, .strict = true),
        FIELD(preview_targets, 7, .strict = true, .omit_empty = true),
        FIELD(allowed_ports, 9, .omit_empty = true),
        FIELD(nova_verze, 8, .omit_empty = true),
        FIELD(local, 10));
MESSAGE(Reject, 3,
        FIELD(code, 1, .required = true),
        FIELD(description, 2));
// Keys 3 and 4 are the reverse of the declaration order.
MESSAGE(ServerState, 4,
        FIELD(agent_state, 1, .required = true, .unknown_error = kUnknownAgentState),
        FIELD(pending_approvals, 2),
        FIELD(mirror_updated_unix, 4),
        FIELD(free_space_b, 3),
        FIELD(activity, 5),
        FIELD(pending_conversation, 6),
        FIELD(nova_verze, 7),
        FIELD(working_conversation, 8));
MESSAGE(ConnectionInfo, 5, FIELD(link_kind, 1, .required = true, .unknown_error = kUnknownLinkKind));
MESSAGE(Error, 6,
        FIELD(code, 1, .required = true),
        FIELD(description, 2));
MESSAGE(Shutdown, 7, FIELD(reason, 1));
UNIT(Ping, 8);
UNIT(Pong, 9);
MESSAGE(PushToken, 20,
        FIELD(token, 1, .secret = true),
        FIELD(platform, 2, .def = 1));
// Missing or malformed reads as foreground.
MESSAGE(ClientState, 21, FIELD(foreground, 1, .as_int = true, .def = 1));
MESSAGE(PushState, 22,
        FIELD(supported, 1, .as_int = true),
        FIELD(reason, 2));

// ---- skills ----

MESSAGE(SkillsRequest, 18,
        FIELD(install, 1, .as_int = true),
        FIELD(overwrite_changed, 2, .as_int = true));
MESSAGE(SkillsState, 19, FIELD(items, 1));

// ---- Agent sign-in, terminal and shell commands: nothing required ----

UNIT(AgentLoginStart, 41);
MESSAGE(AgentLoginCode, 42, FIELD(code, 1, .secret = true));
MESSAGE(AgentLogin, 43,
        FIELD(phase, 1),
        FIELD(url, 2),
        FIELD(message, 3, .secret = true));
MESSAGE(TerminalOpen, 44,
        FIELD(id, 1),
        FIELD(cols, 2, .def = 80),
        FIELD(rows, 3, .def = 24));
MESSAGE(TerminalInput, 45,
        FIELD(id, 1),
        FIELD(data, 2, .secret = true));
MESSAGE(TerminalResize, 46,
        FIELD(id, 1),
        FIELD(cols, 2, .def = 80),
        FIELD(rows, 3, .def = 24));
MESSAGE(TerminalClose, 47, FIELD(id, 1));
MESSAGE(TerminalOutput, 48,
        FIELD(id, 1),
        FIELD(data, 2));
MESSAGE(TerminalExit, 49,
        FIELD(id, 1),
        FIELD(code, 2, .def = -1),
        FIELD(message, 3));
MESSAGE(CommandRun, 50,
        FIELD(id, 1),
        FIELD(command, 2));
MESSAGE(CommandOutput, 51,
        FIELD(id, 1),
        FIELD(text, 2));
MESSAGE(CommandDone, 52,
        FIELD(id, 1),
        FIELD(code, 2, .def = -1),
        FIELD(cwd, 3),
        FIELD(message, 4));
MESSAGE(CommandCancel, 53, FIELD(id, 1));
MESSAGE(CommandComplete, 54,
        FIELD(id, 1),
        FIELD(word, 2),
        FIELD(first, 3, .as_int = true));
MESSAGE(CommandCompletions, 55,
        FIELD(id, 1),
        FIELD(items, 2));

// ---- Conversations, usage, approvals, live activity and Agent choice ----

MESSAGE(ConversationDelete, 56, FIELD(conversation, 1, .required = true, .length_error = kIdLength));
MESSAGE(ConversationDeleted, 57, FIELD(conversation, 1, .required = true, .length_error = kIdLength));
MESSAGE(UsageRequest, 58, FIELD(utc_offset_min, 1, .min = -1440, .max = 1440));
MESSAGE(UsageState, 59, FIELD(summary, 0, .flatten = true));
MESSAGE(ApprovalDecide, 60,
        FIELD(conversation, 1, .required = true, .length_error = kIdLength),
        FIELD(approval_id, 2, .required = true),
        FIELD(allow, 3));
MESSAGE(LiveActivity, 61,
        FIELD(conversation, 1, .required = true, .length_error = kIdLength),
        FIELD(token, 2, .secret = true),
        FIELD(platform, 3, .def = 1));
MESSAGE(AgentInfo, 64,
        FIELD(agent, 1),
        FIELD(version, 2),
        FIELD(models, 3),
        FIELD(efforts, 4),
        FIELD(available, 5),
        FIELD(reason, 6));
MESSAGE(AgentChoose, 65, FIELD(agent, 1));

// ---- schedules ----

MESSAGE(Schedules, 62, FIELD(request, 1));
MESSAGE(SchedulesState, 63, FIELD(json, 1));

FAMILY(ControlVariant, "neznámý typ řídicí zprávy {}");
template struct Sealed<ControlVariant>;

Bytes encode_control(const ControlMessage& message) { return wire::encode_message(message.variant()); }

Result<ControlMessage> decode_control(std::uint64_t type, ByteView body) {
  return seal<ControlMessage>(wire::decode_message<ControlVariant>(type, body));
}

std::uint64_t control_code(const ControlMessage& message) {
  return wire::FamilyOf<ControlVariant>::alternatives[message.index()]->code;
}

std::string describe(const ControlMessage& message) { return wire::describe(message.variant()); }
std::string describe(const GitOperation& operation) { return wire::describe(operation); }

}  // namespace vemor::messages
