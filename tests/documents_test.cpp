// The Documents stream against the running Server, as the phone uses it: the
// mirror of a real project checked against find and b3sum (through
// tests/fixtures/mirror_tree.py), downloads, writes, changes made in a
// shell, escapes out of the project, and the all-files mirror.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "kernel/src/messages/preview.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/rt/time.h"
#include "platform/text.h"
#include "tests/support/children.h"
#include "tests/support/documents_channel.h"
#include "tests/support/process.h"
#include "tests/support/served_project.h"
#include "tests/support/server_process.h"
#include "tests/support/udp_forwarder.h"

namespace vemor::testing::documents_test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace messages;

constexpr const char* kPython = "/usr/bin/python3";
const Hash kZero{};

void write(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read(const stdfs::path& p) { return fs::read_file(p).value_or("<missing>"); }

Hash from_hex(std::string_view hex) {
  Hash h{};
  auto bytes = text::unhex(hex).value();
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

std::string b3sum_file(const stdfs::path& p) {
  auto run = run_program({"b3sum", "--no-names", p.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  return std::string(text::trim(run.out));
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// A real project: Documents and other files, empty folders, excluded
// folders, links in and out, composed and decomposed names, a name that is
// not UTF-8, test results, a git repository, and the Server's state inside.
struct Project {
  TempDir dir;
  stdfs::path p;
  stdfs::path outside;
  stdfs::path state;

  explicit Project(bool many = false) {
    p = stdfs::canonical(dir.path()) / "project";
    outside = stdfs::canonical(dir.path()) / "outside";
    state = p / "state";
    write(p / "README.md", "# Projekt\n");
    write(p / "notes.txt", "not a document\n");
    write(p / "docs/plan.md", "# Plán\nstarý obsah\n");
    write(p / "docs/Z\u00e1pis.md", "composed\n");
    write(p / "docs/nfd/Za\u0301pis.md", "decomposed\n");
    write(p / "docs/IMAGE.PNG", "not really a picture");
    write(p / "docs/big.md", pattern(150'000));
    write(p / "docs/bad\xff.md", "a name that is not UTF-8\n");
    write(p / "junk/a.md", "a");
    write(p / "junk/b.txt", "b");
    write(p / "notes/keep.md", "k");
    write(p / "assets/app.js", "console.log('app');\n");
    write(p / "src/main.cpp", "int main() {}\n");
    write(p / "node_modules/pkg/readme.md", "excluded");
    stdfs::create_directories(p / "empty/deeper");
    write(outside / "secret.css", "body { color: red }");
    write(outside / "victim.txt", "leave me alone");
    stdfs::create_symlink("plan.md", p / "docs/link-in.md");
    stdfs::create_symlink("/etc/hosts", p / "out.md");
    stdfs::create_directory_symlink(outside, p / "outdir");
    stdfs::create_symlink(outside / "secret.css", p / "assets/linked.css");
    for (int i = 0; i < 25; ++i) {
      auto f = p / "tests/results/run-a" / fmt::format("r{:02}.xml", i);
      write(f, fmt::format("<run n=\"{}\"/>", i));
      struct timeval times[2] = {{1'700'000'000 + i, 0}, {1'700'000'000 + i, 0}};
      ::utimes(f.c_str(), times);
    }
    if (many) {
      for (int i = 0; i < 10'000; ++i) write(p / "many" / fmt::format("f{:05}.md", i), "");
      write(p / "many/sub/x.md", "x");
    }
    auto git = run_program({"git", "-C", p.string(), "init", "-q"});
    EXPECT_EQ(git.status, 0) << git.err;
    write(dir / "config.json", R"({"scan_interval_s": 1})");
  }

  // What mirror_tree.py expects of the mirror now.
  nlohmann::json expected(bool all_files = false) const {
    std::vector<std::string> args{kPython, (source_dir() / "tests/fixtures/mirror_tree.py").string(), p.string(),
                                  "--state-dir", state.string()};
    if (all_files) args.push_back("--all-files");
    auto run = run_program(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return nlohmann::json::parse(run.out);
  }
  Hash expected_root(bool all_files = false) const { return from_hex(expected(all_files)["root"].get<std::string>()); }
};

// The Server on the project, with one paired phone.
struct Served {
  ServedProject served;
  std::unique_ptr<PairedPhone> phone;

  explicit Served(const Project& pr)
      : served(pr.p, pr.state, {}, {"--config", (pr.dir / "config.json").string()}), phone(served.pair()) {}

  ServerProcess& server() { return served.server(); }
  rt::Runtime& rt() { return served.rt(); }
  std::unique_ptr<PairedPhone> second_phone() { return served.pair(); }
  DocumentsChannel documents(PairedPhone& on) { return DocumentsChannel::open(rt(), on.client()).value(); }
  DocumentsChannel documents() { return documents(*phone); }
};

std::optional<DocumentsMessage> next(DocumentsChannel& docs, std::chrono::milliseconds limit = 60s) {
  auto got = docs.recv(limit);
  EXPECT_TRUE(got) << got.error().joined();
  return got ? *got : std::nullopt;
}

std::string what(const std::optional<DocumentsMessage>& m) { return m ? describe(*m) : "the end of the stream"; }

// The replies up to the Node that closes a round trip, past MirrorChanged.
std::vector<std::string> replies(DocumentsChannel& on) {
  std::vector<std::string> got;
  while (true) {
    auto m = next(on);
    if (as<MirrorChanged>(m)) continue;
    if (as<Node>(m) || !m) break;
    got.push_back(what(m));
  }
  return got;
}

std::string result(DocWriteResult r) { return describe(DocumentsMessage{std::move(r)}); }

DocWriteResult write_result(DocumentsChannel& docs) {
  auto m = next(docs);
  const auto* r = as<DocWriteResult>(m);
  EXPECT_NE(r, nullptr) << what(m);
  return r ? *r : DocWriteResult{999, what(m), {}};
}

DocError doc_error(DocumentsChannel& docs) {
  auto m = next(docs);
  const auto* r = as<DocError>(m);
  EXPECT_NE(r, nullptr) << what(m);
  return r ? *r : DocError{999, what(m)};
}

Hash changed(DocumentsChannel& docs, std::chrono::milliseconds limit = 60s) {
  auto m = next(docs, limit);
  const auto* c = as<MirrorChanged>(m);
  EXPECT_NE(c, nullptr) << what(m);
  return c ? c->root_hash : Hash{};
}

// A change's reply and the MirrorChanged it causes, in either order (the
// watch tick may find the change before the request's own rescan does).
std::pair<DocWriteResult, Hash> result_and_change(DocumentsChannel& docs) {
  std::optional<DocWriteResult> result;
  std::optional<Hash> root;
  for (int i = 0; i < 2; ++i) {
    auto m = next(docs);
    if (const auto* r = as<DocWriteResult>(m)) result = *r;
    else if (const auto* c = as<MirrorChanged>(m)) root = c->root_hash;
    else ADD_FAILURE() << what(m);
  }
  EXPECT_TRUE(result && root);
  return {result.value_or(DocWriteResult{999, {}, {}}), root.value_or(Hash{})};
}

// Nothing arrives for a while.
void expect_quiet(DocumentsChannel& docs, std::chrono::milliseconds span) {
  auto got = docs.recv(span);
  ASSERT_FALSE(got) << what(*got);
}

// Downloads a Document whole from `offset`; the chunks' offsets in order.
std::pair<std::string, std::vector<std::uint64_t>> download(DocumentsChannel& docs, const std::string& path,
                                                             const Hash& hash, std::uint64_t offset,
                                                             DocEnd* end = nullptr) {
  EXPECT_TRUE(docs.send(DocRequest{path, hash, offset}));
  std::string data;
  std::vector<std::uint64_t> offsets;
  while (true) {
    auto m = next(docs);
    if (const auto* chunk = as<DocChunk>(m)) {
      offsets.push_back(chunk->offset);
      data += as_chars(chunk->data);
      continue;
    }
    const auto* e = as<DocEnd>(m);
    EXPECT_NE(e, nullptr) << what(m);
    if (e && end) *end = *e;
    break;
  }
  return {data, offsets};
}

TEST(Documents, MirrorAndWalkMatchFindAndB3sum) {
  Project project(/*many=*/true);
  Served s(project);
  auto expected = project.expected();
  auto root = from_hex(expected["root"].get<std::string>());

  auto status = run_server({"status", "--state-dir", project.state.string()});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Mirror fingerprint : " + text::hex(root).substr(0, 16) + "\n"), std::string::npos)
      << status.out;

  auto docs = s.documents();
  ASSERT_TRUE(docs.send(MirrorHello{kZero, false}));
  EXPECT_EQ(changed(docs), root);
  ASSERT_TRUE(docs.send(MirrorHello{root, false}));
  EXPECT_TRUE(as<MirrorUpToDate>(next(docs)));

  // The walk: every folder left out of a listing is asked for on its own.
  std::map<std::string, Item> walked;
  std::deque<std::string> todo{""};
  while (!todo.empty()) {
    auto path = todo.front();
    todo.pop_front();
    ASSERT_TRUE(docs.send(NodeRequest{path}));
    auto m = next(docs);
    const auto* node = as<Node>(m);
    ASSERT_NE(node, nullptr) << what(m);
    EXPECT_EQ(node->path, path);
    std::map<std::string, std::string> last_in_folder;
    for (const auto& item : node->items) {
      auto full = path.empty() ? item.name : path + "/" + item.name;
      auto slash = full.rfind('/');
      auto folder = slash == std::string::npos ? std::string() : full.substr(0, slash);
      auto name = full.substr(slash == std::string::npos ? 0 : slash + 1);
      EXPECT_LT(last_in_folder[folder], name) << "not in byte order: " << full;
      last_in_folder[folder] = name;
      EXPECT_FALSE(walked.contains(full)) << full;
      walked[full] = item;
      if (item.kind == ItemKind::Directory && item.not_expanded) todo.push_back(full);
    }
  }
  const auto& items = expected["items"];
  EXPECT_EQ(walked.size(), items.size());
  for (const auto& [path, want] : items.items()) {
    auto it = walked.find(path);
    if (it == walked.end()) {
      ADD_FAILURE() << "missing from the walk: " << path;
      continue;
    }
    const auto& item = it->second;
    EXPECT_EQ(item.kind == ItemKind::File ? "File" : "Directory", want[0].get<std::string>()) << path;
    EXPECT_EQ(text::hex(item.hash), want[1].get<std::string>()) << path;
    EXPECT_EQ(item.size, want[2].get<std::uint64_t>()) << path;
    EXPECT_EQ(item.not_transferred, want[3].get<bool>()) << path;
  }
  // Spot checks of the rules the script applied.
  EXPECT_TRUE(walked.contains(".vemor-neprenaseno"));
  EXPECT_TRUE(walked.contains("src/.vemor-neprenaseno"));
  EXPECT_TRUE(walked.contains("empty/deeper"));
  EXPECT_TRUE(walked.contains("tests/results/run-a/r05.xml"));
  EXPECT_FALSE(walked.contains("tests/results/run-a/r04.xml"));
  EXPECT_FALSE(walked.contains("state"));
  EXPECT_FALSE(walked.contains("node_modules"));
  EXPECT_FALSE(walked.contains("docs/link-in.md"));
  EXPECT_FALSE(walked.contains("outdir"));
  EXPECT_TRUE(walked.at("docs/IMAGE.PNG").not_transferred);
  EXPECT_EQ(text::hex(walked.at("docs/big.md").hash), b3sum_file(project.p / "docs/big.md"));

  // A folder of 10,000 entries comes whole, its subfolder left for later.
  ASSERT_TRUE(docs.send(NodeRequest{"many"}));
  auto m = next(docs);
  const auto* many = as<Node>(m);
  ASSERT_NE(many, nullptr) << what(m);
  ASSERT_EQ(many->items.size(), 10'001u);
  EXPECT_EQ(many->items.back().name, "sub");
  EXPECT_TRUE(many->items.back().not_expanded);
  for (std::size_t i = 0; i + 1 < many->items.size(); ++i) EXPECT_EQ(many->items[i].name, fmt::format("f{:05}.md", i));
}

TEST(Documents, DownloadsInChunksAndResumes) {
  Project project;
  Served s(project);
  auto docs = s.documents();
  auto big = pattern(150'000);
  auto hash = from_hex(b3sum_file(project.p / "docs/big.md"));

  DocEnd end;
  auto [whole, offsets] = download(docs, "docs/big.md", hash, 0, &end);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 65'536, 131'072}));
  EXPECT_TRUE(whole == big) << "the bytes differ";
  EXPECT_EQ(end.hash, hash);
  EXPECT_EQ(end.size, 150'000u);

  auto [rest, rest_offsets] = download(docs, "docs/big.md", hash, 100'000);
  EXPECT_EQ(rest_offsets.front(), 100'000u);
  EXPECT_TRUE(rest == big.substr(100'000));
  // Any offset at or beyond the end, up to the largest the message holds,
  // finds the end: no chunk, then DocEnd.
  for (std::uint64_t at : {std::uint64_t{150'000}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    auto [nothing, none] = download(docs, "docs/big.md", hash, at, &end);
    EXPECT_TRUE(nothing.empty() && none.empty()) << at;
    EXPECT_EQ(end.size, 150'000u) << at;
  }

  // Refusals, each with its text; the stream goes on after them.
  Hash other = hash;
  other[0] ^= 1;
  ASSERT_TRUE(docs.send(DocRequest{"docs/big.md", other, 0}));
  EXPECT_EQ(doc_error(docs), (DocError{20, "docs/big.md se od výpisu změnil"}));
  auto expected = project.expected();
  auto docs_hash = from_hex(expected["items"]["docs"][1].get<std::string>());
  ASSERT_TRUE(docs.send(DocRequest{"docs", docs_hash, 0}));
  EXPECT_EQ(doc_error(docs), (DocError{21, "docs je adresář"}));
  ASSERT_TRUE(docs.send(DocRequest{"docs/none.md", hash, 0}));
  EXPECT_EQ(doc_error(docs), (DocError{22, "uzel docs/none.md neexistuje"}));
  ASSERT_TRUE(docs.send(DocRequest{"docs/big.md/x", hash, 0}));
  EXPECT_EQ(doc_error(docs), (DocError{22, "docs/big.md/x vede skrz soubor"}));

  // A name that is not UTF-8 is read by the name on disk; a decomposed
  // path finds the composed name; a page's script comes by its path alone.
  auto bad = expected["items"]["docs/bad\xEF\xBF\xBD.md"];
  ASSERT_TRUE(bad.is_array()) << expected["items"].dump();
  auto [bad_bytes, _1] = download(docs, "docs/bad\xEF\xBF\xBD.md", from_hex(bad[1].get<std::string>()), 0);
  EXPECT_EQ(bad_bytes, "a name that is not UTF-8\n");
  auto composed = from_hex(expected["items"]["docs/Z\u00e1pis.md"][1].get<std::string>());
  auto [nfc, _2] = download(docs, "docs/Za\u0301pis.md", composed, 0);
  EXPECT_EQ(nfc, "composed\n");
  auto [script, _3] = download(docs, "assets/app.js", kZero, 0, &end);
  EXPECT_EQ(script, "console.log('app');\n");
  EXPECT_EQ(end.hash, kZero);

  ASSERT_TRUE(docs.send(MirrorHello{kZero, false}));
  EXPECT_EQ(changed(docs), from_hex(expected["root"].get<std::string>()));
}

// A file that grows while it is downloaded (a log being written) is sent as
// large as it was when the download began, the size DocEnd tells: reading
// on to its end could go on for ever. The file is far larger than the
// stream lets the Server send ahead, so it grows while being read.
TEST(Documents, AGrowingFileIsSentAsLargeAsItWasWhenRequested) {
  Project project;
  Served s(project);
  auto docs = s.documents();
  const auto path = project.p / "assets/grow.js";
  const std::string first = pattern(8 << 20);
  write(path, first);
  ASSERT_TRUE(docs.send(DocRequest{"assets/grow.js", kZero, 0}));
  std::string data;
  std::optional<DocEnd> end;
  while (!end) {
    auto m = next(docs);
    if (const auto* chunk = as<DocChunk>(m)) {
      if (data.empty()) std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1 << 20, 'x');
      data += as_chars(chunk->data);
      continue;
    }
    const auto* e = as<DocEnd>(m);
    ASSERT_NE(e, nullptr) << what(m);
    end = *e;
  }
  EXPECT_EQ(end->size, first.size());
  EXPECT_EQ(data.size(), first.size());
  EXPECT_TRUE(data == first) << "the bytes differ";
}

TEST(Documents, WritesReplaceTheTargetOnlyWhenComplete) {
  Project project;
  Served s(project);
  auto docs = s.documents();
  auto other_phone = s.second_phone();
  auto watcher = s.documents(*other_phone);
  ASSERT_TRUE(watcher.send(MirrorHello{kZero, false}));
  changed(watcher);

  // Every successful change reaches the other phone's stream too.
  auto expect_change = [&](const char* what_changed) {
    auto [result, root] = result_and_change(docs);
    EXPECT_EQ(result.code, 0u) << what_changed << ": " << result.description;
    EXPECT_EQ(changed(watcher), root) << what_changed;
    return result;
  };

  // An edit: the old content stays until the last chunk; the permission
  // bits stay too.
  auto plan = project.p / "docs/plan.md";
  ::chmod(plan.c_str(), 0600);
  auto old_hash = from_hex(b3sum_file(plan));
  ASSERT_TRUE(docs.send(DocWrite{"docs/plan.md", old_hash, 20}));
  ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes("# Plán\n"), false}));
  ASSERT_TRUE(docs.send(NodeRequest{"notes"}));  // a round trip: the chunk is in
  ASSERT_TRUE(as<Node>(next(docs)));
  EXPECT_EQ(read(plan), "# Plán\nstarý obsah\n");
  ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes("nový obsah\n"), true}));
  auto edited = expect_change("edit");
  EXPECT_EQ(read(plan), "# Plán\nnový obsah\n");
  EXPECT_EQ(text::hex(edited.hash), b3sum_file(plan));
  EXPECT_EQ(*fs::file_mode(plan), 0600u);
  EXPECT_FALSE(fs::exists(project.p / "docs/plan.md.vemor-write"));

  // A new document in three pieces, the last one empty.
  ASSERT_TRUE(docs.send(DocWrite{"notes/new.md", kZero, 0}));
  ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes("one "), false}));
  ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes("two"), false}));
  ASSERT_TRUE(docs.send(DocWriteChunk{{}, true}));
  auto created = expect_change("new");
  EXPECT_EQ(read(project.p / "notes/new.md"), "one two");
  EXPECT_EQ(text::hex(created.hash), b3sum_file(project.p / "notes/new.md"));

  // Refusals: a stale edit (the current hash comes back, nothing is
  // created), an edit of a picture, a chunk without a write, a folder that
  // holds what the mirror does not show, a path into an excluded folder.
  ASSERT_TRUE(docs.send(DocWrite{"docs/plan.md", old_hash, 3}));
  EXPECT_EQ(write_result(docs), (DocWriteResult{20, "docs/plan.md se mezitím na Serveru změnil", edited.hash}));
  EXPECT_FALSE(fs::exists(project.p / "docs/plan.md.vemor-write"));
  auto picture = from_hex(project.expected()["items"]["docs/IMAGE.PNG"][1].get<std::string>());
  ASSERT_TRUE(docs.send(DocWrite{"docs/IMAGE.PNG", picture, 3}));
  EXPECT_EQ(write_result(docs), (DocWriteResult{22, "docs/IMAGE.PNG není textový Dokument", {}}));
  ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes("x"), true}));
  EXPECT_EQ(write_result(docs), (DocWriteResult{90, "část zápisu bez DocWrite", {}}));
  ASSERT_TRUE(docs.send(DocWrite{"node_modules/x.md", kZero, 1}));
  EXPECT_EQ(write_result(docs), (DocWriteResult{22, "do node_modules zrcadlo nezasahuje", {}}));
  ASSERT_TRUE(docs.send(DocRmdir{"junk", false}));
  EXPECT_EQ(write_result(docs),
            (DocWriteResult{25, "složka junk obsahuje i to, co mezi Dokumenty není vidět (1)", {}}));
  EXPECT_TRUE(fs::exists(project.p / "junk/b.txt"));
  ASSERT_TRUE(docs.send(DocRmdir{"", true}));
  EXPECT_EQ(write_result(docs), (DocWriteResult{22, "kořen projektu smazat nejde", {}}));

  // Two streams writing one target: the second is refused and touches
  // nothing; the first finishes.
  auto second = s.documents();
  ASSERT_TRUE(docs.send(DocWrite{"notes/same.md", kZero, 1}));
  ASSERT_TRUE(docs.send(NodeRequest{"notes"}));
  ASSERT_TRUE(as<Node>(next(docs)));
  ASSERT_TRUE(second.send(DocWrite{"notes/same.md", kZero, 1}));
  EXPECT_EQ(write_result(second), (DocWriteResult{13, "Device or resource busy (os error 16)", {}}));
  ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes("first"), true}));
  expect_change("same");
  EXPECT_EQ(read(project.p / "notes/same.md"), "first");

  // Folders and moves.
  ASSERT_TRUE(docs.send(DocMkdir{"made"}));
  expect_change("mkdir");
  EXPECT_TRUE(stdfs::is_directory(project.p / "made"));
  ASSERT_TRUE(docs.send(DocMove{"notes/new.md", "made/moved.md"}));
  expect_change("move");
  EXPECT_EQ(read(project.p / "made/moved.md"), "one two");
  ASSERT_TRUE(docs.send(DocMove{"made", "made2"}));
  expect_change("move a folder");
  ASSERT_TRUE(docs.send(DocDelete{"made2/moved.md", created.hash}));
  expect_change("delete");
  EXPECT_FALSE(fs::exists(project.p / "made2/moved.md"));
  ASSERT_TRUE(docs.send(DocRmdir{"made2", false}));
  expect_change("rmdir");
  EXPECT_FALSE(fs::exists(project.p / "made2"));
  ASSERT_TRUE(docs.send(DocRmdir{"junk", true}));
  expect_change("rmdir everything");
  EXPECT_FALSE(fs::exists(project.p / "junk"));
  EXPECT_TRUE(s.server().wait_for("including what the mirror does not carry, confirmed by the user"));

  ASSERT_TRUE(docs.send(MirrorHello{kZero, false}));
  EXPECT_EQ(changed(docs), project.expected_root());
}

