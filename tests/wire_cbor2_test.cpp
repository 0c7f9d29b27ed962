// The wire codec against a second implementation: python3-cbor2 decodes the
// bodies, frames and pairing code we write and compares them field by field;
// bodies cbor2 writes are read back by our codec.
#include <gtest/gtest.h>

#include <fstream>

#include "kernel/src/frame.h"
#include "kernel/src/messages/control.h"
#include "kernel/src/messages/conversation.h"
#include "kernel/src/messages/documents.h"
#include "kernel/src/messages/pairing.h"
#include "kernel/src/messages/preview.h"
#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::messages::wire_cbor2_test {
namespace {

using testing::TempDir;

const char* kPython = "/usr/bin/python3";

std::string script() { return (testing::source_dir() / "tests/fixtures/cbor2_check.py").string(); }

ConversationId counting_id() {
  ConversationId id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

Hash hash_ab() {
  Hash h;
  h.fill(0xab);
  return h;
}

// The body of an encoded frame.
Bytes body_of(const Bytes& frame) { return (**frame::parse(frame)).frame.body; }

void put(const std::filesystem::path& path, ByteView bytes) {
  ASSERT_TRUE(fs::write_file(path, as_chars(bytes)));
}

TEST(WireCrossCheck, Cbor2ReadsWhatWeWrite) {
  TempDir dir;
  auto id = counting_id();
  auto file = [&](std::string_view name) { return dir / (std::string(name) + ".cbor"); };

  put(file("event_text_delta"), encode_event_body(Event{7, TextDelta{"kus textu ž"}}));
  put(file("event_prompt_accepted"), encode_event_body(Event{1, PromptAccepted{"ahoj", 0, 0}}));
  put(file("event_tool_finished"), encode_event_body(Event{3, ToolFinished{-1, "výstup"}}));
  put(file("event_approval_request"),
      encode_event_body(Event{std::uint64_t{1} << 62, ApprovalRequest{4294967295u, "smazat?", UINT64_MAX}}));
  put(file("event_turn_finished"),
      encode_event_body(Event{9, TurnFinished{"hotovo", TurnUsage{1, 2, 3, 4, 5, "model", true, 1700000000},
                                              TurnChanges{"abc", "def", 1, 20, 3}}}));
  put(file("event_scheduled_run"), encode_event_body(Event{4, ScheduledRun{"noční", "make", 10, 20, -5, true, "out"}}));
  put(file("event_unknown"), encode_event_body(Event{5, Unknown{99}}));

  put(file("conv_attached"), body_of(encode_conversation(Attached{id, 40, true, 31})));
  put(file("conv_prompt"), body_of(encode_conversation(Prompt{"udělej", 2, 9, true, "model", "", id})));
  put(file("conv_list"), body_of(encode_conversation(
                             ConversationList{77, {ConversationSummary{id, "název", 12, 1700000000, "téma", 0}}})));
  put(file("conv_older_page"),
      body_of(encode_conversation(OlderPage{id, {Event{1, TextDelta{"a"}}, Event{2, Interrupted{}}}})));

  put(file("control_welcome"),
      body_of(encode_control(Welcome{1, 0, 77, LinkKind::Relay, AgentState::Working,
                                     {ConversationSummary{id, "a", 3, 4, "", 0}},
                                     {PreviewTarget{"web", 5173, {24678}}},
                                     {PortRange{3000, 3999}},
                                     "1.6.0",
                                     LocalProject{"/p", "/p/proof", Bytes(32, 0), {"node_modules"}, {"md"}}})));
  put(file("control_usage_state"),
      body_of(encode_control(UsageState{UsageSummary{{UsageDay{86400, UsageSum{1, 10, 1}}},
                                                     {},
                                                     {UsageConversation{id, "k", UsageSum{3, 30, 3}}},
                                                     {UsageModel{"m", UsageSum{4, 40, 4}}},
                                                     UsageSum{10, 100, 10},
                                                     LimitWindow{500, 99},
                                                     std::nullopt,
                                                     true}})));
  put(file("control_git_restore"),
      body_of(encode_control(GitOperationRequest{git_operation::Restore{"base", "hash", "path"}})));
  put(file("control_git_commit"),
      body_of(encode_control(GitCommit{"h",
                                       {FileChange{"a", FileChangeKind::Added, 0, 0, true},
                                        FileChange{"b", FileChangeKind::Changed, 5, 6, false}},
                                       0,
                                       ""})));
  put(file("control_tasks_page"),
      body_of(encode_control(TasksPage{
          {TaskInfo{1, "úkol", TaskState::Review, "", TaskOrigin::Plan, "c", 5, 6, 7, {"a.png"}, "štítek"}},
          true,
          {TaskStateCount{TaskState::Todo, 4}}})));
  put(file("control_task_history"),
      body_of(encode_control(TaskHistory{1, {TaskMove{std::nullopt, TaskState::Todo, 10},
                                             TaskMove{TaskState::Todo, TaskState::Done, 20}}})));
  put(file("control_terminal_exit"), body_of(encode_control(TerminalExit{3, INT64_MIN, ""})));
  put(file("control_usage_request"), body_of(encode_control(UsageRequest{-120})));

  Bytes chunk;
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 256; ++b) chunk.push_back(static_cast<std::uint8_t>(b));
  put(file("documents_node"),
      body_of(encode_documents(Node{"docs", {Item{"a.md", ItemKind::File, hash_ab(), 10, false, true},
                                             Item{"sub", ItemKind::Directory, hash_ab(), 0, true, false}}})));
  put(file("documents_chunk"), body_of(encode_documents(DocChunk{65536, chunk})));
  put(file("documents_mirror_hello"), body_of(encode_documents(MirrorHello{hash_ab(), false})));
  put(file("preview_open"), body_of(encode_preview(PreviewOpen{8080})));

  put(dir / "frame_event.bin", encode_event_frame(Event{7, TextDelta{"kus textu ž"}}));
  PairingCode code{1, std::string(64, 'a'), "192.168.1.5:4433", {}, Bytes(32, 9), 1700000600, "pc · projekt", ""};
  ASSERT_TRUE(fs::write_file(dir / "pairing.txt", build_pairing_code(code)));

  auto r = testing::run_program({kPython, script(), "check", dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

template <class Message, class Decode>
Message read_written(const std::filesystem::path& path, std::uint64_t type, Decode decode) {
  auto bytes = fs::read_file(path);
  EXPECT_TRUE(bytes) << path;
  if (!bytes) return {};
  auto decoded = decode(type, as_bytes(*bytes));
  EXPECT_TRUE(decoded) << path << ": " << decoded.error().joined();
  if (!decoded) return {};
  auto* message = std::get_if<Message>(&*decoded);
  EXPECT_TRUE(message) << path << ": " << describe(*decoded);
  return message ? *message : Message{};
}

TEST(WireCrossCheck, WeReadWhatCbor2Writes) {
  TempDir dir;
  auto r = testing::run_program({kPython, script(), "write", dir.path().string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto path = [&](std::string_view name) { return dir / (std::string(name) + ".cbor"); };
  auto id = counting_id();

  EXPECT_EQ(read_written<Prompt>(path("conv_prompt"), 4, decode_conversation),
            (Prompt{"ahoj", 1, 9, true, "m", "high", id}));
  EXPECT_EQ(read_written<Attach>(path("conv_attach"), 1, decode_conversation), (Attach{id, std::uint64_t{1} << 40, 0}));
  auto event_bytes = *fs::read_file(path("event_turn_finished"));
  EXPECT_EQ(*decode_event_body(as_bytes(event_bytes)),
            (Event{9, TurnFinished{"s", TurnUsage{1, 2, 3, 4, 5, "m", true, 6}, TurnChanges{"a", "b", 1, 2, 3}}}));

  EXPECT_EQ(read_written<Hello>(path("control_hello"), 1, decode_control),
            (Hello{1, 0, "1.0", Bytes(32, 0), id, std::uint64_t{1} << 40, "cs"}));
  EXPECT_EQ(read_written<Welcome>(path("control_welcome"), 2, decode_control),
            (Welcome{1, 0, 0, LinkKind::Direct, AgentState::Idle,
                     {ConversationSummary{id, "n", 1, 2, "", 0}},
                     {PreviewTarget{"web", 80, {81, 80}}},
                     {PortRange{1, 2}},
                     "",
                     LocalProject{"/d", "/d/p", Bytes{1}, {}, {"md"}}}));
  EXPECT_EQ(read_written<UsageState>(path("control_usage_state"), 59, decode_control),
            (UsageState{UsageSummary{.conversations = {UsageConversation{id, "k", UsageSum{1, 2, 3}}},
                                     .five_hour = LimitWindow{},
                                     .subscription = true}}));
  EXPECT_EQ(read_written<ServerState>(path("control_server_state"), 4, decode_control),
            (ServerState{AgentState::Working, 0, 1700000000, std::uint64_t{1} << 63, "", "", "", "w"}));
  Hash h = hash_ab();
  EXPECT_EQ(read_written<Node>(path("documents_node"), 4, decode_documents),
            (Node{"docs", {Item{"a", ItemKind::File, h, 5, false, false},
                           Item{"b", ItemKind::Directory, h, 0, true, false}}}));
  EXPECT_EQ(read_written<DocWriteResult>(path("documents_write_result"), 12, decode_documents),
            (DocWriteResult{20, "změněno", h}));
  EXPECT_EQ(read_written<PreviewOpen>(path("preview_open"), 1, decode_preview), PreviewOpen{8080});

  auto pairing = parse_pairing_code(*fs::read_file(dir / "pairing.txt"));
  ASSERT_TRUE(pairing) << pairing.error().joined();
  EXPECT_EQ(*pairing, (PairingCode{1, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
                                   "relay.example:443", to_bytes("secret"), Bytes(32, 7), 0, "jméno",
                                   std::string(64, 'f')}));
}

}  // namespace
}  // namespace vemor::messages::wire_cbor2_test
