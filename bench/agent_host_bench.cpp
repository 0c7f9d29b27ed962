// Figures of the agent host's side of the Server, each beside its reference
// from the same run:
//   - FromAgent decoding of a typical mix of host lines, in lines/s and MB/s,
//     beside nlohmann's plain parse of the same lines;
//   - a real node child (the stand-in host flooding text) read through the
//     output reader into the event queue, beside the same child's output
//     read through a plain pipe;
//   - the built Server taking 1 GiB of text from the stand-in into a
//     Conversation: the growth of its peak resident memory;
//   - `setup-agent` with a signed-in Claude Code stand-in, beside the
//     stand-in's own `auth status --json` (median of 30 runs each);
//   - the Claude Code locator over a PATH of 200 entries, beside
//     `sh -c 'command -v claude'` on the same PATH;
//   - a sign-in dialog's output (64 KiB, 1 MiB) made plain text, beside
//     sed stripping its escape sequences, and replayed on a screen for the
//     token, beside the plain text (peak memory of each);
//   - a sign-in from a paired phone (median of 20): the link written to
//     phase 1 at the phone, the code sent to phase 3, each beside the
//     stand-in dialog's own time for its part.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMOR_BENCH=ON
//   cmake --build build/bench --target agent_host_bench vemor-server && build/bench/agent_host_bench
#include <signal.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/rt/queue.h"
#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "platform/text.h"
#include "server/src/agent/io.h"
#include "server/src/agent/protocol.h"
#include "server/src/login/locate.h"
#include "server/src/login/scan.h"
#include "tests/support/claude_stand_in.h"
#include "tests/support/running_server.h"
#include "tests/support/session_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace vemor;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kConversation = "0123456789abcdef0123456789abcdef";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string fixture() { return (testing::source_dir() / "tests/fixtures/agent_host.mjs").string(); }

// --- decoding -----------------------------------------------------------------

// What a host writes in a working session: mostly text pieces, tools with
// their output, now and then an approval, a plan, the end of a turn, a port.
// The keys in the order a host writes them, "type" first; with `sorted`, in
// the order of their names, as a writer that sorts them would put them.
std::vector<std::string> typical_lines(std::size_t count, bool sorted = false) {
  std::mt19937 random(7);
  const std::string words[] = {"soubor", "funkce", "test", "the", "value", "změna", "řádek", "return", "{", "}",
                               "const", "auto", "Ještě", "opravím", "import"};
  auto sentence = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += words[random() % std::size(words)] + " ";
    return out;
  };
  std::vector<std::string> out;
  out.reserve(count);
  std::string id(kConversation);
  for (std::size_t i = 0; i < count; ++i) {
    nlohmann::ordered_json line;
    auto pick = random() % 100;
    if (pick < 70) {
      line = {{"type", "text"}, {"conversation", id}, {"text", sentence(2 + random() % 30)}};
    } else if (pick < 80) {
      line = {{"type", "tool_start"}, {"conversation", id}, {"name", "Bash"}, {"detail", sentence(6)}};
    } else if (pick < 90) {
      line = {{"type", "tool_end"}, {"conversation", id}, {"exit_code", 0}, {"output", sentence(80)}};
    } else if (pick < 93) {
      line = {{"type", "approval_request"}, {"conversation", id}, {"approval_id", i}, {"description", sentence(10)},
              {"expires_in_s", 300}};
    } else if (pick < 95) {
      line = {{"type", "plan"}, {"conversation", id}, {"items", {sentence(5), sentence(7), sentence(4)}}};
    } else if (pick < 98) {
      line = {{"type", "turn_end"},
              {"conversation", id},
              {"summary", sentence(8)},
              {"usage",
               {{"cost_micro_usd", 12345}, {"input_tokens", 2000}, {"output_tokens", 300}, {"cache_read_tokens", 100},
                {"cache_write_tokens", 50}, {"model", "claude"}, {"subscription", true}}}};
    } else if (pick < 99) {
      line = {{"type", "port"}, {"conversation", id}, {"port", 5173}, {"opened", true}};
    } else {
      line = {{"type", "limits"},
              {"five_hour", {{"utilization", 0.25}, {"resets_at", 1700000000}}},
              {"seven_day", {{"utilization", 0.5}, {"resets_at", 1700500000}}}};
    }
    out.push_back(sorted ? nlohmann::json(line).dump() : line.dump());
  }
  return out;
}