// Names a cloned repository can hold: each document is written new, edited,
// downloaded, moved to another folder and deleted by the name the phone
// gives, and every step reaches the file of exactly that name.
TEST(Documents, OddNamesAreWrittenEditedMovedAndDeletedByTheirOwnNames) {
  Project project;
  stdfs::create_directories(project.p / "odd/moved");
  write(project.p / "odd/a/b.md", "the namesake in a folder");
  Served s(project);
  auto docs = s.documents();
  std::string long_czech;
  for (int i = 0; i < 122; ++i) long_czech += "\u017e";  // two bytes each
  const std::string names[] = {
      std::string(252, 'n') + ".md",  // as long as a name may be
      long_czech + ".md",
      "a\\b.md",
      "-rf.md",
      "--output=x.md",
      " lead and trail .md",
      "tab\there.md",
      "line\nbreak.md",
      "quote\"s'.md",
      "...md",
      "Za\u0301pis.md",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const std::string path = "odd/" + name;
    const std::string moved = "odd/moved/" + name;
    ASSERT_TRUE(docs.send(DocWrite{path, kZero, 3}));
    ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes("one"), true}));
    auto [created, root] = result_and_change(docs);
    ASSERT_EQ(created.code, 0u) << created.description;
    EXPECT_EQ(read(project.p / path), "one");

    ASSERT_TRUE(docs.send(DocWrite{path, created.hash, 3}));
    ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes("two"), true}));
    auto [edited, root2] = result_and_change(docs);
    ASSERT_EQ(edited.code, 0u) << edited.description;
    EXPECT_EQ(read(project.p / path), "two");
    EXPECT_EQ(download(docs, path, edited.hash, 0).first, "two");

    ASSERT_TRUE(docs.send(DocMove{path, moved}));
    auto [move, root3] = result_and_change(docs);
    ASSERT_EQ(move.code, 0u) << move.description;
    EXPECT_EQ(read(project.p / moved), "two");
    EXPECT_FALSE(fs::exists(project.p / path));

    ASSERT_TRUE(docs.send(DocDelete{moved, edited.hash}));
    auto [deleted, root4] = result_and_change(docs);
    ASSERT_EQ(deleted.code, 0u) << deleted.description;
    EXPECT_FALSE(fs::exists(project.p / moved));
  }
  EXPECT_EQ(read(project.p / "odd/a/b.md"), "the namesake in a folder");
  EXPECT_EQ(stdfs::directory_iterator(project.p / "odd/moved"), stdfs::directory_iterator());
  ASSERT_TRUE(docs.send(MirrorHello{kZero, false}));
  EXPECT_EQ(changed(docs), project.expected_root());
}

