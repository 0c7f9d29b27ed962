// The line framing of the control connection: lines end at a line feed, and
// the line feed and one carriage return right before it are not part of the
// line; a last line without a line feed still counts. Lines must be UTF-8.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/error.h"

namespace vemor::control {

// An I/O failure of the connection as an Error ("Connection reset by peer
// (os error 104)").
Error io_error(const std::error_code& ec);

class LineReader {
 public:
  struct Limits {
    // A longer line fails the reading.
    std::size_t max_line = std::numeric_limits<std::size_t>::max();
    // Fails the reading when the peer sends nothing for this long.
    std::optional<std::chrono::steady_clock::duration> idle;
  };

  // The socket must outlive the reader.
  explicit LineReader(asio::ip::tcp::socket& socket) : LineReader(socket, Limits{}) {}
  LineReader(asio::ip::tcp::socket& socket, Limits limits) : socket_(socket), limits_(limits) {}

  // The next line; nothing at the end of the stream.
  asio::awaitable<Result<std::optional<std::string>>> next();

  // From now on the reading fails once `within` has passed, however steadily
  // bytes come in the meantime; nullopt lifts it.
  void set_deadline(std::optional<std::chrono::steady_clock::duration> within);

 private:
  asio::awaitable<Result<std::size_t>> read_some();

  asio::ip::tcp::socket& socket_;
  Limits limits_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::steady_clock::duration deadline_span_{};
  std::array<char, 8192> chunk_{};
  // Received bytes not yet handed out as a line.
  std::string pending_;
  bool ended_ = false;
};

}  // namespace vemor::control
