#include "kernel/src/messages/control.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "kernel/src/frame.h"
#include "platform/text.h"
#include "tests/support/bodies.h"

namespace vemor::messages {
namespace {

using namespace vemor::testing;
namespace op = git_operation;

ConversationId id(std::uint8_t fill) { return filled<ConversationId>(fill); }

UsageSum sum(std::uint64_t n) { return {n, n * 10, static_cast<std::uint32_t>(n)}; }

// One message of every type, with fields away from their defaults.
std::vector<ControlMessage> every_message() {
  return {
      Hello{1, 2, "2.0.1", Bytes(32, 9), id(1), 44, "cs"},
      Welcome{1, 0, 77, LinkKind::Relay, AgentState::WaitingForApproval,
              {ConversationSummary{id(2), "a", 3, 4, "t", 5}},
              {PreviewTarget{"web", 5173, {24678}}},
              {PortRange{3000, 3999}},
              "1.6.0",
              LocalProject{"/p", "/p/.vemor/local-proof", Bytes(32, 1), {"node_modules"}, {"md", "txt"}}},
      Reject{1, "Server mluví verzí 1"},
      ServerState{AgentState::Working, 2, 1700000000, 123456789, "čte", "ab", "1.6", "cd"},
      ConnectionInfo{LinkKind::Relay},
      Error{500, "chyba"},
      Shutdown{"restart"},
      Ping{},
      Pong{},
      GitLogRequest{50},
      GitLog{"main", {Commit{"abc", {"p1", "p2"}, "Jan", 1700000000, "zpráva", {"v1"}}}},
      GitBranchesRequest{},
      GitBranches{{Branch{"main", true, 1, 2, 3}}, GitState::MergeState, {"a.txt"}},
      GitCommitRequest{"abc", "def"},
      GitCommit{"abc", {FileChange{"a", FileChangeKind::Renamed, 1, 2, true}, FileChange{"b"}}, 3, "def"},
      GitDiffRequest{"abc", "a.txt", "def"},
      GitDiff{"abc", "a.txt", "@@ -1 +1 @@", true, true, "def"},
      GitOperationRequest{op::Restore{"base", "hash", "path"}},
      GitOperationResult{true, "main", "hotovo", {"zámek"}},
      SkillsRequest{true, true},
      TasksRequest{{TaskState::Backlog, TaskState::Done}, 20, 99},
      TasksPage{{TaskInfo{1, "úkol", TaskState::Review, "kontext", TaskOrigin::Plan, "c", 5, 6, 7, {"a.png"}, "štítek"}},
                true,
                {TaskStateCount{TaskState::Todo, 4}}},
      TaskLabel{1, "štítek"},
      TasksCreate{"c", "kontext", {NewTaskInfo{"nový", TaskState::Backlog, {1, 2}, "l"}}, TaskOrigin::Manual},
      TaskUpdate{1, 3, "text"},
      TaskDelete{1},
      TaskReorder{1, 2},
      TaskCommentAdd{1, "komentář", {3}},
      TaskCommentsRequest{1},
      TaskEdit{1, 2, "nový text", {"a.png"}, {4}},
      AgentLoginStart{},
      AgentLoginCode{"sk-tajné"},
      AgentLogin{1, "https://example.test/login", "ABCD-1234"},
      AgentInfo{"claude", "1.0", {AgentModel{"m1", "Model 1"}}, {"low", "high"}, true, ""},
      AgentChoose{"codex"},
      TerminalOpen{1, 120, 40},
      TerminalInput{1, to_bytes("ls\r")},
      TerminalResize{1, 100, 30},
      TerminalClose{1},
      TerminalOutput{1, to_bytes("\x1b[0m$ ")},
      TerminalExit{1, -9, "ukončeno"},
      CommandRun{2, "make"},
      CommandOutput{2, "ok\n"},
      CommandDone{2, 0, "/p", ""},
      CommandCancel{2},
      CommandComplete{3, "ma", true},
      CommandCompletions{3, {"make", "man"}},
      ConversationDelete{id(3)},
      ConversationDeleted{id(3)},
      UsageRequest{-120},
      UsageState{UsageSummary{{UsageDay{86400, sum(1)}}, {UsageDay{3600, sum(2)}},
                              {UsageConversation{id(4), "k", sum(3)}}, {UsageModel{"m", sum(4)}}, sum(10),
                              LimitWindow{500, 99}, std::nullopt, true}},
      ApprovalDecide{id(5), 7, true},
      LiveActivity{id(6), "apns-token", 2},
      Schedules{R"({"op":"list"})"},
      SchedulesState{R"({"items":[],"nowUnix":1})"},
      TaskUploadChunk{1, 2, Bytes{1, 2, 3}, true},
      TaskComments{1, {TaskCommentInfo{1, {"a.png"}, true, "text", 5}}},
      TasksChanged{},
      TaskHistoryRequest{1},
      TaskHistory{1, {TaskMove{std::nullopt, TaskState::Todo, 10}, TaskMove{TaskState::Todo, TaskState::Done, 20}}},
      TasksDispatch{"c", 0, {TaskState::Todo}},
      SkillsState{{SkillState{"review", "3", SkillStatus::Outdated}}},
      PushToken{"fcm-token", 2},
      ClientState{false},
      PushState{true, ""},
  };
}

Result<ControlMessage> round_trip(const ControlMessage& message) {
  auto parsed = **frame::parse(encode_control(message));
  EXPECT_EQ(parsed.frame.type, control_code(message));
  return decode_control(parsed.frame.type, parsed.frame.body);
}

TEST(ControlMessages, EveryMessageRoundTrips) {
  auto messages = every_message();
  ASSERT_EQ(messages.size(), 65u);
  std::set<std::uint64_t> codes;
  for (const auto& message : messages) {
    EXPECT_EQ(message.index(), codes.size()) << describe(message);
    codes.insert(control_code(message));
    auto decoded = round_trip(message);
    ASSERT_TRUE(decoded) << describe(message) << ": " << decoded.error().joined();
    EXPECT_EQ(*decoded, message) << describe(message);
  }
  // Codes 1 to 65, each once.
  EXPECT_EQ(codes.size(), 65u);
  EXPECT_EQ(*codes.begin(), 1u);
  EXPECT_EQ(*codes.rbegin(), 65u);
  // Every operation of a git request, and default-valued messages.
  for (const GitOperation& operation :
       {GitOperation{op::SwitchBranch{"b"}}, GitOperation{op::AbortMerge{}}, GitOperation{op::Commit{"m", {"a"}}},
        GitOperation{op::Init{}}, GitOperation{op::DeleteBranch{"b"}}, GitOperation{op::Discard{}},
        GitOperation{op::Restore{"a", "b", "c"}}}) {
    EXPECT_EQ(*round_trip(GitOperationRequest{operation}), ControlMessage{GitOperationRequest{operation}})
        << describe(operation);
  }
  for (const ControlMessage& message : {ControlMessage{Welcome{}}, ControlMessage{UsageState{}},
                                        ControlMessage{TaskUpdate{}}, ControlMessage{TerminalExit{}}})
    EXPECT_EQ(*round_trip(message), message) << describe(message);
}

TEST(ControlMessages, WhatTheEncoderLeavesOut) {
  auto keys = [](const ControlMessage& message) {
    auto parsed = **frame::parse(encode_control(message));
    auto body = *read_body(parsed.frame.body);
    std::vector<std::uint64_t> out;
    for (const auto& entry : body.entries()) out.push_back(entry.first);
    return out;
  };
  using K = std::vector<std::uint64_t>;
  EXPECT_EQ(keys(Ping{}), K{});
  EXPECT_EQ(text::hex(encode_control(Ping{})), "0108a0");
  EXPECT_EQ(keys(Welcome{}), (K{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(keys(Hello{}), (K{1, 2, 5, 6, 7}));
  EXPECT_EQ(keys(GitCommitRequest{"h", ""}), K{1});
  EXPECT_EQ(keys(GitOperationRequest{op::Discard{}}), (K{1, 4}));
  EXPECT_EQ(keys(GitOperationRequest{op::Restore{}}), (K{1, 2, 5, 6}));
  EXPECT_EQ(keys(TaskUpdate{1, 2, std::nullopt}), (K{1, 2}));
  EXPECT_EQ(keys(UsageState{}), (K{1, 2, 3, 4, 7, 8}));
  EXPECT_EQ(keys(SchedulesState{}), K{1});
  EXPECT_EQ(keys(CommandComplete{}), (K{1, 2, 3}));
  // Booleans as integers, a restored change as a fifth member, an absent
  // `from` as 0, rows with their sum flattened.
  EXPECT_EQ(text::hex(encode_control(CommandComplete{0, "", true})), "0736a3010002600301");
  EXPECT_EQ(text::hex(encode_control(GitCommit{"h", {FileChange{"p", FileChangeKind::Added, 0, 0, true}}, 0, ""})),
            "0f0fa301616802818561700100" "00f5" "0300");
  EXPECT_EQ(text::hex(encode_control(TaskHistory{1, {TaskMove{std::nullopt, TaskState::Done, 2}}})),
            "091ea2010102818300" "0502");
  EXPECT_EQ(text::hex(encode_control(UsageState{UsageSummary{{UsageDay{5, UsageSum{1, 2, 3}}}}})),
            "153ba60181840501020302800380" "0483000000" "07f4" "0880");
}

// The body of every type, written out by hand from the key and kind tables:
// a key or kind that the encoder and decoder got wrong together still round
// trips, and only the bytes show that the phone would read something else.
TEST(ControlMessages, EveryBodyByteForByte) {
  struct Case {
    std::string_view name;
    std::string_view body;
  } cases[] = {
      {"Hello",
          "a70101020203582009090909090909090909090909090909090909090909090909090909090909090450010101010101"
          "0101010101010101010105182c0665322e302e3107626373"},
      {"Welcome",
          "aa01010200030304818650020202020202020202020202020202026161030461740505184d0602078183637765621914"
          "35811960660865312e362e30098182190bb8190f9f0a85622f70752f702f2e76656d6f722f6c6f63616c2d70726f6f66"
          "58200101010101010101010101010101010101010101010101010101010101010101816c6e6f64655f6d6f64756c6573"
          "82626d6463747874"},
      {"Reject",
          "a201010276536572766572206d6c7576c3ad207665727ac3ad2031"},
      {"ServerState",
          "a801020202031a075bcd15041a6553f1000564c48d7465066261620763312e3608626364"},
      {"ConnectionInfo",
          "a10102"},
      {"Error",
          "a2011901f402656368796261"},
      {"Shutdown",
          "a1016772657374617274"},
      {"Ping",
          "a0"},
      {"Pong",
          "a0"},
      {"GitLogRequest",
          "a1011832"},
      {"GitLog",
          "a201646d61696e0281866361626382627031627032634a616e1a6553f100677a7072c3a1766181627631"},
      {"GitBranchesRequest",
          "a0"},
      {"GitBranches",
          "a3018185646d61696e010102030204038165612e747874"},
      {"GitCommitRequest",
          "a201636162630263646566"},
      {"GitCommit",
          "a401636162630282856161040102f584616202000003030463646566"},
      {"GitDiffRequest",
          "a301636162630265612e7478740363646566"},
      {"GitDiff",
          "a601636162630265612e747874036b4040202d31202b31204040040105010663646566"},
      {"GitOperationRequest",
          "a40107026462617365056468617368066470617468"},
      {"GitOperationResult",
          "a4010102646d61696e0366686f746f766f0481667ac3a16d656b"},
      {"SkillsRequest",
          "a201010201"},
      {"TasksRequest",
          "a3018201050214031863"},
      {"TasksPage",
          "a301818b0165c3ba6b6f6c03676b6f6e7465787402616305068165612e706e670768c5a174c3ad74656b020103818202"
          "04"},
      {"TaskLabel",
          "a201010268c5a174c3ad74656b"},
      {"TasksCreate",
          "a401616302676b6f6e74657874038184656e6f76c3bd01820102616c0403"},
      {"TaskUpdate",
          "a301010203036474657874"},
      {"TaskDelete",
          "a10101"},
      {"TaskReorder",
          "a201010202"},
      {"TaskCommentAdd",
          "a30101026a6b6f6d656e74c3a1c599038103"},
      {"TaskCommentsRequest",
          "a10101"},
      {"TaskEdit",
          "a501010202036a6e6f76c3bd2074657874048165612e706e67058104"},
      {"AgentLoginStart",
          "a0"},
      {"AgentLoginCode",
          "a10169736b2d74616a6ec3a9"},
      {"AgentLogin",
          "a3010102781a68747470733a2f2f6578616d706c652e746573742f6c6f67696e0369414243442d31323334"},
      {"AgentInfo",
          "a60166636c617564650263312e30038182626d31674d6f64656c20310482636c6f77646869676805f50660"},
      {"AgentChoose",
          "a10165636f646578"},
      {"TerminalOpen",
          "a30101021878031828"},
      {"TerminalInput",
          "a2010102436c730d"},
      {"TerminalResize",
          "a3010102186403181e"},
      {"TerminalClose",
          "a10101"},
      {"TerminalOutput",
          "a2010102461b5b306d2420"},
      {"TerminalExit",
          "a3010102280369756b6f6ec48d656e6f"},
      {"CommandRun",
          "a2010202646d616b65"},
      {"CommandOutput",
          "a2010202636f6b0a"},
      {"CommandDone",
          "a40102020003622f700460"},
      {"CommandCancel",
          "a10102"},
      {"CommandComplete",
          "a3010302626d610301"},
      {"CommandCompletions",
          "a201030282646d616b65636d616e"},
      {"ConversationDelete",
          "a1015003030303030303030303030303030303"},
      {"ConversationDeleted",
          "a1015003030303030303030303030303030303"},
      {"UsageRequest",
          "a1013877"},
      {"UsageState",
          "a70181841a00015180010a010281855004040404040404040404040404040404616b03181e03038184616d0418280404"
          "830a18640a05821901f4186307f5088184190e10021402"},
      {"ApprovalDecide",
          "a3015005050505050505050505050505050505020703f5"},
      {"LiveActivity",
          "a3015006060606060606060606060606060606026a61706e732d746f6b656e0302"},
      {"Schedules",
          "a1016d7b226f70223a226c697374227d"},
      {"SchedulesState",
          "a10178187b226974656d73223a5b5d2c226e6f77556e6978223a317d"},
      {"TaskUploadChunk",
          "a40101020203430102030401"},
      {"TaskComments",
          "a2010102818501016474657874058165612e706e67"},
      {"TasksChanged",
          "a0"},
      {"TaskHistoryRequest",
          "a10101"},
      {"TaskHistory",
          "a2010102828300020a83020514"},
      {"TasksDispatch",
          "a30161630200038102"},
      {"SkillsState",
          "a101818366726576696577613303"},
      {"PushToken",
          "a2016966636d2d746f6b656e0202"},
      {"ClientState",
          "a10100"},
      {"PushState",
          "a201010260"},
  };
  auto messages = every_message();
  ASSERT_EQ(std::size(cases), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    auto form = describe(messages[i]);
    ASSERT_EQ(form.substr(0, form.find(' ')), cases[i].name);
    auto parsed = **frame::parse(encode_control(messages[i]));
    EXPECT_EQ(text::hex(parsed.frame.body), cases[i].body) << form;
  }
  // The other git operations: the code at key 1, their fields beside it.
  struct Operation {
    GitOperation operation;
    std::string_view body;
  } operations[] = {
      {op::SwitchBranch{"b"}, "a20101026162"},
      {op::AbortMerge{}, "a10102"},
      {op::Commit{"m", {"a"}}, "a3010303616d04816161"},
      {op::Init{}, "a10104"},
      {op::DeleteBranch{"b"}, "a20105026162"},
      {op::Discard{}, "a201060480"},
  };
  for (const auto& o : operations) {
    auto parsed = **frame::parse(encode_control(GitOperationRequest{o.operation}));
    EXPECT_EQ(text::hex(parsed.frame.body), o.body) << describe(o.operation);
  }
}

TEST(ControlMessages, DecodingDefaults) {
  struct Case {
    std::uint64_t type;
    Bytes body;
    ControlMessage expected;
  } cases[] = {
      // connection, state and push
      {1, body({{1, uint(1)}, {2, uint(0)}, {4, bytes(15)}}), Hello{1, 0}},
      {1, body({{1, uint(1)}, {2, uint(0)}, {4, bytes(17)}, {3, txt("t")}}), Hello{1, 0}},
      {2, body({{1, uint(1)}, {2, uint(0)}, {3, uint(1)}}), Welcome{1, 0, 0, LinkKind::Direct, AgentState::Idle}},
      {2, body({{1, uint(1)}, {2, uint(0)}, {3, uint(1)}, {6, sint(-1)}}), Welcome{1, 0, 0, LinkKind::Direct}},
      {2, body({{1, uint(1)}, {2, uint(0)}, {3, uint(2)}, {9, array({array({uint(3000), uint(3999)}),
                                                                       array({uint(70000), uint(1)}), txt("x"),
                                                                       array({uint(1), uint(2), uint(3)})})}}),
       Welcome{1, 0, 0, LinkKind::Direct, AgentState::Working, {}, {}, {PortRange{3000, 3999}, PortRange{1, 2}}}},
      {2, body({{1, uint(1)}, {2, uint(0)}, {3, uint(1)}, {10, array({txt("d"), txt("p"), bytes(1), array({uint(1)}),
                                                                       array({})})}}),
       Welcome{1, 0}},
      {4, body({{1, uint(4)}}), ServerState{AgentState::Unavailable}},
      {21, body({}), ClientState{true}},
      {21, body({{1, uint(0)}}), ClientState{false}},
      {21, body({{1, uint(5)}}), ClientState{true}},
      {21, body({{1, sint(-1)}}), ClientState{true}},
      {20, body({}), PushToken{"", 1}},
      {22, body({{1, uint(2)}}), PushState{true, ""}},
      {8, body({{1, uint(1)}, {9, txt("x")}}), Ping{}},
      // Conversations, usage, approvals, Agent choice
      {58, body({{1, uint(2000)}}), UsageRequest{1440}},
      {58, body({{1, sint(-5000)}}), UsageRequest{-1440}},
      {58, body({{1, txt("60")}}), UsageRequest{0}},
      {58, body({{1, uint(1ull << 63)}}), UsageRequest{0}},
      {58, body({}), UsageRequest{0}},
      {59, body({{7, boolean(true)}}), UsageState{UsageSummary{.subscription = true}}},
      {59, body({{7, uint(1)}}), UsageState{}},
      {59, body({{2, array({array({bytes(15), txt("a")}), array({bytes(16, 4), txt("b"), uint(1)})})}}),
       UsageState{UsageSummary{.conversations = {UsageConversation{id(4), "b", UsageSum{1, 0, 0}}}}}},
      {59, body({{1, array({array({uint(86400), uint(5)}), txt("x")})}, {4, array({uint(1), sint(-2), uint((1ull << 32) + 7)})}}),
       UsageState{UsageSummary{.days = {UsageDay{86400, UsageSum{5, 0, 0}}}, .total = UsageSum{1, 0, 7}}}},
      {59, body({{5, array({})}, {6, uint(1)}}), UsageState{UsageSummary{.five_hour = LimitWindow{}}}},
      {59, body({{3, array({array({}), array({uint(1)})})}}),
       UsageState{UsageSummary{.models = {UsageModel{}, UsageModel{"", UsageSum{}}}}}},
      {60, body({{1, bytes(16, 1)}, {2, uint(3)}, {3, uint(1)}}), ApprovalDecide{id(1), 3, false}},
      {61, body({{1, bytes(16, 1)}}), LiveActivity{id(1), "", 1}},
      {64, body({{3, array({array({txt("a"), txt("b")}), array({txt("c")}), txt("d")})},
                 {4, array({txt("low"), uint(1)})},
                 {5, uint(1)}}),
       AgentInfo{"", "", {AgentModel{"a", "b"}}, {"low"}, false, ""}},
      {65, body({}), AgentChoose{}},
      // git
      {13, body({}), GitBranches{}},
      {13, body({{2, uint(0)}}), GitBranches{}},
      {13, body({{2, uint(6)}}), GitBranches{}},
      {13, body({{2, uint(3)}}), GitBranches{{}, GitState::DetachedHead}},
      {13, body({{1, array({txt("x"), array({}), array({txt("main"), uint(2), sint(-1)})})}}),
       GitBranches{{Branch{"main", true, 0}}}},
      {15, body({{1, txt("h")}, {2, array({array({txt("a")}), array({txt("b"), uint(0), uint(1), uint(2), boolean(true)}),
                                            array({txt("c"), uint(9), uint(0), uint(0), uint(1)})})}}),
       GitCommit{"h", {FileChange{"a"}, FileChange{"b", FileChangeKind::Changed, 1, 2, true}, FileChange{"c"}}}},
      {14, body({{1, txt("h")}}), GitCommitRequest{"h", ""}},
      {16, body({{1, uint(3)}, {3, txt("m")}}), GitOperationRequest{op::Commit{"m", {}}}},
      {16, body({{1, uint(6)}, {4, array({txt("a"), uint(1)})}}), GitOperationRequest{op::Discard{{"a"}}}},
      {12, body({{1, uint(1)}}), GitBranchesRequest{}},
      // skills
      {18, body({}), SkillsRequest{}},
      {18, body({{1, uint(7)}}), SkillsRequest{true, false}},
      {19, body({{1, array({array({txt("a")}), array({txt("b"), txt("2"), uint(4)}), array({uint(1)}), array({})})}}),
       SkillsState{{SkillState{"a"}, SkillState{"b", "2", SkillStatus::Changed}}}},
      {19, body({{1, txt("x")}}), SkillsState{}},
      // tasks
      {25, body({}), TasksCreate{}},
      {25, body({{4, uint(9)}}), TasksCreate{"", "", {}, TaskOrigin::Manual}},
      {26, body({}), TaskUpdate{}},
      {23, body({{1, array({uint(1), txt("x"), uint(7)})}}), TasksRequest{{TaskState::Backlog, TaskState::Todo}}},
      {24, body({{1, array({array({uint(1), txt("t"), uint(0), txt("c"), uint(3), txt("k"), uint(1), uint(2),
                                   array({txt("i")}), uint(9)}),
                            array({txt("1"), txt("t")}), array({uint(2), txt("u")})})},
                 {3, array({array({uint(6), uint(3)}), array({uint(5), uint(3)})})}}),
       TasksPage{{TaskInfo{1, "t", TaskState::Todo, "c", TaskOrigin::Manual, "k", 1, 2, 9, {"i"}, ""},
                  TaskInfo{2, "u", TaskState::Todo, "", TaskOrigin::Manual}},
                 false,
                 {TaskStateCount{TaskState::Done, 3}}}},
      {30, body({{2, array({array({uint(0), uint(2), uint(1700000000)}), array({uint(1)}),
                            array({uint(9), uint(0)})})}}),
       TaskHistory{0, {TaskMove{std::nullopt, TaskState::Todo, 1700000000}, TaskMove{TaskState::Todo, TaskState::Todo, 0}}}},
      {33, body({{3, array({uint(7), txt("x"), uint(4294967296)})}}), TaskCommentAdd{0, "", {7}}},
      {35, body({{2, array({array({uint(1), uint(1)}), array({uint(1), uint(1), txt("t")})})}}),
       TaskComments{0, {TaskCommentInfo{1, {}, true, "t", 0}}}},
      {25, body({{3, array({array({txt("n"), uint(0), array({uint(1), sint(-1)})}), array({uint(1)})})}}),
       TasksCreate{"", "", {NewTaskInfo{"n", TaskState::Todo, {1}, ""}}}},
      // sign-in, terminal, commands
      {42, body({}), AgentLoginCode{}},
      {43, body({}), AgentLogin{}},
      {44, body({}), TerminalOpen{0, 80, 24}},
      {46, body({}), TerminalResize{0, 80, 24}},
      {49, body({}), TerminalExit{0, -1, ""}},
      {49, body({{2, uint(1ull << 63)}}), TerminalExit{0, -1, ""}},
      {49, body({{2, sint(-1)}}), TerminalExit{0, -1, ""}},
      {52, body({{2, sint(INT64_MIN)}}), CommandDone{0, INT64_MIN, "", ""}},
      {54, body({{3, uint(1)}}), CommandComplete{0, "", true}},
      {54, body({{3, boolean(true)}}), CommandComplete{}},
      {54, body({{3, sint(-1)}}), CommandComplete{}},
      {55, body({{2, array({txt("a"), uint(5), txt("b")})}}), CommandCompletions{0, {"a", "b"}}},
      // schedules
      {62, body({}), Schedules{}},
      {62, body({{1, txt("{nejson")}}), Schedules{"{nejson"}},
      {63, body({{1, uint(1)}}), SchedulesState{}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_control(c.type, c.body);
    ASSERT_TRUE(decoded) << describe(c.expected) << ": " << decoded.error().joined();
    EXPECT_EQ(*decoded, c.expected) << describe(*decoded);
  }
}

TEST(ControlMessages, DecodingErrors) {
  auto welcome_with = [](std::initializer_list<std::pair<std::uint64_t, cbor::Value>> extra) {
    std::vector<std::pair<std::uint64_t, cbor::Value>> all = {{1, uint(1)}, {2, uint(0)}};
    all.insert(all.end(), extra);
    Bytes out;
    cbor::Writer w(out);
    w.map(all.size());
    for (const auto& [k, v] : all) w.unsigned_integer(k), w.value(v);
    return out;
  };
  auto target = [&](cbor::Value t) { return welcome_with({{3, uint(1)}, {7, array({std::move(t)})}}); };
  struct Case {
    std::uint64_t type;
    Bytes body;
    std::string_view error;
  } cases[] = {
      {0, body({}), "neznámý typ řídicí zprávy 0"},
      {66, body({}), "neznámý typ řídicí zprávy 66"},
      {66, Bytes{0x80}, "tělo zprávy není mapa"},
      {1, body({{2, uint(0)}}), "chybí celočíselný klíč 1"},
      {1, body({{1, sint(-1)}, {2, uint(0)}}), "klíč 1 není kladné celé číslo"},
      {3, body({{2, txt("x")}}), "chybí celočíselný klíč 1"},
      {4, body({{1, uint(0)}}), "neznámý stav Agenta 0"},
      {4, body({{1, uint(5)}}), "neznámý stav Agenta 5"},
      {4, body({}), "chybí celočíselný klíč 1"},
      {5, body({{1, uint(3)}}), "neznámý typ spojení 3"},
      {2, welcome_with({{3, uint(1)}, {6, uint(3)}}), "neznámý typ spojení 3"},
      {2, welcome_with({}), "chybí celočíselný klíč 3"},
      // Read in key order: the state before the summaries, those before the link.
      {2, welcome_with({{3, uint(9)}, {4, array({uint(1)})}}), "neznámý stav Agenta 9"},
      {2, welcome_with({{3, uint(1)}, {4, array({uint(1)})}, {6, uint(3)}}), "souhrn Konverzace není pole"},
      {2, welcome_with({{3, uint(1)}, {4, array({array({bytes(15), txt("n"), uint(1), uint(2)})})}}),
       "id Konverzace nemá 16 B"},
      {2, welcome_with({{3, uint(1)}, {6, uint(3)}, {7, array({uint(1)})}}), "neznámý typ spojení 3"},
      {2, target(uint(1)), "Cíl Náhledu není pole"},
      {2, target(array({txt("a"), uint(1)})), "Cíl Náhledu má málo prvků"},
      {2, target(array({uint(1), uint(1), array({})})), "název Cíle není text"},
      {2, target(array({txt("a"), txt("1"), array({})})), "port Cíle není číslo"},
      {2, target(array({txt("a"), uint(1), uint(2)})), "další porty nejsou pole"},
      {2, target(array({txt("a"), sint(-1), array({})})), "number too small to fit in target type"},
      {2, target(array({txt("a"), uint(65536), array({})})), "number too large to fit in target type"},
      {2, target(array({txt("a"), uint(1), array({txt("2")})})), "port není číslo"},
      {2, target(array({txt("a"), uint(1), array({uint(70000)})})), "number too large to fit in target type"},
      {56, body({{1, bytes(8)}}), "identifikátor Konverzace nemá 16 bajtů"},
      {57, body({}), "chybí bajtový klíč 1"},
      {60, body({{1, bytes(16)}}), "chybí celočíselný klíč 2"},
      {61, body({{1, txt("id")}}), "chybí bajtový klíč 1"},
      {14, body({}), "chybí textový klíč 1"},
      {15, body({{2, array({})}}), "chybí textový klíč 1"},
      {38, body({{1, txt("h")}}), "chybí textový klíč 2"},
      {39, body({}), "chybí textový klíč 2"},
      {16, body({}), "chybí celočíselný klíč 1"},
      {16, body({{1, sint(-3)}}), "klíč 1 není kladné celé číslo"},
      {16, body({{1, uint(0)}}), "neznámá git operace 0"},
      {16, body({{1, uint(8)}}), "neznámá git operace 8"},
      {16, body({{1, uint(1)}}), "chybí textový klíč 2"},
      {16, body({{1, uint(5)}, {2, uint(1)}}), "chybí textový klíč 2"},
      {16, body({{1, uint(3)}, {4, array({})}}), "chybí textový klíč 3"},
      {16, body({{1, uint(7)}, {2, txt("b")}, {5, txt("h")}}), "chybí textový klíč 6"},
      {16, body({{1, uint(7)}, {5, txt("h")}, {6, txt("p")}}), "chybí textový klíč 2"},
  };
  for (const auto& c : cases) {
    auto r = decode_control(c.type, c.body);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().joined(), c.error);
  }
}

TEST(ControlMessages, DiagnosticFormMasksSecrets) {
  struct Case {
    ControlMessage message;
    std::string_view form;
  } cases[] = {
      {Ping{}, "Ping"},
      {ServerState{AgentState::Working, 1}, R"(ServerState { agent_state: Working, pending_approvals: 1, mirror_updated_unix: 0, free_space_b: 0, activity: "", pending_conversation: "", nova_verze: "", working_conversation: "" })"},
      {Hello{1, 0, "a", Bytes(32, 1), std::nullopt, 0, "cs"},
       R"(Hello { version_major: 1, version_minor: 0, app_version: "a", pairing_token: Some(***), conversation: None, cursor: 0, language: "cs" })"},
      {Hello{1, 0}, R"(Hello { version_major: 1, version_minor: 0, app_version: "", pairing_token: None, conversation: None, cursor: 0, language: "" })"},
      {PushToken{"t", 1}, "PushToken { token: ***, platform: 1 }"},
      {AgentLoginCode{"sk-1"}, "AgentLoginCode { code: *** }"},
      {AgentLogin{1, "https://x.test/a", "USER-CODE"}, "AgentLogin { phase: 1, url: \"https://x.test/a\", message: *** }"},
      {TerminalInput{1, to_bytes("pass\r")}, "TerminalInput { id: 1, data: *** }"},
      {LiveActivity{id(0), "t", 1}, "LiveActivity { conversation: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], token: ***, platform: 1 }"},
      {Welcome{1, 0, 0, LinkKind::Relay, AgentState::Idle, {}, {}, {}, "", LocalProject{"d", "p", Bytes{1}, {}, {}}},
       R"(Welcome { version_major: 1, version_minor: 0, session_id: 0, link_kind: Relay, agent_state: Idle, conversation: [], preview_targets: [], allowed_ports: [], nova_verze: "", local: Some(LocalProject { dir: "d", proof_path: "p", proof: ***, excluded: [], extensions: [] }) })"},
      {GitOperationRequest{op::Commit{"m", {"a"}}}, R"(GitOperationRequest { operation: Commit { message: "m", paths: ["a"] } })"},
      {UsageState{}, "UsageState { summary: UsageSummary { days: [], hours: [], conversations: [], models: [], total: UsageSum { cost_micro_usd: 0, tokens: 0, turns: 0 }, five_hour: None, seven_day: None, subscription: false } }"},
      {TaskHistory{1, {TaskMove{std::nullopt, TaskState::Done, 2}}}, "TaskHistory { id: 1, moves: [TaskMove { from: None, to: Done, at: 2 }] }"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.message), c.form);
  EXPECT_EQ(describe(GitOperation{op::AbortMerge{}}), "AbortMerge");
  EXPECT_EQ((PreviewTarget{"web", 5173, {5173, 24678, 24678}}.ports()), (std::vector<std::uint16_t>{5173, 24678}));
}

}  // namespace
}  // namespace vemor::messages
