// A randomized test of everything that reads bytes from a peer: frame
// parsing and a stream's frame reader, CBOR, message bodies, every message
// family (a write's pieces also as taken in place), Agent event bodies, the
// Conversation loaded from them and its usage, pairing codes and seeds.
//
// Every input is one byte that chooses the reader, then the bytes it reads.
// Besides "no crash, no leak, no huge allocation", whatever a decoder accepts
// must encode again and decode to the same value.
//
//   wire_fuzz [--seconds N | --iterations N] [--seed S]   random inputs
//   wire_fuzz FILE...                                     replay inputs
//
// Built with the tests; run it under the sanitizer build for minutes:
//   scripts/test -R wire_fuzz     (the short run ctest keeps)
//   ASAN_OPTIONS=max_allocation_size_mb=64:detect_leaks=1 build/test/wire_fuzz --seconds 600
// An input that fails is written to wire-fuzz-crash.bin (sanitizer builds)
// or printed in hex, for replaying.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "fuzz/driver.h"
#include "kernel/src/conversation.h"
#include "kernel/src/frame.h"
#include "kernel/src/messages/doc_chunk.h"
#include "kernel/src/messages/control.h"
#include "kernel/src/messages/conversation.h"
#include "kernel/src/messages/documents.h"
#include "kernel/src/messages/pairing.h"
#include "kernel/src/messages/preview.h"
#include "kernel/src/seed.h"
#include "kernel/src/stream.h"
#include "server/src/state/usage.h"
#include "platform/base64.h"
#include "platform/cbor.h"
#include "platform/text.h"

