// A release feed over HTTPS on 127.0.0.1 (tests/fixtures/release_feed.py)
// with a certificate of a test CA made by openssl for the test: curl trusts
// it through CURL_CA_BUNDLE in the environment of the program under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace vemor::testing {

class ReleaseFeed {
 public:
  ReleaseFeed();

  // The address of a path on this feed ("/vydani.json").
  std::string url(std::string_view path) const;
  // A file the feed serves at "/<name>".
  void put(const std::string& name, std::string_view content) const;
  // A file of `size` zero bytes that takes no room on disk.
  void put_zeros(const std::string& name, std::uint64_t size) const;
  // How the feed answers a path: "stall", "endless", {"slow", rate} or a status.
  void stall(const std::string& path) const;
  void endless(const std::string& path) const;
  void slow(const std::string& path, std::size_t bytes_per_second) const;
  void status(const std::string& path, int code) const;
  void plain(const std::string& path) const;
  // Requests the feed has read for the path.
  std::size_t requests(std::string_view path) const;
  bool wait_request(std::string_view path, std::size_t count = 1) const;

  // The feed gone (connections refused), and back on the same port.
  void stop();
  void restart();

  // The CA that signed the feed's certificate, and one that did not.
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }
  std::filesystem::path other_ca() const { return dir_ / "other-ca.pem"; }
  std::uint16_t port() const { return port_; }

 private:
  void set_rule(const std::string& path, const std::string& rule) const;
  void launch(std::uint16_t port);

  TempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
  std::string earlier_output_;
};

}  // namespace vemor::testing
