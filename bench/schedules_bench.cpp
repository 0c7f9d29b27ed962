// Figures of the schedules: what an idle ticker costs with 1,000 schedules
// beside a Server with none, and how long a phone waits for "list" and
// "save" with 200 schedules of 20 runs each, beside a Ping and beside
// python3 writing the same file with fsync and rename.
//
//   build/bench/schedules_bench            (two minutes for the idle part)
//   build/bench/schedules_bench --quick    (the idle part over 20 seconds)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "server/src/schedules/records.h"
#include "server/src/schedules/store.h"
#include "server/src/session/schedule_requests.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/session_client.h"

namespace {

using namespace vemor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint64_t now_unix() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Time on the CPU of all the threads of a process so far, in milliseconds
// (the scheduler's nanosecond count, not the 10 ms ticks of /proc/<pid>/stat).
double cpu_ms(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return ns / 1e6;
}

std::vector<schedules::Schedule> make_schedules(int count, int runs, std::uint64_t next_run) {
  std::vector<schedules::Schedule> list;
  for (int i = 0; i < count; ++i) {
    schedules::Schedule s;
    s.id = fmt::format("{:016x}", i + 1);
    s.name = fmt::format("Plán číslo {}", i);
    s.kind = i % 2 ? schedules::ScheduleKind::agent : schedules::ScheduleKind::command;
    s.text = i % 2 ? "Projdi včerejší změny a shrň je do TASKS.md" : "npm test -- --watch=false";
    s.enabled = true;
    s.when = i % 3 ? schedules::When{schedules::IntervalWhen{60}} : schedules::When{schedules::DailyWhen{480, {0, 2, 4}}};
    s.utc_offset_min = 60;
    s.next_run_unix = next_run;
    s.conversation = std::string(32, 'a');
    for (int r = 0; r < runs; ++r) {
      bool command = s.kind == schedules::ScheduleKind::command;
      s.history.push_back(schedules::Run{1'700'000'000u + static_cast<std::uint64_t>(r), 1'700'000'010u, r % 4 != 0,
                                         command ? "exit code 0" : "předáno Agentovi", r % 5 == 0,
                                         command ? "> tests passed: 128\n> duration 4.2 s\n" : ""});
    }
    if (runs) {
      s.last_result = s.history[0].result;
      s.last_ok = s.history[0].ok;
      s.last_run_unix = s.history[0].started_unix;
    }
    list.push_back(std::move(s));
  }
  return list;
}

struct Server {
  testing::TempDir dir;
  std::unique_ptr<testing::ServerProcess> process;