namespace vemor::fuzz {
namespace {

using messages::ConversationMessage;

// A family's decoder must accept what its encoder wrote from a value it
// decoded, and give that value back.
template <class Encode, class Decode>
void check_family(std::uint64_t type, ByteView body, Encode encode, Decode decode) {
  auto decoded = decode(type, body);
  if (!decoded) {
    (void)decoded.error().joined();
    return;
  }
  ++g_accepted;
  auto form = messages::describe(*decoded);
  auto frame = encode(*decoded);
  auto parsed = frame::parse(frame);
  if (!parsed || !*parsed || (*parsed)->size != frame.size()) broken("re-encoded frame does not parse", form);
  auto again = decode((*parsed)->frame.type, (*parsed)->frame.body);
  if (!again) broken("re-encoded message does not decode", form + ": " + again.error().joined());
  if (!(*again == *decoded)) broken("re-encoded message differs", form + " vs " + messages::describe(*again));
}

void check_control(std::uint64_t type, ByteView body) {
  check_family(type, body, messages::encode_control, messages::decode_control);
}
void check_conversation(std::uint64_t type, ByteView body) {
  check_family(type, body, messages::encode_conversation, messages::decode_conversation);
}
void check_documents(std::uint64_t type, ByteView body) {
  check_family(type, body, messages::encode_documents, messages::decode_documents);
  // A write's pieces are taken out of their frame in place: the same
  // message as the decoder's, or the same refusal.
  Bytes taken(body.begin(), body.end());
  auto in_place = messages::decode_documents_taking(type, taken);
  auto decoded = messages::decode_documents(type, body);
  if (in_place.has_value() != decoded.has_value()) {
    broken("in-place and full readings disagree", in_place ? decoded.error().joined() : in_place.error().joined());
  }
  if (in_place && !(*in_place == *decoded)) broken("in-place reading differs", messages::describe(*decoded));
}
void check_preview(std::uint64_t type, ByteView body) {
  check_family(type, body, messages::encode_preview, messages::decode_preview);
}

void check_all_families(std::uint64_t type, ByteView body) {
  check_control(type, body);
  check_conversation(type, body);
  check_documents(type, body);
  check_preview(type, body);
}

void check_cbor(ByteView bytes) {
  auto decoded = cbor::decode(bytes, cbor::kMaxDepth);
  if (!decoded) {
    (void)decoded.error().describe();
    return;
  }
  if (decoded->size == 0 || decoded->size > bytes.size()) broken("cbor size", std::to_string(decoded->size));
  // Writing is idempotent: what we wrote reads back to what we write again.
  auto once = cbor::encode(decoded->value);
  auto reread = cbor::decode(once, cbor::kMaxDepth);
  if (!reread || reread->size != once.size()) broken("re-encoded cbor does not decode", text::hex(once));
  if (cbor::encode(reread->value) != once) broken("cbor encoding is not stable", text::hex(once));
  auto body = messages::read_body(bytes);
  if (body) {
    auto written = messages::write_body(*body);
    auto back = messages::read_body(written);
    if (!back || messages::write_body(*back) != written) broken("body does not round-trip", text::hex(written));
  }
}

void check_event(ByteView bytes) {
  auto event = messages::decode_event_body(bytes);
  if (!event) return;
  auto form = messages::describe(*event);
  auto again = messages::decode_event_body(messages::encode_event_body(*event));
  if (!again || !(*again == *event)) broken("event does not round-trip", form);
  // A log of it, as the Server loads a Conversation's: twice, for what a
  // second event of the kind changes.
  messages::Event first = *event, second = *event;
  first.seq = 1, second.seq = 2;
  auto loaded = conversation::Conversation::from_events({}, {first, second}, 1);
  if (!loaded) broken("a numbered log does not load", form);
  auto summary = loaded->summary();
  if (!text::is_utf8(summary.name) || !text::is_utf8(summary.topic)) broken("a loaded name is no UTF-8", form);
  // The usage summed from it, in any zone the phone names, at any time.
  static constexpr std::int32_t kOffsets[] = {0, 60, -720, std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max()};
  static constexpr std::uint64_t kNows[] = {0, 1'700'000'000, std::numeric_limits<std::uint64_t>::max()};
  std::map<conversation::ConversationId, conversation::Conversation> conversations;
  conversations.emplace(conversation::ConversationId{}, std::move(*loaded));
  auto usage = store::build_usage_summary(conversations, std::nullopt, std::nullopt, kNows[bytes.size() % 3],
                                          kOffsets[bytes.size() % 5]);
  auto frame = frame::parse(messages::encode_control(messages::UsageState{std::move(usage)}));
  if (!frame || !*frame) broken("a usage summary does not make a frame", form);
}

void check_texts(ByteView bytes) {
  std::string text(as_chars(bytes));
  if (auto code = messages::parse_pairing_code(text)) {
    auto again = messages::parse_pairing_code(messages::build_pairing_code(*code));
    if (!again || !(*again == *code)) broken("pairing code does not round-trip", messages::describe(*code));
    (void)messages::pairing_link(text);
  }
  (void)identity::parse_seed(text);
  if (auto strict = base64::decode_url_strict(text)) {
    if (base64::encode_url(*strict) != text) broken("strict base64url is not canonical", text);
  }
  (void)base64::decode_url_lenient(text);
}

// Hands the bytes out in reads of the sizes given, then the end.
class PiecesSource final : public stream::Source {
 public:
  PiecesSource(ByteView bytes, std::vector<std::size_t> sizes) : rest_(bytes), sizes_(std::move(sizes)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    std::size_t want = sizes_.empty() ? rest_.size() : sizes_[next_++ % sizes_.size()];
    std::size_t n = std::min({rest_.size(), into.size(), want});
    std::copy_n(rest_.begin(), n, into.begin());
    rest_ = rest_.subspan(n);
    co_return n;
  }

 private:
  ByteView rest_;
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
};

// A stream's frames arrive in reads of any size: the reader gives the
// frames that parsing the whole gives, and fails where that parsing stops.
void check_stream(ByteView bytes, std::vector<std::size_t> sizes) {
  std::vector<frame::Frame> whole;
  bool whole_ends_cleanly = true;
  for (ByteView rest = bytes; !rest.empty();) {
    auto parsed = frame::parse(rest);
    if (!parsed || !*parsed) {
      whole_ends_cleanly = false;
      break;
    }
    whole.push_back((*parsed)->frame);
    rest = rest.subspan((*parsed)->size);
  }
  static asio::io_context io;
  std::vector<frame::Frame> read;
  bool ends_cleanly = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        stream::FrameReader reader(std::make_unique<PiecesSource>(bytes, std::move(sizes)));
        for (;;) {
          auto frame = co_await stream::read_frame(reader);
          if (!frame) co_return;
          if (!*frame) {
            ends_cleanly = true;
            co_return;
          }
          read.push_back(std::move(**frame));
        }
      },
      asio::detached);
  io.restart();
  io.run();
  if (read.size() != whole.size() || ends_cleanly != whole_ends_cleanly) {
    broken("frames read from a stream differ", std::to_string(read.size()) + " vs " + std::to_string(whole.size()));
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i].type != whole[i].type || read[i].body != whole[i].body) broken("a frame read differs", std::to_string(i));
  }
}

