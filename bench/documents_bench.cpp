// Figures of the documents mirror and the Documents stream, each beside its
// reference from the same run:
// - BLAKE3 of a 1 GiB file read in 64 KiB pieces from the page cache, one
//   thread, beside `b3sum --num-threads 1` (and with --no-mmap);
// - a 100 MB picture downloaded and another written through the built
//   Server, with background pacing on and with VEMOR_BACKGROUND_PACE=off,
//   beside one raw QUIC stream carrying the same bytes each way (each end
//   on one thread, as the Server and the phone); the fastest of three each;
// - 10,000 files in 100 folders: the first build, an unchanged rescan and a
//   phone's walk of every folder, beside `find P -printf '%s %T@\n'`;
// - the Server's peak resident memory (VmHWM) across a 1 GiB download and a
//   1 GiB write, beside the same figure before them.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMOR_BENCH=ON
//   ninja -C build/bench documents_bench vemor-server && build/bench/documents_bench [blake3|transfer|tree|memory]...
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kernel/src/identity.h"
#include "kernel/src/relay.h"
#include "platform/blake3.h"
#include "platform/fs.h"
#include "platform/quic/quic.h"
#include "platform/rt/runtime.h"
#include "platform/text.h"
#include "server/src/documents/mirror.h"
#include "tests/support/documents_channel.h"
#include "tests/support/process.h"
#include "tests/support/served_project.h"

namespace {

using namespace vemor;
using namespace vemor::testing;
using namespace vemor::messages;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::size_t kPicture = 100'000'000;
constexpr std::size_t kWritePiece = 1'000'000;
// Each transfer of the figures runs this often, and the fastest counts, for
// the Server as for its raw reference: one run alone swings by a third.
constexpr int kTransfers = 3;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "documents_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().joined());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A file of `size` pseudo-random bytes, left in the page cache.
void make_file(const stdfs::path& path, std::size_t size) {
  fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) die("creating " + path.string());
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> piece(1 << 16);
  for (std::size_t written = 0; written < size;) {
    for (auto& w : piece) w = random();
    std::size_t n = std::min(size - written, piece.size() * 8);
    must(fs::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(piece.data()), n)), "writing");
    written += n;
  }
}

double wall(const std::vector<std::string>& argv) {
  auto start = Clock::now();
  auto run = run_program(argv);
  double elapsed = seconds_since(start);
  if (run.status != 0) die(argv[0] + ": " + run.err);
  return elapsed;
}

template <class F>
double best_of(int n, F f) {
  double best = 1e9;
  for (int i = 0; i < n; ++i) best = std::min(best, f());
  return best;
}

// ---- BLAKE3 ----

double hash_file_seconds(const stdfs::path& path) {
  auto start = Clock::now();
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> buffer(65536);
  blake3::Hasher hasher;
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n <= 0) break;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
  auto digest = hasher.finalize();
  double elapsed = seconds_since(start);
  static std::string first;
  if (first.empty()) first = text::hex(digest);
  if (first != text::hex(digest)) die("the hash changed between runs");
  return elapsed;
}

void bench_blake3(const TempDir& dir) {
  auto file = dir / "one-gib.bin";
  make_file(file, kGiB);
  (void)wall({"cat", file.string()});  // into the page cache
  double ours = best_of(5, [&] { return hash_file_seconds(file); });
  double b3 = best_of(5, [&] { return wall({"b3sum", "--num-threads", "1", file.string()}); });
  double b3_read = best_of(5, [&] { return wall({"b3sum", "--num-threads", "1", "--no-mmap", file.string()}); });
  auto gbps = [](double s) { return static_cast<double>(kGiB) / s / 1e9; };
  std::printf("BLAKE3, 1 GiB from the page cache, one thread (best of 5)\n");
  std::printf("  ours, 64 KiB reads               %6.2f GB/s\n", gbps(ours));
  std::printf("  b3sum --num-threads 1            %6.2f GB/s   ours/b3sum %.2fx\n", gbps(b3), b3 / ours);
  std::printf("  b3sum --num-threads 1 --no-mmap  %6.2f GB/s   ours/b3sum %.2fx\n\n", gbps(b3_read), b3_read / ours);
  stdfs::remove(file);
}

