#include "server/src/control/lines.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/text.h"

namespace vemor::control {

Error io_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category())
    return Error::from_errno(ec.value());
  return Error(ec.message());
}

namespace {

std::string duration_text(std::chrono::steady_clock::duration span) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

}  // namespace

void LineReader::set_deadline(std::optional<std::chrono::steady_clock::duration> within) {
  deadline_.reset();
  if (within) {
    deadline_ = std::chrono::steady_clock::now() + *within;
    deadline_span_ = *within;
  }
}

asio::awaitable<Result<std::size_t>> LineReader::read_some() {
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  if (!limits_.idle && !deadline_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk_), token);
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return fail(io_error(ec));
    co_return n;
  }
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::chrono::steady_clock::time_point> idle_end;
  if (limits_.idle) idle_end = std::chrono::steady_clock::now() + *limits_.idle;
  bool by_deadline = deadline_ && (!idle_end || *deadline_ <= *idle_end);
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_at(by_deadline ? *deadline_ : *idle_end);
  auto first = co_await (socket_.async_read_some(asio::buffer(chunk_), token) || timer.async_wait(token));
  if (first.index() == 1) {
    if (by_deadline) {
      co_return fail(fmt::format("no whole line within {}", duration_text(deadline_span_)), ErrorKind::timed_out);
    }
    co_return fail(fmt::format("nothing received for {}", duration_text(*limits_.idle)), ErrorKind::timed_out);
  }
  auto [ec, n] = std::get<0>(first);
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(io_error(ec));
  co_return n;
}

asio::awaitable<Result<std::optional<std::string>>> LineReader::next() {
  std::size_t searched = 0;
  while (true) {
    std::size_t end = pending_.find('\n', searched);
    std::optional<std::string> line;
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
    } else if (ended_) {
      if (pending_.empty()) co_return std::nullopt;
      line = std::move(pending_);
      pending_.clear();
    }
    if (line) {
      if (line->size() > limits_.max_line)
        co_return fail(fmt::format("a line longer than {} bytes", limits_.max_line), ErrorKind::invalid_data);
      if (!text::is_utf8(*line)) co_return fail("stream did not contain valid UTF-8", ErrorKind::invalid_data);
      co_return line;
    }
    // No whole line yet: more than the limit already waits without one.
    if (pending_.size() > limits_.max_line)
      co_return fail(fmt::format("a line longer than {} bytes", limits_.max_line), ErrorKind::invalid_data);
    searched = pending_.size();
    // (co_await inside CO_TRY crashes g++ 12.)
    auto n = co_await read_some();
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) ended_ = true;
    pending_.append(chunk_.data(), *n);
  }
}

}  // namespace vemor::control
