// Figures of the Prompt road through the built Server, with the stand-in
// agent host under node and two phones attached to the Conversation, each
// beside its reference from the same run:
// - latency, p50 and p99 of 1,000: a `tool_start` line written by the host
//   to its Event at the phones, and a `text` line to the Event that carries
//   it; beside the same lines through a plain pipe from node and one flushed
//   append to a Conversation log, before the Server starts and, 3 ms apart,
//   in the same seconds as the `tool_start` lines;
// - throughput: 10,000 `tool_start` lines at full speed, in events/s at the
//   phones, beside the store's own append rate; the same in a Conversation
//   that already holds 100,000 events; 100,000 `text` lines in lines/s and
//   MB/s.
// The state directory is on the disk of the temporary folder (not tmpfs).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMOR_BENCH=ON
//   ninja -C build/bench vemor-server prompt_road_bench && build/bench/prompt_road_bench
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <thread>

#include "kernel/src/frame.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "server/src/state/store.h"
#include "tests/support/running_server.h"
#include "tests/support/session_client.h"

namespace {

using namespace vemor;
using namespace vemor::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "prompt_road_bench: %s\n", what.c_str());
  std::exit(1);
}

// Monotonic nanoseconds, the clock node's process.hrtime reads too.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void print_latency(const char* what, const std::vector<double>& ms) {
  std::printf("  %-44s p50 %7.3f ms   p99 %7.3f ms   (%zu)\n", what, percentile(ms, 0.5), percentile(ms, 0.99),
              ms.size());
}

std::string stand_in() { return (source_dir() / "tests/fixtures/agent_host.mjs").string(); }