template <class F>
double best_seconds(int runs, F&& body) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    body();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void decoding() {
  auto lines = typical_lines(200'000);
  auto sorted = typical_lines(200'000, true);
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  std::size_t failures = 0;
  double ours = best_seconds(5, [&] {
    for (const auto& l : lines) {
      auto message = agent::deserialize_from_agent(l);
      if (!message) ++failures;
    }
  });
  double ours_sorted = best_seconds(5, [&] {
    for (const auto& l : sorted) {
      auto message = agent::deserialize_from_agent(l);
      if (!message) ++failures;
    }
  });
  std::size_t parsed = 0;
  double reference = best_seconds(5, [&] {
    for (const auto& l : lines) parsed += nlohmann::json::parse(l).size();
  });
  if (failures) std::printf("  (%zu lines were not read)\n", failures / 10);
  double mb = static_cast<double>(bytes) / 1e6;
  double n = static_cast<double>(lines.size());
  std::printf("FromAgent decoding, %zu lines of a typical mix (%.1f MB), best of 5:\n", lines.size(), mb);
  std::printf("  deserialize_from_agent  %10.0f lines/s  %7.1f MB/s\n", n / ours, mb / ours);
  std::printf("  the same, keys sorted   %10.0f lines/s  %7.1f MB/s  (type no longer first)\n", n / ours_sorted,
              mb / ours_sorted);
  std::printf("  nlohmann::json::parse   %10.0f lines/s  %7.1f MB/s\n", n / reference, mb / reference);
  std::printf("  ratio %.2fx (target at least 0.5x)\n\n", reference / ours);
}

// --- a node child through the reader ---------------------------------------------

process::Command flooding_host(std::size_t bytes) {
  process::Command command;
  command.program = "node";
  command.args = {fixture(), "conversation=" + std::string(kConversation), "flood=" + std::to_string(bytes)};
  command.environment = process::inherited_environment();
  command.in = process::Stdio::null;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::null;
  return command;
}

double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

struct Flow {
  double seconds = 0;
  double cpu = 0;  // this process's, reading
  std::size_t bytes = 0;     // output bytes
  std::size_t messages = 0;  // messages in the queue
};

asio::awaitable<Flow> through_reader(asio::any_io_executor executor, std::size_t bytes) {
  Flow flow;
  auto start = Clock::now();
  auto cpu = cpu_seconds();
  auto child = process::Child::spawn(executor, flooding_host(bytes)).value();
  auto [events, receiver] = rt::Queue<agent::HostMessage>::bounded(256);
  auto [input, input_receiver] = rt::Queue<agent::ToAgent>::unbounded();
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  rt::spawn(executor, agent::agent_host_stdout_reader(child.take_stdout(), std::move(events), input, generation, 1),
            "reader");
  while (auto received = co_await receiver.recv()) {
    const agent::FromAgent* message = &received->message;
    ++flow.messages;
    if (const auto* text = std::get_if<agent::from_agent::Text>(&*message)) flow.bytes += text->text.size();
    if (std::holds_alternative<agent::from_agent::Unavailable>(*message)) break;
  }
  (void)co_await child.wait();
  flow.seconds = seconds_since(start);
  flow.cpu = cpu_seconds() - cpu;
  co_return flow;
}

asio::awaitable<Flow> through_pipe(asio::any_io_executor executor, std::size_t bytes) {
  Flow flow;
  auto start = Clock::now();
  auto cpu = cpu_seconds();
  auto child = process::Child::spawn(executor, flooding_host(bytes)).value();
  auto output = child.take_stdout();
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto n = co_await output.read_some(std::span<char>(buffer.data(), buffer.size()));
    if (!n || *n == 0) break;
    flow.bytes += *n;
    flow.messages += static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + static_cast<long>(*n), '\n'));
  }
  (void)co_await child.wait();
  flow.seconds = seconds_since(start);
  flow.cpu = cpu_seconds() - cpu;
  co_return flow;
}