// A refusal that names a place on disk whose name is not UTF-8 (here the
// project's own folder) reaches the phone as text, with the byte replaced:
// the phone refuses a frame whose text is not UTF-8.
TEST(Documents, ARefusalNamingANameThatIsNotUtf8IsText) {
  TempDir dir;
  auto p = stdfs::canonical(dir.path()) / "proj\xff";
  write(p / "README.md", "# x\n");
  write(p / "docs/a.md", "a");
  ServedProject served(p, p / "state");
  auto phone = served.pair();
  auto docs = DocumentsChannel::open(served.rt(), phone->client()).value();
  const std::string shown = text::to_valid_utf8(p.string());
  ASSERT_TRUE(docs.send(DocMkdir{"nowhere/x"}));
  EXPECT_EQ(write_result(docs), (DocWriteResult{22, "adresář " + shown + "/nowhere neexistuje", {}}));
  ASSERT_TRUE(docs.send(DocWrite{"nowhere/x.md", kZero, 1}));
  EXPECT_EQ(write_result(docs), (DocWriteResult{22, "adresář " + shown + "/nowhere neexistuje", {}}));
  ASSERT_TRUE(docs.send(DocMove{"docs/a.md", "nowhere/a.md"}));
  EXPECT_EQ(write_result(docs), (DocWriteResult{22, "adresář " + shown + "/nowhere neexistuje", {}}));
  // The stream still serves.
  ASSERT_TRUE(docs.send(NodeRequest{"docs"}));
  EXPECT_TRUE(as<Node>(next(docs)));
}