// ---- raw QUIC: one stream each way ----

std::shared_ptr<quic::TlsContext> any_peer_tls(quic::TlsContext::Role role, const identity::ServerIdentity& own) {
  auto t = must(quic::TlsContext::create(role), "TLS");
  must(t->set_certificate(own.cert, own.key), "certificate");
  t->set_alpn({"vm/1"});
  t->set_verifier([](ByteView) -> Result<void> { return {}; });
  return t;
}

// The server side: reads a stream to its end, or sends `bytes` on it when the
// client's first byte asks for them.
asio::awaitable<void> raw_stream(quic::BiStream s, std::size_t bytes) {
  std::vector<std::uint8_t> buf(65536);
  auto first = co_await s.recv.read_some(std::span(buf).first(1));
  if (first && *first == 1 && buf[0] == 'D') {
    Bytes chunk(65536, 0x5a);
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
      auto written = co_await s.send.write_all(chunk);
      if (!written) co_return;
    }
  } else {
    while (true) {
      auto n = co_await s.recv.read_some(buf);
      if (!n || *n == 0) break;
    }
  }
  (void)co_await s.send.finish();
}

asio::awaitable<void> raw_server(quic::Endpoint endpoint, std::size_t bytes) {
  while (true) {
    auto conn = co_await endpoint.accept();
    if (!conn) co_return;
    auto s = co_await conn->accept_stream();
    if (!s) continue;
    asio::co_spawn(co_await asio::this_coro::executor, raw_stream(std::move(*s), bytes), asio::detached);
  }
}

// Seconds to move `bytes` from the client (upload) or to it (download).
asio::awaitable<std::pair<double, double>> raw_both_ways(quic::Endpoint client, asio::ip::udp::endpoint server,
                                                         std::shared_ptr<quic::TlsContext> tls, std::size_t bytes) {
  auto conn = must(co_await client.connect(server, tls, quic::TransportSettings()), "QUIC connect");
  auto up = must(co_await conn.open_stream(), "stream");
  Bytes chunk(kWritePiece, 0x5a);
  auto start = Clock::now();
  must(co_await up.send.write_all(as_bytes("U")), "write");
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) must(co_await up.send.write_all(chunk), "write");
  must(co_await up.send.finish(), "finish");
  std::array<std::uint8_t, 16> end;
  auto n = co_await up.recv.read_some(end);
  double upload = seconds_since(start);
  if (!n || *n != 0) die("the raw server did not finish");
  conn.close(0, "");

  auto conn2 = must(co_await client.connect(server, tls, quic::TransportSettings()), "QUIC connect");
  auto down = must(co_await conn2.open_stream(), "stream");
  std::vector<std::uint8_t> buf(65536);
  start = Clock::now();
  must(co_await down.send.write_all(as_bytes("D")), "write");
  std::size_t got = 0;
  while (true) {
    auto r = co_await down.recv.read_some(buf);
    if (!r || *r == 0) break;
    got += *r;
  }
  double download = seconds_since(start);
  if (got < bytes) die("the raw download ended early");
  conn2.close(0, "");
  co_return std::pair{upload, download};
}

// Each end on a runtime of its own with one thread, as the Server and the
// phones of the figures beside it run.
std::pair<double, double> raw_quic(std::size_t bytes) {
  rt::Runtime server_rt(1);
  rt::Runtime rt(1);
  auto server_id = must(identity::generate("server"), "identity");
  auto client_id = must(identity::generate("client"), "identity");
  asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto server = must(quic::Endpoint::open(server_rt.executor(), loopback,
                                          quic::Endpoint::ServerConfig{any_peer_tls(quic::TlsContext::Role::server,
                                                                                    server_id),
                                                                       relay::transport_config()}),
                     "server endpoint");
  auto client = must(quic::Endpoint::open(rt.executor(), loopback, std::nullopt), "client endpoint");
  asio::co_spawn(server_rt.executor(), raw_server(server, bytes), asio::detached);
  auto client_tls = any_peer_tls(quic::TlsContext::Role::client, client_id);
  std::pair<double, double> best{1e9, 1e9};
  for (int i = 0; i < kTransfers; ++i) {
    auto [up, down] = rt.block_on(raw_both_ways(client, server.local_addr(), client_tls, bytes));
    best = {std::min(best.first, up), std::min(best.second, down)};
  }
  client.close(0, "");
  server.close(0, "");
  return best;
}

