#include "tests/support/release_feed.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fs.h"

namespace vemor::testing {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_program(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// A self-signed CA of its own.
void make_ca(const std::filesystem::path& dir, const std::string& name) {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string(), "-days", "2", "-subj",
           "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
}

}  // namespace

ReleaseFeed::ReleaseFeed() : root_(dir_ / "site") {
  std::filesystem::create_directories(root_);
  make_ca(dir_.path(), "ca");
  make_ca(dir_.path(), "other-ca");
  auto key = dir_ / "site.key";
  auto request = dir_ / "site.csr";
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(),
           "-out", request.string(), "-subj", "/CN=127.0.0.1"});
  EXPECT_TRUE(fs::write_file(dir_ / "site.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"));
  openssl({"x509", "-req", "-in", request.string(), "-CA", ca().string(), "-CAkey", (dir_ / "ca.key").string(),
           "-CAcreateserial", "-out", (dir_ / "site.pem").string(), "-days", "2", "-extfile",
           (dir_ / "site.ext").string()});
  launch(0);
}

void ReleaseFeed::launch(std::uint16_t port) {
  RunOptions options;
  options.program = kPython;
  std::vector<std::string> args{(source_dir() / "tests/fixtures/release_feed.py").string(),
                                (dir_ / "site.pem").string(), (dir_ / "site.key").string(), root_.string(),
                                std::to_string(port)};
  server_ = std::make_unique<ServerProcess>(args, options);
  ASSERT_TRUE(server_->wait_for(" ready")) << server_->output();
  auto out = server_->output();
  auto at = out.find("port ");
  // Printed once the socket listens.
  port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 5)));
}

std::string ReleaseFeed::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

void ReleaseFeed::put(const std::string& name, std::string_view content) const {
  ASSERT_TRUE(fs::write_file(root_ / name, content));
}

void ReleaseFeed::put_zeros(const std::string& name, std::uint64_t size) const {
  std::filesystem::remove(root_ / name);
  ASSERT_TRUE(fs::write_file(root_ / name, ""));
  std::filesystem::resize_file(root_ / name, size);
}

void ReleaseFeed::set_rule(const std::string& path, const std::string& rule) const {
  nlohmann::json rules = nlohmann::json::object();
  auto existing = fs::read_file(root_ / "rules.json");
  if (existing) rules = nlohmann::json::parse(*existing);
  if (rule.empty()) {
    rules.erase(path);
  } else {
    rules[path] = nlohmann::json::parse(rule);
  }
  // Read again at every request: written whole.
  ASSERT_TRUE(fs::write_file_atomic(root_ / "rules.json", rules.dump()));
}

void ReleaseFeed::stall(const std::string& path) const { set_rule(path, R"({"do":"stall"})"); }
void ReleaseFeed::endless(const std::string& path) const { set_rule(path, R"({"do":"endless"})"); }
void ReleaseFeed::slow(const std::string& path, std::size_t rate) const {
  set_rule(path, fmt::format(R"({{"do":"slow","rate":{}}})", rate));
}
void ReleaseFeed::status(const std::string& path, int code) const {
  set_rule(path, fmt::format(R"({{"do":"status","code":{}}})", code));
}
void ReleaseFeed::plain(const std::string& path) const { set_rule(path, ""); }

std::size_t ReleaseFeed::requests(std::string_view path) const {
  std::string line = fmt::format("GET {}\n", path);
  std::size_t count = server_ ? server_->count(line) : 0;
  for (std::size_t at = earlier_output_.find(line); at != std::string::npos; at = earlier_output_.find(line, at + 1)) {
    ++count;
  }
  return count;
}

bool ReleaseFeed::wait_request(std::string_view path, std::size_t count) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (requests(path) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void ReleaseFeed::stop() {
  if (!server_) return;
  earlier_output_ += server_->output();
  server_->signal(SIGKILL);
  server_->wait_exit();
  server_.reset();
}

void ReleaseFeed::restart() {
  stop();
  launch(port_);
}

}  // namespace vemor::testing