// A document named like another write's temporary file (notes/d.md.vemor-write)
// is being written when a write of notes/d.md begins: that second write is
// refused as busy. Were it let through, the first would be renamed over its
// pieces when it finished, and the second would then move those into
// notes/d.md: both answered as done, one document lost.
TEST(Documents, AWriteNeverLandsOnAnothersTemporaryFile) {
  Project project;
  Served s(project);
  auto docs = s.documents();
  auto second = s.documents();
  const std::string odd = "notes/d.md.vemor-write";
  ASSERT_TRUE(docs.send(DocWrite{odd, kZero, 11}));
  ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes("first "), false}));
  ASSERT_TRUE(docs.send(NodeRequest{"notes"}));
  EXPECT_EQ(replies(docs), std::vector<std::string>{});

  ASSERT_TRUE(second.send(DocWrite{"notes/d.md", kZero, 5}));
  ASSERT_TRUE(second.send(DocWriteChunk{to_bytes("other"), false}));
  ASSERT_TRUE(second.send(NodeRequest{"notes"}));
  EXPECT_EQ(replies(second),
            (std::vector<std::string>{
                result(DocWriteResult{13, "Device or resource busy (os error 16)", {}}),
                result(DocWriteResult{90, "část zápisu bez DocWrite", {}}),
            }));

  ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes("write"), true}));
  ASSERT_TRUE(docs.send(NodeRequest{"notes"}));
  EXPECT_EQ(replies(docs), std::vector<std::string>{result(DocWriteResult{0, {}, {}})});
  ASSERT_TRUE(second.send(DocWriteChunk{{}, true}));
  ASSERT_TRUE(second.send(NodeRequest{"notes"}));
  replies(second);
  EXPECT_EQ(read(project.p / odd), "first write");
  EXPECT_FALSE(fs::exists(project.p / "notes/d.md")) << read(project.p / "notes/d.md");
}

// The first reply on a stream that is not a MirrorChanged.
std::optional<DocumentsMessage> reply_past_changes(DocumentsChannel& on) {
  auto m = next(on);
  while (as<MirrorChanged>(m)) m = next(on);
  return m;
}