// Node writes 1,000 stamped lines 3 ms apart into a pipe; the milliseconds
// from each stamp to its arrival here.
std::vector<double> pipe_latencies() {
  auto script =
      "const n=1000;let i=0;const f=()=>{if(i++>=n)return;"
      "process.stdout.write(String(process.hrtime.bigint())+'\\n');setTimeout(f,3);};f();";
  int out[2];
  if (::pipe(out) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execlp("node", "node", "-e", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::vector<double> ms;
  std::string pending;
  char buffer[4096];
  while (true) {
    auto n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    auto arrived = now_ns();
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      auto stamp = std::stoull(pending.substr(0, end));
      pending.erase(0, end + 1);
      ms.push_back(static_cast<double>(arrived - stamp) / 1e6);
    }
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

// One event appended and flushed to a Conversation log, as the Server does.
std::vector<double> append_latencies(const std::filesystem::path& state_dir, int count) {
  auto store = store::load_server_state(state_dir).value();
  auto id = store.create_conversation(1).value();
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (!store.record_event(id, messages::ToolStarted{"t", std::to_string(i)}, 1)) die("append");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

// Flushed appends to a Conversation log of its own, one every 3 ms, until
// `stop`; the milliseconds each took.
std::vector<double> paced_appends(const std::filesystem::path& state_dir, const std::atomic<bool>& stop) {
  auto store = store::load_server_state(state_dir).value();
  auto id = store.create_conversation(1).value();
  std::vector<double> ms;
  auto next = Clock::now();
  for (int i = 0; !stop; ++i) {
    auto start = Clock::now();
    if (!store.record_event(id, messages::ToolStarted{"t", std::to_string(i)}, 1)) die("append");
    auto end = Clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    next = std::max(next + 3ms, end);
    std::this_thread::sleep_until(next);
  }
  return ms;
}

// A log of `count` events written whole, as if recorded over a long time.
void write_long_log(const std::filesystem::path& state_dir, const messages::ConversationId& id, std::size_t count) {
  Bytes frames;
  for (std::size_t seq = 1; seq <= count; ++seq) {
    auto frame = messages::encode_event_frame(messages::Event{seq, messages::TextDelta{"an earlier answer, "}});
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  if (!store::append_event_frames(store::conversation_dir(state_dir, id), frames, 0)) die("long log");
}

struct Bench {
  RunningServer r;
  std::filesystem::path host_log = r.dir / "host.log";
  Phone a, b;
  messages::ConversationId id{};
  std::uint32_t request = 0;
  identity::ServerIdentity first = identity::generate("phone").value();
  identity::ServerIdentity second = identity::generate("phone").value();
  bool paired = false;

  void start() {
    r.start({"--agent", "node", stand_in(), "log=" + host_log.string()});
    if (!r.server->wait_for("agent: the host is ready")) die("the host did not start");
    // Paired at the first start; the same phones come back after a restart.
    bool pair = !paired;
    paired = true;
    std::optional<Bytes> token;
    if (pair) token = pairing_token(r.server->pairing_code().value());
    a = connect_phone(r.rt, r.port, r.fingerprint, first, token);
    if (pair) token = pairing_token(printed_code(r.run({"pair"})));
    b = connect_phone(r.rt, r.port, r.fingerprint, second, token);
    if (!a.control || !b.control || !a.open_conversation() || !b.open_conversation()) die("phones");
  }

  void attach(std::optional<messages::ConversationId> conversation) {
    for (auto* phone : {&a, &b}) {
      if (!phone->conversation->send(messages::Attach{conversation, 0, 1})) die("attach");
      auto attached = phone->next<messages::Attached>(60s);
      if (!attached) die("attached: " + attached.error().joined());
      id = attached->conversation;
      // The tail's turn, if any.
      while (true) {
        auto more = phone->conversation->recv(300ms);
        if (!more || !*more) break;
      }
    }
  }

  // Sends the Prompt and hands every event of both phones to `seen` (with
  // its arrival) until each phone has its TurnFinished.
  void turn(const std::string& text, const std::function<void(int phone, const messages::Event&, std::uint64_t)>& seen) {
    if (!a.conversation->send(messages::Prompt{.text = text, .request_id = ++request})) die("prompt");
    // The phones are read on two threads; their events are noted one at a time.
    std::mutex noting;
    auto note = [&](int phone, const messages::Event& e, std::uint64_t at) {
      std::lock_guard lock(noting);
      seen(phone, e, at);
    };
    std::thread second([&] { follow(1, note); });
    follow(0, note);
    second.join();
  }

  void follow(int which, const std::function<void(int, const messages::Event&, std::uint64_t)>& seen) {
    auto& phone = which == 0 ? a : b;
    while (true) {
      auto message = phone.conversation->recv(120s);
      if (!message || !*message) die("the turn did not end");
      auto arrived = now_ns();
      auto* event = std::get_if<messages::Event>(&**message);
      if (!event) continue;
      seen(which, *event, arrived);
      if (std::holds_alternative<messages::TurnFinished>(event->kind)) return;
    }
  }
};

// Events/s of a full-speed burst of tool starts at the slower phone.
double tool_burst(Bench& bench, int count) {
  std::uint64_t began[2] = {0, 0}, ended[2] = {0, 0};
  int tools[2] = {0, 0};
  bench.turn(fmt::format("tools:{}", count), [&](int phone, const messages::Event& e, std::uint64_t at) {
    if (std::holds_alternative<messages::PromptAccepted>(e.kind)) began[phone] = at;
    if (std::holds_alternative<messages::ToolStarted>(e.kind)) {
      ++tools[phone];
      ended[phone] = at;
    }
  });
  if (tools[0] != count || tools[1] != count) die("tool events lost");
  double slowest = std::max(ended[0] - began[0], ended[1] - began[1]) / 1e9;
  return count / slowest;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("Prompt road: stand-in agent host under node, two phones, state directory on %s\n",
              std::filesystem::temp_directory_path().c_str());

  Bench bench;
  auto pipe = pipe_latencies();
  auto appends = append_latencies(bench.r.dir / "append-reference", 1000);
  double append_rate = 1000.0 / (std::accumulate(appends.begin(), appends.end(), 0.0) / 1000.0);

  bench.start();
  bench.attach(std::nullopt);

  std::printf("\nLatency (1,000 lines 3 ms apart)\n");
  print_latency("plain pipe from node (reference)", pipe);
  print_latency("one flushed log append (reference)", appends);
  std::vector<double> tool_ms, text_ms;
  // The disk is shared: flushed appends at the same pace in the same seconds
  // show what a flush cost while the tool_start lines were recorded.
  std::atomic<bool> turn_over{false};
  std::vector<double> beside;
  std::thread appending([&] { beside = paced_appends(bench.r.dir / "append-beside", turn_over); });
  bench.turn("stamped-tools:1000:3", [&](int, const messages::Event& e, std::uint64_t at) {
    if (auto* tool = std::get_if<messages::ToolStarted>(&e.kind)) {
      tool_ms.push_back(static_cast<double>(at - std::stoull(tool->detail)) / 1e6);
    }
  });
  turn_over = true;
  appending.join();
  print_latency("tool_start line -> Event at the phones", tool_ms);
  print_latency("flushed appends 3 ms apart, same seconds (ref.)", beside);
  bench.turn("stamped-text:1000:3", [&](int, const messages::Event& e, std::uint64_t at) {
    auto* delta = std::get_if<messages::TextDelta>(&e.kind);
    if (!delta) return;
    for (auto piece : text::split(delta->text, ' ')) {
      if (!piece.empty()) text_ms.push_back(static_cast<double>(at - std::stoull(std::string(piece))) / 1e6);
    }
  });
  print_latency("text line -> Event at the phones", text_ms);
  std::printf("  targets (p50): tool_start <= %.3f ms (pipe + flush + 3), text <= %.3f ms (60 + the same)\n",
              percentile(pipe, 0.5) + percentile(appends, 0.5) + 3,
              60 + percentile(pipe, 0.5) + percentile(appends, 0.5) + 3);
  std::printf("  target (p99): tool_start <= %.3f ms (append p99 + 10), %.3f ms with the appends of the same seconds\n",
              percentile(appends, 0.99) + 10, percentile(beside, 0.99) + 10);

  std::printf("\nThroughput\n");
  std::printf("  %-44s %9.0f appends/s\n", "store append rate (reference)", append_rate);
  double fresh = tool_burst(bench, 10000);
  std::printf("  %-44s %9.0f events/s  (%.2fx the append rate)\n", "10,000 tool_start, new Conversation", fresh,
              fresh / append_rate);

  // 100,000 text lines of 100 bytes.
  std::uint64_t began = 0, ended = 0;
  std::size_t bytes = 0;
  bench.turn("texts:100000:100", [&](int phone, const messages::Event& e, std::uint64_t at) {
    if (phone != 0) return;
    if (std::holds_alternative<messages::PromptAccepted>(e.kind)) began = at;
    if (auto* delta = std::get_if<messages::TextDelta>(&e.kind)) {
      bytes += delta->text.size();
      ended = at;
    }
  });
  double seconds = static_cast<double>(ended - began) / 1e9;
  std::printf("  %-44s %9.0f lines/s  %.1f MB/s  (%zu bytes)\n", "100,000 text lines of 100 B", 100000 / seconds,
              static_cast<double>(bytes) / 1e6 / seconds, bytes);

  // The same burst in a Conversation that holds 100,000 events already.
  bench.r.server->signal(SIGTERM);
  bench.r.server->wait_exit(30s);
  auto long_id = crypto::random_array<16>();
  write_long_log(bench.r.state(), long_id, 100000);
  bench.start();
  bench.attach(long_id);
  double long_rate = tool_burst(bench, 10000);
  std::printf("  %-44s %9.0f events/s  (%.2fx the append rate, %.2fx the new Conversation)\n",
              "10,000 tool_start, 100,000 events before", long_rate, long_rate / append_rate, long_rate / fresh);
  bench.r.server->signal(SIGTERM);
  bench.r.server->wait_exit(30s);
  return 0;
}