void node_child() {
  constexpr std::size_t kBytes = 512 * 1024 * 1024;
  rt::Runtime runtime(std::getenv("BENCH_THREADS") ? std::atoi(std::getenv("BENCH_THREADS")) : 2);
  // One run each to warm node's and the file system's caches, then the best of 3.
  Flow reader{1e9}, pipe{1e9};
  for (int i = 0; i < 4; ++i) {
    // The reader and the queue's consumer take turns on one strand, as the
    // Server's host tasks and its event pump do.
    asio::any_io_executor strand = asio::make_strand(runtime.executor());
    auto r = runtime.block_on(asio::co_spawn(strand, through_reader(strand, kBytes), asio::use_awaitable));
    auto p = runtime.block_on(through_pipe(runtime.executor(), kBytes));
    if (i == 0) continue;
    if (r.seconds < reader.seconds) reader = r;
    if (p.seconds < pipe.seconds) pipe = p;
  }
  double total_mb = static_cast<double>(pipe.bytes) / 1e6;
  std::printf("A node child flooding %zu MiB of text in 1000-byte pieces, best of 3:\n", kBytes >> 20);
  std::printf("  reader into the queue   %7.1f MB/s of output  %9.0f messages/s  (%zu messages, %.2f s, CPU %.2f s)\n",
              total_mb / reader.seconds, static_cast<double>(reader.messages) / reader.seconds, reader.messages,
              reader.seconds, reader.cpu);
  std::printf("  plain pipe              %7.1f MB/s of output  %9.0f lines/s     (%zu lines, %.2f s, CPU %.2f s)\n",
              total_mb / pipe.seconds, static_cast<double>(pipe.messages) / pipe.seconds, pipe.messages,
              pipe.seconds, pipe.cpu);
  std::printf("  ratio %.2fx (target at least 0.8x)\n\n", pipe.seconds / reader.seconds);
}

// --- 1 GiB through the Server --------------------------------------------------------

long status_kb(pid_t pid, const char* field) {
  auto status = fs::read_file(fmt::format("/proc/{}/status", pid)).value_or("");
  std::smatch match;
  if (std::regex_search(status, match, std::regex(std::string(field) + R"(:\s+(\d+) kB)"))) {
    return std::stol(match[1]);
  }
  return -1;
}