  explicit Server(const std::vector<schedules::Schedule>& list) {
    std::filesystem::create_directory(dir / "project");
    (void)fs::create_dir_all(dir / "state", 0700);
    (void)fs::write_file(dir / "state" / "schedules.json", schedules::write_schedules(list).value());
    process = std::make_unique<testing::ServerProcess>(std::vector<std::string>{
        "start", "--dir", (dir / "project").string(), "--state-dir", (dir / "state").string(), "--port", "0",
        "--no-upnp", "--no-update-check"});
    process->port();
  }
  ~Server() {
    process->signal(SIGTERM);
    process->wait_exit(15s);
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void idle(std::chrono::seconds span) {
  Server none({});
  // Half an hour ahead: within every schedule's reach, so the ticker has no
  // time to count again (a time further ahead than that reads as a clock that
  // went back, and is counted again and saved).
  Server many(make_schedules(1000, 0, now_unix() + 1800));
  auto file = many.dir / "state" / "schedules.json";
  auto written = std::filesystem::last_write_time(file);
  std::this_thread::sleep_for(2s);  // past the start-up work
  double none_start = cpu_ms(none.process->pid());
  double many_start = cpu_ms(many.process->pid());
  std::this_thread::sleep_for(span);
  double minutes = std::chrono::duration<double>(span).count() / 60.0;
  double none_cpu = (cpu_ms(none.process->pid()) - none_start) / minutes;
  double many_cpu = (cpu_ms(many.process->pid()) - many_start) / minutes;
  std::printf("idle over %lld s: 1,000 schedules %.1f ms CPU/min, no schedules %.1f ms CPU/min: %.1f ms/min more "
              "(reference: under 10)\n",
              static_cast<long long>(span.count()), many_cpu, none_cpu, many_cpu - none_cpu);
  std::printf("schedules.json written while idle: %s\n",
              std::filesystem::last_write_time(file) == written ? "no" : "YES");
}

void list_and_save() {
  auto list = make_schedules(200, 20, now_unix() + 1800);
  Server server(list);
  // The phone keeps a thread per processor: its own layout is not measured.
  rt::Runtime rt(0);
  auto phone = testing::connect_phone(rt, server.process->port(), server.process->fingerprint(),
                                      identity::generate("phone").value(),
                                      testing::pairing_token(server.process->pairing_code().value()));
  auto& control = *phone.control;
  auto round_trip = [&](const messages::ControlMessage& message, std::size_t* size) {
    auto start = Clock::now();
    (void)control.send(message);
    while (true) {
      auto got = control.recv(30s);
      if (!got || !*got) {
        std::fprintf(stderr, "no answer\n");
        std::exit(1);
      }
      if (auto* state = std::get_if<messages::SchedulesState>(&**got)) {
        if (size) *size = state->json.size();
        break;
      }
      if (std::holds_alternative<messages::Pong>(**got)) break;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };

  std::vector<double> pings, lists, saves;
  std::size_t reply_size = 0;
  for (int i = 0; i < 100; ++i) pings.push_back(round_trip(messages::Ping{}, nullptr));
  for (int i = 0; i < 100; ++i) lists.push_back(round_trip(messages::Schedules{R"({"op":"list"})"}, &reply_size));
  auto item = json::Value<schedules::Schedule>::write(list[7]);
  for (int i = 0; i < 100; ++i) {
    item["name"] = fmt::format("Plán číslo 7 ({})", i);
    auto request = nlohmann::ordered_json{{"op", "save"}, {"item", item}}.dump();
    saves.push_back(round_trip(messages::Schedules{request}, nullptr));
  }
  auto file = server.dir / "state" / "schedules.json";
  auto file_size = std::filesystem::file_size(file);
  std::printf("200 schedules x 20 runs: reply %.0f KB, schedules.json %.0f KB\n",
              static_cast<double>(reply_size) / 1024, static_cast<double>(file_size) / 1024);
  std::printf("list: %.2f ms median of 100, Ping round trip %.2f ms (reference: under 20 ms)\n", median(lists),
              median(pings));
  // The part of a list that is the Server's own work: the reply built and
  // encoded, in this process, from the same schedules.
  schedules::ScheduleStore store;
  store.schedules = list;
  std::vector<double> builds;
  std::size_t frame_size = 0;
  for (int i = 0; i < 100; ++i) {
    auto start = Clock::now();
    frame_size = session::schedules_state_frame(store, now_unix(), std::nullopt).size();
    builds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("list reply built and encoded: %.2f ms median of 100 (%zu B frame); the rest of a list is its "
              "way to the phone\n",
              median(builds), frame_size);

  // python3 writing the same pretty file 100 times: temporary file, fsync,
  // rename, fsync of the folder.
  testing::TempDir python_dir;
  testing::RunOptions options;
  options.stdin_text = fs::read_file(file).value();
  auto python = testing::run_program(
      {"/usr/bin/python3", "-c",
       "import json,os,sys,time\n"
       "data=json.loads(sys.stdin.read()); d=sys.argv[1]; ts=[]\n"
       "for i in range(100):\n"
       "  t=time.perf_counter()\n"
       "  text=json.dumps(data, indent=2, ensure_ascii=False).encode()\n"
       "  with open(os.path.join(d,'schedules.tmp'),'wb') as f:\n"
       "    f.write(text); f.flush(); os.fsync(f.fileno())\n"
       "  os.rename(os.path.join(d,'schedules.tmp'), os.path.join(d,'schedules.json'))\n"
       "  fd=os.open(d, os.O_RDONLY); os.fsync(fd); os.close(fd)\n"
       "  ts.append((time.perf_counter()-t)*1000)\n"
       "ts.sort(); print(ts[50])\n",
       python_dir.path().string()},
      options);
  double python_ms = std::stod(python.out);
  std::printf("save: %.2f ms median of 100 (round trip), python3 writing the same file %.2f ms: ratio %.2f "
              "(reference: under 50 ms)\n",
              median(saves), python_ms, median(saves) / python_ms);
  phone.control.reset();
  phone.client.reset();
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  list_and_save();
  idle(quick ? 20s : 120s);
  return 0;
}
