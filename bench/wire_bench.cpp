// Encode and decode rates of typical frames: a TextDelta event, a Node
// listing of 200 items, a 64 KiB DocChunk. Messages/s is items_per_second,
// MB/s bytes_per_second (frame bytes).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMOR_BENCH=ON
//   cmake --build build/bench --target wire_bench && build/bench/wire_bench
#include <benchmark/benchmark.h>

#include "kernel/src/frame.h"
#include "kernel/src/messages/conversation.h"
#include "kernel/src/messages/documents.h"

namespace vemor::messages {
namespace {

ConversationMessage text_delta() {
  return Event{1234, TextDelta{"Tady je kus odpovědi Agenta, jak ji streamuje po slovech do Konverzace. "}};
}

DocumentsMessage node_listing() {
  Node node{"dokumenty/projekt", {}};
  for (int i = 0; i < 200; ++i) {
    Hash hash;
    hash.fill(static_cast<std::uint8_t>(i));
    node.items.push_back(Item{"složka/poznámka-" + std::to_string(i) + ".md",
                              i % 10 == 0 ? ItemKind::Directory : ItemKind::File, hash,
                              static_cast<std::uint64_t>(i) * 1000, i % 10 == 0, i % 7 == 0});
  }
  return node;
}

DocumentsMessage doc_chunk() {
  Bytes data(64 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  return DocChunk{65536, std::move(data)};
}

template <class Message, class Encode>
void run_encode(benchmark::State& state, const Message& message, Encode encode) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto frame = encode(message);
    bytes += frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <class Message, class Encode, class Decode>
void run_decode(benchmark::State& state, const Message& message, Encode encode, Decode decode) {
  auto frame = encode(message);
  for (auto _ : state) {
    auto parsed = frame::parse(frame);
    auto& f = (**parsed).frame;
    auto decoded = decode(f.type, f.body);
    benchmark::DoNotOptimize(decoded->index());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void EncodeTextDelta(benchmark::State& state) { run_encode(state, text_delta(), encode_conversation); }
void DecodeTextDelta(benchmark::State& state) {
  run_decode(state, text_delta(), encode_conversation, decode_conversation);
}
void EncodeNode200(benchmark::State& state) { run_encode(state, node_listing(), encode_documents); }
void DecodeNode200(benchmark::State& state) { run_decode(state, node_listing(), encode_documents, decode_documents); }
void EncodeDocChunk64K(benchmark::State& state) { run_encode(state, doc_chunk(), encode_documents); }
void DecodeDocChunk64K(benchmark::State& state) {
  run_decode(state, doc_chunk(), encode_documents, decode_documents);
}

BENCHMARK(EncodeTextDelta);
BENCHMARK(DecodeTextDelta);
BENCHMARK(EncodeNode200);
BENCHMARK(DecodeNode200);
BENCHMARK(EncodeDocChunk64K);
BENCHMARK(DecodeDocChunk64K);

}  // namespace
}  // namespace vemor::messages

BENCHMARK_MAIN();