// One phone is writing a new document notes/x.md when the other moves its
// own document to that very name: the move must wait its turn. Were it let
// through, the write would be renamed over the moved document when it
// finished, and both phones would be told done with one document lost.
TEST(Documents, NoMoveTakesThePlaceOfAPendingWrite) {
  Project project;
  Served s(project);
  auto writer = s.documents();
  auto other_phone = s.second_phone();
  auto mover = s.documents(*other_phone);
  ASSERT_TRUE(writer.send(DocWrite{"notes/x.md", kZero, 5}));
  ASSERT_TRUE(writer.send(DocWriteChunk{to_bytes("fresh"), false}));
  ASSERT_TRUE(writer.send(NodeRequest{"notes"}));  // a round trip: the write is pending
  ASSERT_TRUE(as<Node>(reply_past_changes(writer)));

  ASSERT_TRUE(mover.send(DocMove{"docs/plan.md", "notes/x.md"}));
  auto moved = reply_past_changes(mover);
  ASSERT_TRUE(as<DocWriteResult>(moved)) << what(moved);
  EXPECT_NE(as<DocWriteResult>(moved)->code, 0u) << "the move was let onto the pending write";

  ASSERT_TRUE(writer.send(DocWriteChunk{{}, true}));
  auto written = reply_past_changes(writer);
  ASSERT_TRUE(as<DocWriteResult>(written)) << what(written);
  EXPECT_EQ(as<DocWriteResult>(written)->code, 0u) << what(written);
  EXPECT_EQ(read(project.p / "notes/x.md"), "fresh");
  EXPECT_EQ(read(project.p / "docs/plan.md"), "# Plán\nstarý obsah\n");
}

// One phone is editing notes/keep.md when the other moves the folder to
// moved/ and starts its own edit of moved/keep.md, the same file under its
// new name. The second edit must be refused as busy: were it let through, it
// would put its temporary file where the first write's pieces lie, the first
// would then move the second's pieces into place, and be told done with a
// document it never wrote.
TEST(Documents, AWriteFollowsItsFolderAndKeepsItsTemporaryFile) {
  Project project;
  Served s(project);
  auto writer = s.documents();
  auto other_phone = s.second_phone();
  auto mover = s.documents(*other_phone);
  const auto original = from_hex(b3sum_file(project.p / "notes/keep.md"));
  ASSERT_TRUE(writer.send(DocWrite{"notes/keep.md", original, 0}));
  ASSERT_TRUE(writer.send(DocWriteChunk{to_bytes("from the first phone, "), false}));
  ASSERT_TRUE(writer.send(NodeRequest{""}));
  EXPECT_EQ(replies(writer), std::vector<std::string>{});

  ASSERT_TRUE(mover.send(DocMove{"notes", "moved"}));
  ASSERT_TRUE(mover.send(NodeRequest{""}));
  EXPECT_EQ(replies(mover), std::vector<std::string>{result(DocWriteResult{0, {}, {}})});
  ASSERT_TRUE(mover.send(DocWrite{"moved/keep.md", original, 0}));
  ASSERT_TRUE(mover.send(DocWriteChunk{to_bytes("second"), false}));
  ASSERT_TRUE(mover.send(NodeRequest{""}));
  EXPECT_EQ(replies(mover), (std::vector<std::string>{
                                result(DocWriteResult{13, "Device or resource busy (os error 16)", {}}),
                                result(DocWriteResult{90, "část zápisu bez DocWrite", {}}),
                            }));

  ASSERT_TRUE(writer.send(DocWriteChunk{to_bytes("whole"), true}));
  auto written = reply_past_changes(writer);
  ASSERT_TRUE(as<DocWriteResult>(written)) << what(written);
  EXPECT_EQ(as<DocWriteResult>(written)->code, 0u) << what(written);
  EXPECT_EQ(read(project.p / "moved/keep.md"), "from the first phone, whole");
  EXPECT_FALSE(fs::exists(project.p / "moved/keep.md.vemor-write"));
  EXPECT_FALSE(fs::exists(project.p / "notes"));
}

