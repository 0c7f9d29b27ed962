#include "server/src/control/client.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/fs.h"
#include "platform/text.h"
#include "server/src/control/lines.h"
#include "server/src/cli/settings.h"

namespace vemor::control {

asio::awaitable<Result<Response>> request(std::filesystem::path state_dir, Command command) {
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto path = main::control_file_path(state_dir);

  auto text = fs::read_file(path);
  if (text && !text::is_utf8(*text)) text = fail("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  if (!text) {
    co_return fail(std::move(text.error())
                       .context(fmt::format(
                           "the Server is not running, or runs with a different state directory ({} is missing)",
                           path.string())));
  }
  auto access = read_access(*text);
  if (!access) co_return fail(std::move(access.error()).context(fmt::format("{} is not valid JSON", path.string())));

  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] =
      co_await socket.async_connect({asio::ip::address_v4::loopback(), access->port}, token);
  if (connect_error) {
    co_return fail(io_error(connect_error).context(fmt::format("the Server at 127.0.0.1:{} does not answer", access->port)));
  }

  // Both lines go out before anything is read.
  std::string lines;
  lines.reserve(access->token.size() + 129);
  lines += access->token;
  lines += '\n';
  lines += write_command(command);
  lines += '\n';
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(lines), token);
  if (write_error) co_return fail(io_error(write_error));

  LineReader reader(socket);
  auto line = co_await reader.next();
  if (!line) co_return fail(std::move(line.error()));
  if (!*line) co_return fail("the Server sent no answer");
  auto response = read_response(**line);
  if (!response) co_return fail(std::move(response.error()).context("the Server's answer is not intelligible"));
  co_return std::move(*response);
}

}  // namespace vemor::control