void check_frames(ByteView bytes) {
  static constexpr std::uint64_t kLimits[] = {frame::kMaxBody, 65536, 16, 0};
  std::uint64_t limit = bytes.empty() ? frame::kMaxBody : kLimits[bytes[0] % 4];
  ByteView rest = bytes.empty() ? bytes : bytes.subspan(1);
  if (limit == frame::kMaxBody) {
    // The reads' sizes: the last bytes' values, small and large.
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < std::min<std::size_t>(rest.size(), 3); ++i) {
      std::uint8_t b = rest[rest.size() - 1 - i];
      sizes.push_back(b & 0x80 ? std::size_t{b} << 8 : std::size_t{b} % 128 + 1);
    }
    check_stream(rest, std::move(sizes));
  }
  while (!rest.empty()) {
    auto parsed = frame::parse_with_limit(rest, limit);
    if (!parsed || !*parsed) return;
    auto& [f, size] = **parsed;
    if (size == 0 || size > rest.size() || f.body.size() > limit) broken("frame size", std::to_string(size));
    check_all_families(f.type, f.body);
    rest = rest.subspan(size);
  }
}

// Input: a selector byte, then (for the families) a type byte and the body.
void fuzz_one(ByteView input) {
  if (input.empty()) return;
  auto rest = input.subspan(1);
  auto typed = [&](void (*check)(std::uint64_t, ByteView)) {
    if (!rest.empty()) check(rest[0], rest.subspan(1));
  };
  switch (input[0] % 9) {
    case 0: check_frames(rest); break;
    case 1: typed(check_control); break;
    case 2: typed(check_conversation); break;
    case 3: typed(check_documents); break;
    case 4: typed(check_preview); break;
    case 5: check_event(rest); break;
    case 6: check_texts(rest); break;
    case 7: check_cbor(rest); break;
    default: typed(check_all_families); break;
  }
}

// ---- input generation ----

class Generator : RandomInputs {
 public:
  explicit Generator(std::uint64_t seed) : RandomInputs(seed) { seeds_ = seed_inputs(); }

  Bytes next() {
    switch (below(4)) {
      case 0: return structured();
      case 1: return mutate(seeds_[below(seeds_.size())]);
      case 2: return mutate(mutate(seeds_[below(seeds_.size())]));
      default: return text_input();
    }
  }

 private:

  // Valid encodings of each family as starting points.
  static std::vector<Bytes> seed_inputs() {
    namespace m = messages;
    m::ConversationId id{};
    id[0] = 1;
    m::Hash hash{};
    std::vector<Bytes> out;
    auto add = [&](std::uint8_t selector, const Bytes& frame) {
      auto parsed = **frame::parse(frame);
      Bytes input{selector, static_cast<std::uint8_t>(parsed.frame.type)};
      input.insert(input.end(), parsed.frame.body.begin(), parsed.frame.body.end());
      out.push_back(std::move(input));
      Bytes framed{0, 0};
      framed.insert(framed.end(), frame.begin(), frame.end());
      out.push_back(std::move(framed));
    };
    add(1, m::encode_control(m::Welcome{1, 0, 5, m::LinkKind::Relay, m::AgentState::Working,
                                        {m::ConversationSummary{id, "n", 1, 2, "t", 3}},
                                        {m::PreviewTarget{"w", 80, {81}}},
                                        {m::PortRange{1, 2}},
                                        "v",
                                        m::LocalProject{"d", "p", Bytes{1}, {"x"}, {"md"}}}));
    add(1, m::encode_control(m::Hello{1, 0, "a", Bytes(32, 1), id, 3, "cs"}));
    add(1, m::encode_control(m::UsageState{m::UsageSummary{{m::UsageDay{1, {1, 2, 3}}}, {},
                                                           {m::UsageConversation{id, "k", {1, 2, 3}}},
                                                           {m::UsageModel{"m", {1, 2, 3}}}, {4, 5, 6},
                                                           m::LimitWindow{1, 2}, std::nullopt, true}}));
    add(1, m::encode_control(m::GitOperationRequest{m::git_operation::Restore{"a", "b", "c"}}));
    add(1, m::encode_control(m::GitCommit{"h", {m::FileChange{"p", m::FileChangeKind::Added, 1, 2, true}}, 1, "b"}));
    add(1, m::encode_control(m::GitLog{"main", {m::Commit{"h", {"p"}, "a", 1, "d", {"t"}}}}));
    add(1, m::encode_control(m::TasksPage{{m::TaskInfo{1, "t", m::TaskState::Done, "c", m::TaskOrigin::Plan, "k",
                                                       1, 2, 3, {"i"}, "l"}},
                                          true,
                                          {m::TaskStateCount{m::TaskState::Todo, 2}}}));
    add(1, m::encode_control(m::TaskHistory{1, {m::TaskMove{m::TaskState::Todo, m::TaskState::Done, 5}}}));
    add(1, m::encode_control(m::TasksCreate{"c", "x", {m::NewTaskInfo{"n", m::TaskState::Backlog, {1}, "l"}},
                                            m::TaskOrigin::Plan}));
    add(1, m::encode_control(m::AgentInfo{"a", "1", {m::AgentModel{"i", "n"}}, {"low"}, true, "r"}));
    add(1, m::encode_control(m::CommandDone{1, -1, "/", "m"}));
    add(1, m::encode_control(m::SkillsState{{m::SkillState{"s", "1", m::SkillStatus::Changed}}}));
    add(2, m::encode_conversation(m::OlderPage{id, {m::Event{1, m::TextDelta{"a"}},
                                                    m::Event{2, m::TurnFinished{"s", m::TurnUsage{}, m::TurnChanges{}}},
                                                    m::Event{3, m::ScheduledRun{"n", "c", 1, 2, -1, true, "o"}}}}));
    add(2, m::encode_conversation(m::ConversationList{1, {m::ConversationSummary{id, "n", 1, 2, "t", 3}}}));
    add(2, m::encode_conversation(m::Prompt{"p", 1, 2, true, "m", "e", id}));
    add(2, m::encode_conversation(m::Attached{id, 5, true, 2}));
    add(3, m::encode_documents(m::Node{"d", {m::Item{"a", m::ItemKind::Directory, hash, 1, true, false}}}));
    add(3, m::encode_documents(m::DocWriteResult{20, "x", hash}));
    add(3, m::encode_documents(m::DocRequest{"p", hash, 7}));
    add(3, m::encode_documents(m::DocWriteChunk{Bytes(30, 7), true}));
    add(3, m::encode_documents(m::DocWriteChunk{Bytes(300, 7), false}));
    add(4, m::encode_preview(m::PreviewRefused{30, "x"}));
    for (const m::Event& recorded : {
             m::Event{9, m::ApprovalRequest{1, "d", 2}},
             m::Event{3, m::TurnFinished{"s", m::TurnUsage{1, 2, 3, 4, 5, "m", true, 1'700'000'000}, std::nullopt}},
             m::Event{1, m::PromptAccepted{"first line\r\nsecond", 1, 0}},
             m::Event{2, m::ConversationTopic{"t\u00e9ma"}},
         }) {
      Bytes event{5};
      auto body = m::encode_event_body(recorded);
      event.insert(event.end(), body.begin(), body.end());
      out.push_back(event);
    }
    m::PairingCode code{1, std::string(64, 'a'), "h:1", Bytes{1}, Bytes(32, 2), 3, "n", ""};
    Bytes pairing{6};
    auto text = m::build_pairing_code(code);
    pairing.insert(pairing.end(), text.begin(), text.end());
    out.push_back(pairing);
    return out;
  }

  void value(cbor::Writer& w, int depth) {
    switch (below(depth > 3 ? 9 : 12)) {
      case 0: w.unsigned_integer(below(30)); break;
      case 1: w.unsigned_integer(any() >> below(64)); break;
      case 2: w.negative_integer(any() >> below(64)); break;
      case 3: {
        static constexpr size_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33};
        w.bytes(Bytes(kLengths[below(8)], static_cast<std::uint8_t>(below(256))));
        break;
      }
      case 4: {
        static const std::string kFingerprint(64, 'a');
        static const std::string_view kTexts[] = {"", "a", "main", "žluťoučký", "0123456789abcdef0123456789abcdef",
                                                  "vmpair:1:", kFingerprint};
        w.text(kTexts[below(std::size(kTexts))]);
        break;
      }
      case 5: w.boolean(chance(50)); break;
      case 6: w.null(); break;
      case 7: w.floating(chance(50) ? 1.5 : -0.0); break;
      case 8: w.tag(below(5)), w.unsigned_integer(1); break;
      case 9:
      case 10: {
        size_t n = below(7);
        w.array(n);
        for (size_t i = 0; i < n; ++i) value(w, depth + 1);
        break;
      }
      default: {
        size_t n = below(4);
        w.map(n);
        for (size_t i = 0; i < n; ++i) value(w, depth + 1), value(w, depth + 1);
        break;
      }
    }
  }

  // A body of random keys and values for a random reader and type.
  Bytes structured() {
    Bytes out{static_cast<std::uint8_t>(1 + below(8)), static_cast<std::uint8_t>(below(70))};
    cbor::Writer w(out);
    size_t n = below(10);
    w.map(n);
    for (size_t i = 0; i < n; ++i) {
      w.unsigned_integer(chance(90) ? below(17) : below(300));
      value(w, 1);
    }
    return out;
  }

  Bytes mutate(Bytes input) {
    static constexpr std::uint8_t kInteresting[] = {0x00, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1f, 0x3b, 0x5b, 0x5f,
                                                    0x7f, 0x80, 0x9b, 0x9f, 0xbb, 0xbf, 0xc0, 0xdb, 0xf4, 0xf5,
                                                    0xf6, 0xf8, 0xf9, 0xfb, 0xff, 0x40, 0xc0};
    return RandomInputs::mutate(std::move(input), {.interesting = kInteresting, .filler = 0, .longest_slice = 16,
                                                   .reader_percent = 10, .readers = 9});
  }

  Bytes text_input() {
    static const char* kPieces[] = {"vmpair:1:", "vmseed:1:", "https://vemor.app/p#", " ", "\n", "=", "+", "/",
                                    "AAAA", "oQEB", "-_", "\u00a0", "Zg", "vmpair:"};
    Bytes out{6};
    for (size_t n = below(12); n > 0; --n) {
      std::string_view piece = kPieces[below(std::size(kPieces))];
      out.insert(out.end(), piece.begin(), piece.end());
    }
    if (chance(50)) {
      auto seed = seeds_.back();  // the pairing code
      out.insert(out.end(), seed.begin() + 1, seed.end());
    }
    return chance(50) ? mutate(out) : out;
  }

  std::vector<Bytes> seeds_;
};

// Unused where libFuzzer brings the main.
[[maybe_unused]] int run(int argc, char** argv) {
  return run_fuzzer<Generator>(argc, argv, "wire_fuzz", fuzz_one, "messages decoded and re-encoded");
}

}  // namespace
}  // namespace vemor::fuzz

VEMOR_FUZZ_ENTRY_POINTS(vemor::fuzz::fuzz_one, vemor::fuzz::run)