// Three phone streams and an editor outside change the documents of one
// folder in orders drawn from fixed seeds: writes begun, fed, finished,
// abandoned by a new write or by a reset stream; the editor rewriting a
// document in place, renaming another file over it, truncating, deleting
// or replacing it with a link out of the project; the folder moved by a
// phone or by the editor, and a link out planted under its old name.
// After every step the disk must be what the model says: a write answered
// as done is on disk whole, any other write changed nothing, nothing lands
// outside the project, and no temporary file is left but those of writes
// still pending or cut off; a write from a made-up version is refused.
TEST(Documents, InterleavedChangesKeepEveryDocumentWhole) {
  Project project;
  Served s(project);
  auto other_phone = s.second_phone();
  const auto victim = read(project.outside / "victim.txt");
  const std::string kLink = "<a link out>";

  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const std::string home = fmt::format("w{}", seed), away = home + "-moved";
    std::string folder = home;  // where the documents are now
    bool planted = false;       // a link out under the folder's other name
    const std::vector<std::string> names{"a.md", "b.md", "c.txt"};
    std::map<std::string, std::optional<std::string>> model;  // absent, a link or the content
    stdfs::create_directories(project.p / folder);
    for (const auto& n : names) model[n] = std::nullopt;

    struct Pending {
      std::string name;
      std::string content;
    };
    std::vector<DocumentsChannel> streams;
    streams.push_back(s.documents());
    streams.push_back(s.documents());
    streams.push_back(s.documents(*other_phone));
    std::vector<std::optional<Pending>> pending(streams.size());
    std::set<std::string> cut_off;  // names whose write a reset stream left
    int counter = 0;

    // The replies to what was sent, up to the Node that closes a round trip.
    auto round_trip = [](DocumentsChannel& on) {
      EXPECT_TRUE(on.send(NodeRequest{""}));
      std::vector<DocumentsMessage> got;
      while (true) {
        auto m = next(on);
        if (!m || as<Node>(m)) break;
        if (!as<MirrorChanged>(m)) got.push_back(*m);
      }
      return got;
    };
    auto check_disk = [&](const std::string& step) {
      SCOPED_TRACE(step);
      for (const auto& [name, content] : model) {
        auto f = project.p / folder / name;
        if (!content) {
          EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f))) << name;
        }
        else if (*content == kLink) EXPECT_TRUE(stdfs::is_symlink(f)) << name;
        else {
          EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(f))) << name;
          EXPECT_EQ(read(f), *content) << name;
        }
      }
      std::set<std::string> temps_allowed = cut_off;
      for (const auto& p : pending) {
        if (p) temps_allowed.insert(p->name);
      }
      for (const auto& entry : stdfs::directory_iterator(project.p / folder)) {
        auto name = entry.path().filename().string();
        if (model.contains(name)) continue;
        auto base = name.substr(0, name.size() - std::min(name.size(), std::string(".vemor-write").size()));
        EXPECT_TRUE(name.ends_with(".vemor-write") && temps_allowed.contains(base)) << "left behind: " << name;
      }
      EXPECT_EQ(read(project.outside / "victim.txt"), victim);
      EXPECT_EQ(std::distance(stdfs::directory_iterator(project.outside), stdfs::directory_iterator()), 2);
    };

    for (int step = 0; step < 80; ++step) {
      const std::size_t i = pick(streams.size());
      auto& on = streams[i];
      const std::string name = names[pick(names.size())];
      const auto f = project.p / folder / name;
      std::string did;
      switch (pick(8)) {
        case 0:
        case 1: {  // a write begins, of a new document or an edit
          const auto& now = model[name];
          const bool edit = now && *now != kLink;
          const bool made_up = edit && pick(4) == 0;
          Hash from = kZero;
          if (made_up) from = from_hex(std::string(64, "0123456789abcdef"[pick(16)]));
          else if (edit) from = from_hex(b3sum_file(f));
          // Now and then through the folder's other name, a link out when planted.
          const std::string dir = pick(6) == 0 ? (folder == home ? away : home) : folder;
          did = fmt::format("stream {} writes {}/{}{}", i, dir, name, made_up ? " from a made-up version" : "");
          ASSERT_TRUE(on.send(DocWrite{dir + "/" + name, from, 0}));
          pending[i].reset();
          auto replies = round_trip(on);
          if (replies.empty()) {
            EXPECT_FALSE(made_up) << did << ": accepted";
            EXPECT_EQ(dir, folder) << did << ": accepted";
            pending[i] = Pending{name, {}};
          } else {
            ASSERT_EQ(replies.size(), 1u) << did;
            const auto* r = std::get_if<DocWriteResult>(&replies[0]);
            ASSERT_NE(r, nullptr) << did << ": " << describe(replies[0]);
            EXPECT_NE(r->code, 0u) << did;
          }
          break;
        }
        case 2:
        case 3: {  // a piece of this stream's write, perhaps its last
          const bool end = pick(3) == 0;
          std::string piece = fmt::format("[{} {}]", seed, ++counter);
          did = fmt::format("stream {} sends {}{}", i, piece, end ? ", the last piece" : "");
          ASSERT_TRUE(on.send(DocWriteChunk{to_bytes(piece), end}));
          auto replies = round_trip(on);
          if (!pending[i]) {
            EXPECT_EQ(replies.size(), 1u) << did;
            break;
          }
          pending[i]->content += piece;
          if (!end) {
            EXPECT_TRUE(replies.empty()) << did;
            break;
          }
          auto written = std::move(*pending[i]);
          pending[i].reset();
          ASSERT_EQ(replies.size(), 1u) << did;
          const auto* r = std::get_if<DocWriteResult>(&replies[0]);
          ASSERT_NE(r, nullptr) << did << ": " << describe(replies[0]);
          if (r->code == 0) model[written.name] = written.content;
          did += ": " + result(*r);
          break;
        }
        case 4: {  // the editor changes the document
          auto& now = model[name];
          std::string content = fmt::format("editor {} {}", seed, ++counter);
          switch (pick(5)) {
            case 0:  // rewritten in place
              if (now == kLink) stdfs::remove(f);
              write(f, content);
              now = content;
              did = "the editor rewrites " + name;
              break;
            case 1:  // another file renamed over it
              write(project.dir / "saved", content);
              stdfs::rename(project.dir / "saved", f);
              now = content;
              did = "the editor renames over " + name;
              break;
            case 2:
              if (!now || now == kLink) continue;
              ::truncate(f.c_str(), 0);
              now = "";
              did = "the editor truncates " + name;
              break;
            case 3:
              stdfs::remove(f);
              now = std::nullopt;
              did = "the editor deletes " + name;
              break;
            default:
              stdfs::remove(f);
              stdfs::create_symlink(project.outside / "victim.txt", f);
              now = kLink;
              did = "the editor makes " + name + " a link out";
              break;
          }
          break;
        }
        case 5: {  // the folder moves, through a phone or the editor
          const std::string to = folder == home ? away : home;
          if (pick(2) == 0) {
            did = fmt::format("stream {} moves {} to {}", i, folder, to);
            ASSERT_TRUE(on.send(DocMove{folder, to}));
            auto replies = round_trip(on);
            ASSERT_EQ(replies.size(), 1u) << did;
            const auto* r = std::get_if<DocWriteResult>(&replies[0]);
            ASSERT_NE(r, nullptr) << did << ": " << describe(replies[0]);
            if (r->code == 0) folder = to;
            did += ": " + result(*r);
          } else {
            did = fmt::format("the editor moves {} to {}", folder, to);
            if (planted) stdfs::remove(project.p / to);
            stdfs::rename(project.p / folder, project.p / to);
            folder = to;
            planted = false;
          }
          break;
        }
        case 6: {  // a link out planted under the folder's other name
          if (planted) continue;
          const std::string other = folder == home ? away : home;
          if (stdfs::exists(stdfs::symlink_status(project.p / other))) continue;
          stdfs::create_directory_symlink(project.outside, project.p / other);
          planted = true;
          did = "a link out planted as " + other;
          break;
        }
        default: {  // the stream is cut off, and a new one takes its place
          did = fmt::format("stream {} is reset", i);
          if (pending[i]) cut_off.insert(pending[i]->name);
          pending[i].reset();
          on.stream().reset(0);
          streams[i] = i == 2 ? s.documents(*other_phone) : s.documents();
          break;
        }
      }
      check_disk(fmt::format("step {}: {}", step, did));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Two phones edit one document from the same version, one on a stream that
// shows the documents, the other on one that shows all files: whichever
// comes second is told the document changed, whichever mirror its stream
// shows. The watches are slowed down so that only the requests rescan.
TEST(Documents, AnEditIsCheckedAgainstChangesMadeThroughTheOtherMirror) {
  Project project;
  write(project.dir / "config.json", R"({"scan_interval_s": 3600})");
  Served s(project);
  auto other_phone = s.second_phone();
  auto documents = s.documents();
  auto all = s.documents(*other_phone);
  ASSERT_TRUE(all.send(MirrorHello{kZero, true}));
  changed(all);

  struct Case {
    const char* path;
    DocumentsChannel* first;
    DocumentsChannel* second;
  };
  const Case cases[] = {{"docs/plan.md", &documents, &all}, {"README.md", &all, &documents}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto original = from_hex(b3sum_file(project.p / c.path));
    ASSERT_TRUE(c.first->send(DocWrite{c.path, original, 6}));
    ASSERT_TRUE(c.first->send(DocWriteChunk{to_bytes("first\n"), true}));
    auto done = reply_past_changes(*c.first);
    ASSERT_TRUE(as<DocWriteResult>(done)) << what(done);
    ASSERT_EQ(as<DocWriteResult>(done)->code, 0u) << what(done);

    ASSERT_TRUE(c.second->send(DocWrite{c.path, original, 7}));
    ASSERT_TRUE(c.second->send(DocWriteChunk{to_bytes("second\n"), true}));
    auto refused = reply_past_changes(*c.second);
    ASSERT_TRUE(as<DocWriteResult>(refused)) << what(refused);
    EXPECT_EQ(what(refused), what(DocumentsMessage{DocWriteResult{20, fmt::format("{} se mezitím na Serveru změnil", c.path),
                                                 as<DocWriteResult>(done)->hash}}));
    EXPECT_EQ(read(project.p / c.path), "first\n");
    // The chunk that followed the refused write has none to belong to.
    auto stray = reply_past_changes(*c.second);
    EXPECT_EQ(what(stray), what(DocumentsMessage{DocWriteResult{90, "část zápisu bez DocWrite", {}}}));
  }
}

// A folder as deep as a local user cares to make it (far deeper than a path
// a system call takes) is scanned, counted and deleted whole, with the
// Server still there to answer.
TEST(Documents, AVeryDeepFolderIsScannedAndDeleted) {
  Project project;
  constexpr int kDepth = 6000;
  std::vector<int> chain{::open(project.p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  for (int i = 0; i <= kDepth; ++i) {
    const char* name = i == 0 ? "deep" : "d";
    ASSERT_EQ(::mkdirat(chain.back(), name, 0755), 0);
    chain.push_back(::openat(chain.back(), name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  int file = ::openat(chain.back(), "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  for (int fd : chain) ::close(fd);

  Served s(project);
  auto docs = s.documents();
  ASSERT_TRUE(docs.send(DocRmdir{"deep", false}));
  EXPECT_EQ(write_result(docs),
            (DocWriteResult{25, "složka deep obsahuje i to, co mezi Dokumenty není vidět (1)", {}}));
  ASSERT_TRUE(docs.send(DocRmdir{"deep", true}));
  auto [result, root] = result_and_change(docs);
  EXPECT_EQ(result.code, 0u) << result.description;
  EXPECT_FALSE(fs::exists(project.p / "deep"));
  EXPECT_EQ(root, project.expected_root());
}

// A write of several writeback steps: every piece lands in order, the whole
// is flushed before the reply, and the reply's hash is the file's.
TEST(Documents, ALargeWriteArrivesWholeAndInOrder) {
  Project project;
  Served s(project);
  auto docs = s.documents();
  constexpr std::size_t kPiece = 1'000'000;  // what a frame carries
  constexpr std::size_t kSize = 20 * kPiece + 12'345;
  std::string expected;
  expected.reserve(kSize);
  ASSERT_TRUE(docs.send(DocWrite{"notes/large.md", kZero, kSize}));
  for (std::size_t done = 0, i = 0; done < kSize; done += kPiece, ++i) {
    std::size_t n = std::min(kPiece, kSize - done);
    std::string piece(n, static_cast<char>('a' + i % 26));
    piece.front() = static_cast<char>('A' + i % 26);  // where each piece starts shows too
    expected += piece;
    ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes(piece), done + n == kSize}));
  }
  auto [result, root] = result_and_change(docs);
  EXPECT_EQ(result.code, 0u) << result.description;
  auto written = read(project.p / "notes/large.md");
  ASSERT_EQ(written.size(), kSize);
  EXPECT_TRUE(written == expected) << "the pieces did not land in order";
  EXPECT_EQ(text::hex(result.hash), b3sum_file(project.p / "notes/large.md"));
  EXPECT_FALSE(fs::exists(project.p / "notes/large.md.vemor-write"));
}

// Over a path that loses, holds back and doubles datagrams both ways, a
// phone pairs, downloads a Document of some MiB of random bytes and writes
// another back: both arrive byte for byte, as b3sum of the files on disk
// tells.
TEST(Documents, ALossyPathCarriesDownloadsAndWritesWhole) {
  Project project;
  const std::string stored = to_string(crypto::random_bytes(3 * 1024 * 1024 + 1234));
  write(project.p / "docs/random.md", stored);
  Served s(project);
  UdpForwarder path(s.rt().executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), s.server().port()));
  path.impair({.seed = 11, .drop = 0.05, .duplicate = 0.03, .reorder = 0.05});
  auto phone = s.served.pair("cs", path.front_address().port());
  ASSERT_TRUE(phone);
  auto docs = s.documents(*phone);

  auto hash = from_hex(b3sum_file(project.p / "docs/random.md"));
  DocEnd end;
  auto [downloaded, offsets] = download(docs, "docs/random.md", hash, 0, &end);
  EXPECT_EQ(downloaded.size(), stored.size());
  EXPECT_TRUE(downloaded == stored) << "the downloaded bytes differ";
  EXPECT_EQ(end.hash, hash);
  EXPECT_EQ(end.size, stored.size());

  constexpr std::size_t kPiece = 1'000'000;
  const std::string sent = to_string(crypto::random_bytes(4 * 1024 * 1024 + 777));
  ASSERT_TRUE(docs.send(DocWrite{"notes/random.md", kZero, sent.size()}));
  for (std::size_t done = 0; done < sent.size(); done += kPiece) {
    std::size_t n = std::min(kPiece, sent.size() - done);
    ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes(sent.substr(done, n)), done + n == sent.size()}));
  }
  auto [result, root] = result_and_change(docs);
  EXPECT_EQ(result.code, 0u) << result.description;
  auto written = read(project.p / "notes/random.md");
  EXPECT_EQ(written.size(), sent.size());
  EXPECT_TRUE(written == sent) << "the written bytes differ";
  EXPECT_EQ(text::hex(result.hash), b3sum_file(project.p / "notes/random.md"));
  auto impaired = path.impaired();
  EXPECT_GT(impaired.dropped, 0u);
  EXPECT_GT(impaired.held, 0u);
  EXPECT_GT(impaired.duplicated, 0u);
}