// The last bytes of a file; empty when it cannot be read.
std::string tail_of(const std::filesystem::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  auto size = static_cast<std::size_t>(in.tellg());
  auto from = size > n ? size - n : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string out(size - from, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

struct Flooded {
  double seconds = 0;
  long before_kb = 0, peak_kb = 0;
  std::uintmax_t log_bytes = 0;
};

// The built Server with the stand-in flooding `bytes` of text for the
// Conversation `target`, then saying "done" in the Conversation of the log
// watched. The Server's resident memory before and at its peak.
Flooded flood(std::string_view target, std::size_t bytes) {
  // On tmpfs: every event is flushed to disk, and the figure here is memory,
  // not the disk's flush rate.
  std::filesystem::path root = "/dev/shm/vemor-agent-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(root / "project");
  std::filesystem::create_directories(root / "state" / "conversations" / kConversation);
  // The Server keeps its key there and starts only in a folder of its own.
  std::filesystem::permissions(root / "state", std::filesystem::perms::owner_all);
  auto done = fmt::format(R"(emit={{"type":"text","conversation":"{}","text":"done"}})", kConversation);
  auto args = testing::start_args(root / "project", root / "state",
                                  {"--agent", "node", fixture(), "conversation=" + std::string(target), "sleep=1500",
                                   "flood=" + std::to_string(bytes), done});
  testing::ServerProcess server(args);
  if (!server.wait_for("agent: the host is ready")) {
    std::fprintf(stderr, "the Server's host did not start:\n%s\n", server.output().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Flooded out;
  out.before_kb = status_kb(server.pid(), "VmRSS");
  auto log = root / "state" / "conversations" / kConversation / "events.frames";
  // The host starts 1.5 s after it said "ready"; 0.5 s of that passed above.
  auto start = Clock::now() + std::chrono::seconds(1);
  // The "done" event is the last: written 60 ms after it came, it ends the log.
  while (seconds_since(start) < 900) {
    if (tail_of(log, 64).find("done") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  out.seconds = seconds_since(start);
  out.peak_kb = status_kb(server.pid(), "VmHWM");
  std::error_code ec;
  out.log_bytes = std::filesystem::file_size(log, ec);
  server.signal(SIGINT);
  (void)server.wait_exit();
  std::filesystem::remove_all(root, ec);
  return out;
}

void flood_through_server() {
  constexpr std::size_t kBytes = std::size_t{1} << 30;
  auto report = [](const char* what, const Flooded& f) {
    std::printf("  %s\n", what);
    std::printf("    %.1f s (%.0f MB/s of text), log %.0f MiB; resident %ld KiB before, peak %ld KiB\n", f.seconds,
                static_cast<double>(kBytes) / 1e6 / f.seconds, static_cast<double>(f.log_bytes) / 1048576.0,
                f.before_kb, f.peak_kb);
    std::printf("    peak growth %.1f MiB\n", static_cast<double>(f.peak_kb - f.before_kb) / 1024.0);
  };
  std::printf("1 GiB of text from the stand-in host through the built Server (state on tmpfs):\n");
  // An id that names no Conversation: read, merged and dropped by the
  // handler. What the way from the host to the handler holds.
  auto dropped = flood("zz", kBytes);
  report("for no Conversation (reader, queue, pump, handler):", dropped);
  std::printf("    target: below 64 MiB\n");
  // Into a Conversation: its events stay in memory for the Server's life, so
  // the gigabyte itself is held.
  auto kept = flood(kConversation, kBytes);
  report("into one Conversation (its events are kept in memory by design):", kept);
  std::printf("    beyond the text kept: %.1f MiB\n",
              static_cast<double>(kept.peak_kb - kept.before_kb) / 1024.0 - static_cast<double>(kBytes) / 1048576.0);
}

// --- sign-in ------------------------------------------------------------------

double median_seconds(std::size_t runs, const std::function<void()>& once) {
  std::vector<double> times;
  for (std::size_t i = 0; i < runs; ++i) {
    auto start = Clock::now();
    once();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void sign_in() {
  testing::TempDir dir;
  testing::RunOptions options;
  options.env = {{"HOME", (dir / "home").string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  std::vector<std::string> setup{"--state-dir", (dir / "state").string(), "setup-agent", "--dir", dir.path().string()};
  auto reference = median_seconds(30, [&] {
    testing::run_program({testing::claude_stand_in().string(), "auth", "status", "--json"}, options);
  });
  auto ours = median_seconds(30, [&] { testing::run_server(setup, options); });
  std::printf("setup-agent, Claude Code signed in (median of 30):\n");
  std::printf("  the stand-in's auth status --json alone: %8.2f ms\n", reference * 1e3);
  std::printf("  setup-agent:                              %8.2f ms  (%.2fx the reference)\n", ours * 1e3,
              ours / reference);

  // 200 directories, the program in the last one.
  std::string path;
  for (int i = 0; i < 200; ++i) {
    auto d = dir / ("p" + std::to_string(i));
    std::filesystem::create_directories(d);
    if (!path.empty()) path += ':';
    path += d.string();
  }
  auto last = dir / "p199" / "claude";
  (void)fs::write_file(last, "#!/bin/sh\n", 0755);
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("VEMOR_CLAUDE");
  constexpr int kLookups = 2000;
  auto start = Clock::now();
  std::size_t found = 0;
  for (int i = 0; i < kLookups; ++i) found += login::locate_claude_cli({}, std::nullopt).program == last.string();
  auto locate = seconds_since(start) / kLookups;
  testing::RunOptions shell;
  shell.env = {{"PATH", path}};
  auto command_v = median_seconds(30, [&] { testing::run_program({"/bin/sh", "-c", "command -v claude"}, shell); });
  std::printf("finding claude on a PATH of 200 entries (found %zu of %d):\n", found, kLookups);
  std::printf("  sh -c 'command -v claude' (median of 30): %8.3f ms\n", command_v * 1e3);
  std::printf("  login::locate_claude_cli (mean of %d):   %8.3f ms  (%.3fx the reference)\n", kLookups, locate * 1e3,
              locate / command_v);
}

// --- the sign-in dialog's output ------------------------------------------------

// What a vendor's dialog prints while it works: coloured status lines, a
// spinner redrawn in place, cursor moves, now and then a title.
std::string dialog_output(std::size_t bytes) {
  std::mt19937 random(11);
  const std::string pieces[] = {
      "\x1b[1m\x1b[36mWorking on it\x1b[0m, please wait…\r\n",
      "\x1b[2K\x1b[1G\x1b[33m⠋\x1b[0m Checking the account\r",
      "\x1b[?25l\x1b[3;1HSigning in to the service\x1b[K\r\n\x1b[?25h",
      "Browser did not open? Use the url below to sign in:\r\n",
      "\x1b]0;claude\x07\x1b[2Cstep\x1b[10Gdone\r\n",
      "Paste code here if prompted > \x1b[6n",
  };
  std::string out;
  while (out.size() < bytes) out += pieces[random() % std::size(pieces)];
  out.resize(bytes);
  return std::string(text::first_bytes(out, bytes));
}

// The growth of this process's peak resident memory while `body` runs.
long peak_growth_kb(const std::function<void()>& body) {
  auto status_kb = [](std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return 0L;
  };
  // Freed memory goes back to the system, then the peak is reset to what is
  // resident now.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  auto before = status_kb("VmRSS:");
  body();
  return status_kb("VmHWM:") - before;
}

void dialog_scanning() {
  testing::TempDir dir;
  std::printf("the sign-in dialog's output (median of 20):\n");
  for (std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20}) {
    auto output = dialog_output(size);
    auto file = dir / "output";
    (void)fs::write_file(file, output);
    auto sed = median_seconds(20, [&] {
      testing::run_program({"/bin/sed", "-E", "s/\\x1b\\[[0-9;?]*[A-Za-z]//g", file.string()});
    });
    auto sed_empty = median_seconds(20, [&] {
      testing::run_program({"/bin/sed", "-E", "s/\\x1b\\[[0-9;?]*[A-Za-z]//g", "/dev/null"});
    });
    std::size_t sink = 0;
    auto plain_peak = peak_growth_kb([&] { sink += login::plain_terminal_text(output).size(); });
    auto replay_peak = peak_growth_kb([&] { sink += login::replay_screen_token(output).has_value(); });
    auto plain = median_seconds(20, [&] { sink += login::plain_terminal_text(output).size(); });
    auto replay = median_seconds(20, [&] { sink += login::replay_screen_token(output).has_value(); });
    // What the dialog's reader does after each 4 KiB read: follow the
    // output, beside looking at all of it again each time.
    auto follow = median_seconds(3, [&] {
      login::OutputScan scan;
      for (std::size_t end = 4096; end <= output.size(); end += 4096) {
        std::string_view so_far(output.data(), end);
        sink += scan.login_url(so_far).has_value() + scan.oauth_error(so_far).has_value();
      }
    });
    auto again = median_seconds(3, [&] {
      for (std::size_t end = 4096; end <= output.size(); end += 4096) {
        std::string_view so_far(output.data(), end);
        sink += login::find_login_url(so_far).has_value() + login::find_oauth_error(so_far).has_value();
      }
    });
    std::printf("  %zu KiB (%zu):\n", size >> 10, sink % 2);
    std::printf("    sed -E 's/\\x1b\\[[0-9;?]*[A-Za-z]//g': %9.3f ms (%.3f ms of it starting sed on nothing)\n",
                sed * 1e3, sed_empty * 1e3);
    std::printf("    plain_terminal_text:                 %9.3f ms  (%.3fx sed, %.3fx sed less its start)\n",
                plain * 1e3, plain / sed, plain / std::max(sed - sed_empty, 1e-9));
    std::printf("    replay_screen_token:                 %9.3f ms  (%.2fx plain_terminal_text)\n", replay * 1e3,
                replay / plain);
    std::printf("    peak memory growth: plain_terminal_text %ld KiB, replay_screen_token %ld KiB (output %zu KiB)\n",
                plain_peak, replay_peak, size >> 10);
    std::printf("    link and error search after every 4 KiB read: followed %.3f ms, all output again %.3f ms "
                "(%.1fx)\n",
                follow * 1e3, again * 1e3, again / follow);
  }
}

// --- sign-in from a phone -------------------------------------------------------

// A Claude Code stand-in whose dialog notes its own times (ns): its start,
// just before the link is written, the code read, the token written.
constexpr std::string_view kTimedClaude = R"sh(#!/bin/sh
case "$1 $2" in
  "auth status") echo '{"loggedIn": false}'; exit 0 ;;
esac
[ "$1" = --version ] && { echo '2.0.0 (Claude Code)'; exit 0; }
[ "$1" = setup-token ] || exit 0
started=$(date +%s%N)
stty -echo -icanon min 1 time 0
printf '\033[1m\033[36mWelcome to Claude Code\033[0m\r\n\033[6n'
dd bs=1 count=6 >/dev/null 2>&1
stty icanon
linked=$(date +%s%N)
printf 'Browser did not open? Use the url below to sign in:\r\n\r\n'
printf 'https://claude.ai/oauth/authorize?code=true&client_id=standin&code_challenge=c&state=s\r\n\r\n'
printf 'Paste code here if prompted > '
IFS= read -r code
read_at=$(date +%s%N)
printf '\r\n\033[32mLong-lived authentication token created successfully!\033[0m\r\n\r\n'
printf '%s\r\n\r\nStore this token securely.\r\n' "sk-ant-oat01-$(printf '%095d' 0 | tr 0 T)"
echo "$started $linked $read_at $(date +%s%N)" >>"$CLAUDE_TIMES"
)sh";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void sign_in_from_phone() {
  constexpr int kRuns = 20;
  testing::RunningServer r;
  auto claude = r.dir / "claude";
  auto times = r.dir / "times";
  auto home = r.dir / "home";
  std::filesystem::create_directories(home);
  (void)fs::write_file(claude, kTimedClaude, 0755);
  testing::RunOptions options;
  options.env = {{"HOME", home.string()},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"VEMOR_CLAUDE", claude.string()},
                 {"CLAUDE_TIMES", times.string()},
                 {"ANTHROPIC_API_KEY", std::nullopt},
                 {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt}};
  r.start({"--agent", "node", fixture()}, options);
  auto code = r.server->pairing_code();
  if (!code) return;
  auto id = identity::generate("phone").value();
  auto phone = testing::connect_phone(r.rt, r.port, r.fingerprint, id, testing::pairing_token(*code));
  if (!phone.control) return;
  std::vector<std::int64_t> shown, sent, done;
  for (int i = 0; i < kRuns; ++i) {
    auto phase = [](std::uint64_t p) {
      return [p](const messages::AgentLogin& login) { return login.phase == p; };
    };
    if (!phone.control->send(messages::AgentLoginStart{})) return;
    if (!phone.wait_control<messages::AgentLogin>(phase(1), std::chrono::seconds(60))) return;
    shown.push_back(now_ns());
    sent.push_back(now_ns());
    if (!phone.control->send(messages::AgentLoginCode{"bench-code"})) return;
    if (!phone.wait_control<messages::AgentLogin>(phase(3), std::chrono::seconds(60))) return;
    done.push_back(now_ns());
  }
  std::vector<double> link_to_phase, standin_link, code_to_phase, standin_code;
  std::ifstream in(times);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    std::int64_t started = 0, linked = 0, read_at = 0, ended = 0;
    if (!(in >> started >> linked >> read_at >> ended)) break;
    link_to_phase.push_back(static_cast<double>(shown[i] - linked) / 1e6);
    standin_link.push_back(static_cast<double>(linked - started) / 1e6);
    code_to_phase.push_back(static_cast<double>(done[i] - sent[i]) / 1e6);
    standin_code.push_back(static_cast<double>(ended - read_at) / 1e6);
  }
  if (link_to_phase.empty()) {
    std::printf("sign-in from a phone: no run finished\n");
    return;
  }
  auto a = median_of(link_to_phase), a_ref = median_of(standin_link);
  auto b = median_of(code_to_phase), b_ref = median_of(standin_code);
  std::printf("sign-in from a phone, Claude Code stand-in (median of %zu):\n", link_to_phase.size());
  std::printf("  the stand-in from its start to the link written: %8.2f ms\n", a_ref);
  std::printf("  link written -> phase 1 at the phone:             %8.2f ms  (%.2fx the reference)\n", a, a / a_ref);
  std::printf("  the stand-in from the code read to its token:    %8.2f ms\n", b_ref);
  std::printf("  code sent -> phase 3 at the phone:                %8.2f ms  (%.2fx the reference; it holds the\n"
              "    %d ms pause before Enter)\n",
              b, b / b_ref, 300);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "decode") decoding();
  if (only.empty() || only == "child") node_child();
  if (only.empty() || only == "flood") flood_through_server();
  if (only.empty() || only == "sign-in") sign_in();
  if (only.empty() || only == "dialog") dialog_scanning();
  if (only.empty() || only == "phone") sign_in_from_phone();
  return 0;
}