// ---- through the Server ----

// The phone's side runs as one coroutine per transfer, as an app's reader
// would, so that the figures are the Server's and not the test harness's.
asio::awaitable<Result<std::size_t>> receive_document(TestStream* stream) {
  std::size_t got = 0;
  while (true) {
    auto frame = co_await stream->recv();
    if (!frame) co_return fail(std::move(frame.error()));
    if (!*frame) co_return fail("the stream ended");
    auto message = decode_documents((*frame)->type, (*frame)->body);
    if (!message) co_return fail(std::move(message.error()));
    if (auto* chunk = std::get_if<DocChunk>(&*message)) {
      got += chunk->data.size();
      continue;
    }
    if (std::holds_alternative<DocEnd>(*message)) co_return got;
    if (!std::holds_alternative<MirrorChanged>(*message)) co_return fail(describe(*message));
  }
}

Clock::time_point g_last_chunk_sent;

asio::awaitable<Result<void>> send_document(TestStream* stream, std::string path, std::size_t size) {
  auto opening = encode_documents(DocWrite{path, {}, size});
  auto sent = co_await stream->send_raw(opening);
  if (!sent) co_return sent;
  // Every piece but the last is the same frame: it is encoded once, so that
  // the phone's side costs as little as the raw stream's sender.
  const Bytes middle = encode_documents(DocWriteChunk{Bytes(kWritePiece, 0xa5), false});
  for (std::size_t done = 0; done < size; done += kWritePiece) {
    bool last = done + kWritePiece >= size;
    Bytes tail;
    if (last) tail = encode_documents(DocWriteChunk{Bytes(size - done, 0xa5), true});
    auto written = co_await stream->send_raw(last ? tail : middle);
    if (!written) co_return written;
  }
  g_last_chunk_sent = Clock::now();
  while (true) {
    auto frame = co_await stream->recv();
    if (!frame) co_return fail(std::move(frame.error()));
    if (!*frame) co_return fail("the stream ended");
    auto message = decode_documents((*frame)->type, (*frame)->body);
    if (!message) co_return fail(std::move(message.error()));
    if (auto* r = std::get_if<DocWriteResult>(&*message)) {
      if (r->code != 0) co_return fail("refused: " + r->description);
      co_return Result<void>();
    }
  }
}

double download_seconds(rt::Runtime& rt, DocumentsChannel& docs, const std::string& path, const Hash& hash,
                        std::size_t size) {
  auto start = Clock::now();
  must(docs.send(DocRequest{path, hash, 0}), "DocRequest");
  auto got = must(rt.block_on(receive_document(&docs.stream())), "download");
  if (got != size) die(fmt::format("downloaded {} of {} B", got, size));
  return seconds_since(start);
}

double upload_seconds(rt::Runtime& rt, DocumentsChannel& docs, const std::string& path, std::size_t size) {
  auto start = Clock::now();
  must(rt.block_on(send_document(&docs.stream(), path, size)), "upload");
  std::printf("  (upload of %s: %.0f ms sending, %.0f ms from the last chunk to the reply)\n", path.c_str(),
              std::chrono::duration<double, std::milli>(g_last_chunk_sent - start).count(),
              std::chrono::duration<double, std::milli>(Clock::now() - g_last_chunk_sent).count());
  return seconds_since(start);
}

Hash placeholder(std::uint64_t size) { return mirror::marker_hash(size); }