TEST(Documents, FollowsChangesMadeInTheShell) {
  Project project;
  Served s(project);
  auto docs = s.documents();
  ASSERT_TRUE(docs.send(MirrorHello{kZero, false}));
  changed(docs);
  expect_quiet(docs, 2500ms);

  auto shell = [&](const std::string& command) {
    auto run = run_program({"/bin/sh", "-c", command}, RunOptions{.cwd = project.p});
    ASSERT_EQ(run.status, 0) << run.err;
  };
  const char* steps[] = {"printf 'nový\\n' > docs/shell.md", "printf 'víc\\n' >> docs/shell.md",
                         "mv docs/shell.md docs/renamed.md", "rm docs/renamed.md"};
  for (const char* step : steps) {
    shell(step);
    EXPECT_EQ(changed(docs), project.expected_root()) << step;
  }
  expect_quiet(docs, 2500ms);
}

TEST(Documents, NothingLeavesTheProject) {
  Project project;
  Served s(project);
  auto docs = s.documents();
  auto outside_before = run_program({"/bin/sh", "-c", "cd '" + project.outside.string() + "' && ls -la && cat *"});

  // The path shapes that are no plain names, on a write; a folder linked out
  // as the target of a write, a new folder and a move; a style sheet linked
  // out. Each gets 22 with its text and the stream goes on.
  const std::pair<DocumentsMessage, std::string> refusals[] = {
      {DocWrite{"docs/../secret.md", kZero, 1}, "cesta docs/../secret.md obsahuje nepovolený prvek"},
      {DocWrite{"/etc/hosts", kZero, 1}, "cesta /etc/hosts obsahuje nepovolený prvek"},
      {DocWrite{"D:\\x.md", kZero, 1}, "cesta D:\\x.md obsahuje nepovolený prvek"},
      {DocWrite{"./a.md", kZero, 1}, "cesta ./a.md obsahuje nepovolený prvek"},
      {DocWrite{"outdir/x.md", kZero, 1}, "outdir/x.md vede ven z projektu"},
      {DocMkdir{"outdir/sub"}, "outdir/sub vede ven z projektu"},
      {DocMove{"docs/plan.md", "outdir/plan.md"}, "outdir/plan.md vede ven z projektu"},
      {DocWrite{"state/identity.key", kZero, 1}, "do state zrcadlo nezasahuje"},
      {DocWrite{"state/notes.md", kZero, 1}, "do state zrcadlo nezasahuje"},
  };
  for (const auto& [request, text] : refusals) {
    ASSERT_TRUE(docs.send(request));
    EXPECT_EQ(write_result(docs), (DocWriteResult{22, text, {}})) << describe(request);
  }
  const std::pair<DocRequest, std::string> reads[] = {
      {DocRequest{"assets/linked.css", kZero, 0}, "assets/linked.css vede ven z projektu"},
      {DocRequest{"state/identity.key", kZero, 0}, "state/identity.key není soubor, který stránka načítá"},
      {DocRequest{"state/identity.key", from_hex(std::string(64, 'a')), 0}, "uzel state/identity.key neexistuje"},
      {DocRequest{"out.md", from_hex(std::string(64, 'a')), 0}, "uzel out.md neexistuje"},
  };
  for (const auto& [request, text] : reads) {
    ASSERT_TRUE(docs.send(request));
    EXPECT_EQ(doc_error(docs), (DocError{22, text})) << request.path;
  }

  // A link planted where the temporary file goes is replaced, not followed.
  stdfs::create_symlink(project.outside / "victim.txt", project.p / "docs/plan.md.vemor-write");
  auto plan_hash = from_hex(b3sum_file(project.p / "docs/plan.md"));
  ASSERT_TRUE(docs.send(DocWrite{"docs/plan.md", plan_hash, 4}));
  ASSERT_TRUE(docs.send(DocWriteChunk{to_bytes("new!"), true}));
  auto [result, root] = result_and_change(docs);
  EXPECT_EQ(result.code, 0u) << result.description;
  EXPECT_EQ(read(project.p / "docs/plan.md"), "new!");
  EXPECT_EQ(read(project.outside / "victim.txt"), "leave me alone");

  auto outside_after = run_program({"/bin/sh", "-c", "cd '" + project.outside.string() + "' && ls -la && cat *"});
  EXPECT_EQ(outside_before.out, outside_after.out);

  // The state directory is nowhere in the listing and git does not offer it.
  ASSERT_TRUE(docs.send(NodeRequest{""}));
  auto m = next(docs);
  ASSERT_TRUE(as<Node>(m)) << what(m);
  for (const auto& item : as<Node>(m)->items) EXPECT_FALSE(item.name.starts_with("state")) << item.name;
  EXPECT_EQ(read(project.state / ".gitignore"), "*\n");
  auto git = run_program({"git", "-C", project.p.string(), "status", "--porcelain"});
  ASSERT_EQ(git.status, 0) << git.err;
  EXPECT_EQ(git.out.find("state"), std::string::npos) << git.out;
  EXPECT_NE(git.out.find("README.md"), std::string::npos) << git.out;

  ASSERT_TRUE(docs.send(MirrorHello{root, false}));
  EXPECT_TRUE(as<MirrorUpToDate>(next(docs)));
}

TEST(Documents, TheAllFilesMirrorIsBuiltOnce) {
  Project project;
  Served s(project);
  auto other_phone = s.second_phone();
  auto first = s.documents();
  auto second = s.documents(*other_phone);
  auto expected_all = project.expected(/*all_files=*/true);
  auto notes = from_hex(expected_all["items"]["notes.txt"][1].get<std::string>());

  // Before the all-files mirror exists, a file only it carries is unknown.
  ASSERT_TRUE(first.send(DocRequest{"notes.txt", notes, 0}));
  EXPECT_EQ(doc_error(first), (DocError{22, "uzel notes.txt neexistuje"}));

  ASSERT_TRUE(first.send(MirrorHello{kZero, true}));
  ASSERT_TRUE(second.send(MirrorHello{kZero, true}));
  auto all_root = from_hex(expected_all["root"].get<std::string>());
  EXPECT_EQ(changed(first), all_root);
  EXPECT_EQ(changed(second), all_root);
  // The line is written before either stream hears of the mirror, but the
  // test reads the Server's output on its own thread: wait for it first.
  const std::string built = "documents: zrcadlo všech souborů postavené (požádalo o něj zařízení)";
  EXPECT_TRUE(s.server().wait_for(built)) << s.server().output();
  EXPECT_EQ(s.server().count(built), 1u) << s.server().output();

  // A stream that shows the documents is served from it now; switching
  // back answers from the documents mirror again.
  auto third = s.documents();
  auto [text, offsets] = download(third, "notes.txt", notes, 0);
  EXPECT_EQ(text, "not a document\n");
  ASSERT_TRUE(second.send(MirrorHello{all_root, false}));
  EXPECT_EQ(changed(second), project.expected_root());
  EXPECT_EQ(s.server().count("zrcadlo všech souborů postavené"), 1u);
}

TEST(Documents, BadFramesAreSkippedAndBadPreviewStreamsEndQuietly) {
  Project project;
  Served s(project);
  auto docs = s.documents();
  auto other_phone = s.second_phone();
  auto other = s.documents(*other_phone);

  // An unknown type, a body that does not decode, a message only the Server
  // sends: each is dropped and the next request is answered.
  Bytes garbage;
  ASSERT_TRUE(frame::write_varint(3, garbage));
  ASSERT_TRUE(frame::write_varint(99, garbage));
  garbage.insert(garbage.end(), {1, 2, 3});
  ASSERT_TRUE(frame::write_varint(2, garbage));
  ASSERT_TRUE(frame::write_varint(3, garbage));  // NodeRequest with a broken body
  garbage.insert(garbage.end(), {0xff, 0xff});
  ASSERT_TRUE(s.rt().block_on(docs.stream().send_raw(garbage)));
  ASSERT_TRUE(docs.send(DocEnd{kZero, 3}));
  ASSERT_TRUE(docs.send(MirrorHello{kZero, false}));
  auto root = changed(docs);
  EXPECT_EQ(root, project.expected_root());

  // A Preview stream that begins with the Server's own message ends without
  // a reply; the other phone's stream goes on.
  auto preview = s.rt().block_on(s.phone->client().open_stream(stream::StreamKind::Preview)).value();
  ASSERT_TRUE(s.rt().block_on(preview.send_raw(encode_preview(PreviewOpened{}))));
  auto ended = s.rt().block_on(rt::timeout(60s, preview.recv()));
  ASSERT_TRUE(ended) << "the Preview stream stayed open";
  EXPECT_TRUE(!*ended || !**ended);
  ASSERT_TRUE(other.send(MirrorHello{root, false}));
  EXPECT_TRUE(as<MirrorUpToDate>(next(other)));
  ASSERT_TRUE(docs.send(MirrorHello{root, false}));
  EXPECT_TRUE(as<MirrorUpToDate>(next(docs)));
}

// A folder deeper than the Server may hold folders open is counted and
// deleted whole all the same: the walks hold a few folders open, not one per
// level. The Server's limit is lowered once it runs to a little more than
// it has open.
TEST(Documents, AFolderDeeperThanTheOpenFileLimitIsDeleted) {
  Project project;
  constexpr int kDepth = 1500;
  std::vector<int> chain{::open(project.p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  for (int i = 0; i <= kDepth; ++i) {
    const char* name = i == 0 ? "deep" : "d";
    ASSERT_EQ(::mkdirat(chain.back(), name, 0755), 0);
    chain.push_back(::openat(chain.back(), name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  int file = ::openat(chain.back(), "bottom.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  for (int fd : chain) ::close(fd);

  Served s(project);
  auto docs = s.documents();
  // A round trip first: the Server's own scan of the tree is over before its
  // descriptors are counted.
  ASSERT_TRUE(docs.send(NodeRequest{"deep"}));
  for (auto m = next(docs); !as<Node>(m); m = next(docs)) ASSERT_TRUE(as<MirrorChanged>(m)) << what(m);
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = open_fds(s.server().pid()).size() + 200;
  ASSERT_EQ(::prlimit(s.server().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  ASSERT_TRUE(docs.send(DocRmdir{"deep", false}));
  auto [result, root] = result_and_change(docs);
  ASSERT_EQ(result.code, 0u) << result.description;
  EXPECT_FALSE(fs::exists(project.p / "deep"));
  EXPECT_EQ(root, project.expected_root());
}

}  // namespace
}  // namespace vemor::testing::documents_test