double ping_ms(PairedPhone& phone) {
  auto start = Clock::now();
  phone.send(Ping{});
  auto answer = phone.next(std::chrono::seconds(120));
  if (!answer || !std::holds_alternative<Pong>(*answer)) die("no Pong");
  return seconds_since(start) * 1e3;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU seconds the process has used so far (user and system).
double cpu_seconds(pid_t pid) {
  auto stat = fs::read_file(fmt::format("/proc/{}/stat", pid)).value_or("");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct ServerFigures {
  double down = 0, up = 0, down_with_pings = 0;  // seconds, the best of kTransfers
  double first_down = 0;  // the first download of the connection: its pacer starts slow
  double down_cpu = 0, up_cpu = 0;  // the Server's CPU seconds during them
  double idle_ping = 0, busy_ping = 0;  // ms, medians
  std::size_t busy_pings = 0;
};

asio::awaitable<void> receive_in_background(TestStream* stream, std::shared_ptr<std::atomic<int>> done,
                                            std::shared_ptr<Result<std::size_t>> got) {
  auto received = co_await receive_document(stream);
  *got = std::move(received);
  done->store(1);
}

// The download on the runtime's threads while this thread sends Pings on the
// Control stream of the same connection, one after the other.
double download_with_pings(ServedProject& served, PairedPhone& phone, DocumentsChannel& docs,
                           std::vector<double>& pings) {
  auto done = std::make_shared<std::atomic<int>>(0);
  auto got = std::make_shared<Result<std::size_t>>(std::size_t{0});
  auto start = Clock::now();
  must(docs.send(DocRequest{"picture.png", placeholder(kPicture), 0}), "DocRequest");
  asio::co_spawn(served.rt().executor(), receive_in_background(&docs.stream(), done, got), asio::detached);
  while (done->load() == 0) {
    double ms = ping_ms(phone);
    if (done->load() == 0) pings.push_back(ms);
  }
  double elapsed = seconds_since(start);
  auto size = must(std::move(*got), "download");
  if (size != kPicture) die(fmt::format("downloaded {} of {} B", size, kPicture));
  return elapsed;
}

// A write goes through a second phone, on a connection of its own, as the
// raw reference writes on a fresh connection. The test Client sends with the
// QUIC library's CUBIC, which never lets its window grow past 2.89 times the
// larger of the initial window and its best delivery rate times its smallest
// round trip: on a connection that has only received (a download), its
// delivery rate is that of its acknowledgements and a loopback sample of some
// 25 us pins the window near 35 KB, so the figure would be the phone's and
// not the Server's.
struct WritingPhone {
  std::unique_ptr<PairedPhone> phone;
  DocumentsChannel docs;
};

WritingPhone writing_phone(ServedProject& served) {
  auto phone = served.pair();
  if (!phone) die("pairing the writing phone failed");
  auto docs = must(DocumentsChannel::open(served.rt(), phone->client()), "Documents stream");
  return WritingPhone{std::move(phone), std::move(docs)};
}

ServerFigures through_server(const TempDir& dir, bool pacing) {
  auto project = dir / (pacing ? "paced" : "unpaced");
  stdfs::create_directories(project);
  make_file(project / "picture.png", kPicture);
  RunOptions options;
  if (!pacing) options.env["VEMOR_BACKGROUND_PACE"] = "off";
  ServedProject served(project, dir / (pacing ? "paced-state" : "unpaced-state"), options, {}, 1);
  auto phone = served.pair();
  if (!phone) die("pairing failed");
  auto docs = must(DocumentsChannel::open(served.rt(), phone->client()), "Documents stream");
  ServerFigures figures;
  std::vector<double> idle;
  for (int i = 0; i < 21; ++i) idle.push_back(ping_ms(*phone));
  figures.idle_ping = median_of(idle);
  const pid_t pid = served.server().pid();
  double cpu = cpu_seconds(pid);
  figures.down = 1e9;
  for (int i = 0; i < kTransfers; ++i) {
    double seconds = download_seconds(served.rt(), docs, "picture.png", placeholder(kPicture), kPicture);
    if (i == 0) figures.first_down = seconds;
    figures.down = std::min(figures.down, seconds);
  }
  figures.down_cpu = (cpu_seconds(pid) - cpu) / kTransfers;
  std::vector<double> busy;
  figures.down_with_pings = download_with_pings(served, *phone, docs, busy);
  figures.busy_ping = median_of(busy);
  figures.busy_pings = busy.size();
  auto writer = writing_phone(served);
  cpu = cpu_seconds(pid);
  figures.up = 1e9;
  for (int i = 0; i < kTransfers; ++i) {
    auto name = fmt::format("written-{}.png", i + 1);
    figures.up = std::min(figures.up, upload_seconds(served.rt(), writer.docs, name, kPicture));
  }
  figures.up_cpu = (cpu_seconds(pid) - cpu) / kTransfers;
  return figures;
}

void bench_transfer(const TempDir& dir) {
  auto [raw_up, raw_down] = raw_quic(kPicture);
  auto paced = through_server(dir, true);
  auto unpaced = through_server(dir, false);
  double paced_down = paced.down, paced_up = paced.up, free_down = unpaced.down, free_up = unpaced.up;
  auto mbps = [](double s) { return static_cast<double>(kPicture) / s / 1e6; };
  std::printf("A 100 MB picture through the Server (write: until its DocWriteResult, fsync and rescan included),\n"
              "the best of %d each way\n", kTransfers);
  std::printf("  raw QUIC, one stream          down %7.1f MB/s   up %7.1f MB/s\n", mbps(raw_down), mbps(raw_up));
  std::printf("  pacing on                     down %7.1f MB/s   up %7.1f MB/s   (%.2fx, %.2fx of raw)\n",
              mbps(paced_down), mbps(paced_up), raw_down / paced_down, raw_up / paced_up);
  std::printf("  VEMOR_BACKGROUND_PACE=off     down %7.1f MB/s   up %7.1f MB/s   (%.2fx, %.2fx of raw)\n",
              mbps(free_down), mbps(free_up), raw_down / free_down, raw_up / free_up);
  std::printf("  pacing on, the connection's first download: %.1f MB/s (its pacer starts from 1.25 MB/s)\n",
              mbps(paced.first_down));
  std::printf("  the Server's CPU seconds a transfer   pacing on: down %.2f s, up %.2f s;  off: down %.2f s, up %.2f s\n\n",
              paced.down_cpu, paced.up_cpu, unpaced.down_cpu, unpaced.up_cpu);
  std::printf("Control-stream Pings one after another during a 100 MB download on the same connection (median)\n");
  std::printf("  pacing on                     idle %6.2f ms   during %6.2f ms   (%.2fx idle, %zu Pings, down %.1f MB/s)\n",
              paced.idle_ping, paced.busy_ping, paced.busy_ping / paced.idle_ping, paced.busy_pings,
              mbps(paced.down_with_pings));
  std::printf("  VEMOR_BACKGROUND_PACE=off     idle %6.2f ms   during %6.2f ms   (%.2fx idle, %zu Pings, down %.1f MB/s)\n\n",
              unpaced.idle_ping, unpaced.busy_ping, unpaced.busy_ping / unpaced.idle_ping, unpaced.busy_pings,
              mbps(unpaced.down_with_pings));
}

// ---- 10,000 files ----

void bench_tree(const TempDir& dir) {
  auto project = dir / "tree";
  for (int d = 0; d < 100; ++d) {
    auto folder = project / fmt::format("folder{:03}", d);
    stdfs::create_directories(folder);
    for (int f = 0; f < 100; ++f) {
      must(fs::write_file(folder / fmt::format("note{:03}.md", f), fmt::format("# Note {} of {}\n", f, d)), "write");
    }
  }
  auto settings = mirror::MirrorSettings::with_defaults(stdfs::canonical(project));
  auto start = Clock::now();
  auto built = must(mirror::Mirror::build(settings), "build");
  double build = seconds_since(start);
  double rescan = best_of(5, [&] {
    auto t = Clock::now();
    must(built.rescan(), "rescan");
    return seconds_since(t);
  });
  double find = best_of(5, [&] { return wall({"find", project.string(), "-printf", "%s %T@\\n"}); });

  ServedProject served(project, dir / "tree-state");
  auto phone = served.pair();
  if (!phone) die("pairing failed");
  auto docs = must(DocumentsChannel::open(served.rt(), phone->client()), "Documents stream");
  double walk = best_of(3, [&] {
    auto t = Clock::now();
    std::deque<std::string> todo{""};
    std::size_t items = 0;
    while (!todo.empty()) {
      auto path = todo.front();
      todo.pop_front();
      must(docs.send(NodeRequest{path}), "NodeRequest");
      auto m = must(docs.recv(), "Node");
      auto* node = m ? std::get_if<Node>(&*m) : nullptr;
      if (!node) die("walk: " + (m ? describe(*m) : std::string("end")));
      for (const auto& item : node->items) {
        ++items;
        if (item.kind == ItemKind::Directory && item.not_expanded) todo.push_back(path.empty() ? item.name : path + "/" + item.name);
      }
    }
    if (items != 10'100) die(fmt::format("the walk saw {} items", items));
    return seconds_since(t);
  });
  std::printf("10,000 files in 100 folders\n");
  std::printf("  find -printf '%%s %%T@'         %7.1f ms\n", find * 1e3);
  std::printf("  first build (hashes all)      %7.1f ms   (%.2fx find)\n", build * 1e3, build / find);
  std::printf("  unchanged rescan              %7.1f ms   (%.2fx find)\n", rescan * 1e3, rescan / find);
  std::printf("  phone's walk of every folder  %7.1f ms   (%.2fx find)\n\n", walk * 1e3, walk / find);
}

// ---- memory ----

long vm_hwm_kib(pid_t pid) {
  auto status = fs::read_file(fmt::format("/proc/{}/status", pid)).value_or("");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

void bench_memory(const TempDir& dir) {
  auto project = dir / "memory";
  stdfs::create_directories(project);
  make_file(project / "huge.png", kGiB);
  must(fs::write_file(dir / "memory.json", R"({"document_limit_b": 4294967296})"), "config");
  ServedProject served(project, dir / "memory-state", {}, {"--config", (dir / "memory.json").string()}, 1);
  auto phone = served.pair();
  if (!phone) die("pairing failed");
  auto docs = must(DocumentsChannel::open(served.rt(), phone->client()), "Documents stream");
  must(docs.send(MirrorHello{{}, false}), "hello");
  (void)must(docs.recv(), "hello");
  pid_t pid = served.server().pid();
  long before = vm_hwm_kib(pid);
  double down = download_seconds(served.rt(), docs, "huge.png", placeholder(kGiB), kGiB);
  long after_down = vm_hwm_kib(pid);
  auto writer = writing_phone(served);
  double up = upload_seconds(served.rt(), writer.docs, "copy.png", kGiB);
  long after_up = vm_hwm_kib(pid);
  std::printf("The Server's VmHWM around 1 GiB transfers (pacing on)\n");
  std::printf("  before                        %7.1f MiB\n", before / 1024.0);
  std::printf("  after a 1 GiB download        %7.1f MiB   (+%.1f MiB, %.1f MB/s)\n", after_down / 1024.0,
              (after_down - before) / 1024.0, kGiB / down / 1e6);
  std::printf("  after a 1 GiB write           %7.1f MiB   (+%.1f MiB since the start, %.1f MB/s)\n", after_up / 1024.0,
              (after_up - before) / 1024.0, kGiB / up / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"blake3", "transfer", "tree", "memory"};
  TempDir dir;
  for (const auto& part : parts) {
    if (part == "blake3") bench_blake3(dir);
    else if (part == "transfer") bench_transfer(dir);
    else if (part == "tree") bench_tree(dir);
    else if (part == "memory") bench_memory(dir);
    else die("unknown part " + part);
  }
}
