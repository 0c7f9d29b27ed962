#include "tests/support/udp_forwarder.h"

#include <array>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace vemor::testing {

using asio::ip::udp;

struct UdpForwarder::State {
  asio::strand<asio::any_io_executor> strand;
  udp::socket front;
  std::unique_ptr<udp::socket> own_back;
  std::vector<std::unique_ptr<udp::socket>> retired;  // back sockets replaced by rebind()
  udp::socket* back;
  udp::endpoint target;
  udp::endpoint client;
  std::atomic<bool> silent{false};
  std::atomic<bool> deaf{false};
  std::atomic<std::size_t> answers{0};
  // Set on the strand when the forwarder goes: a receive that completed just
  // before must not touch a socket that may be gone by the time it resumes.
  bool stopped = false;

  State(asio::any_io_executor executor, udp::endpoint target_, udp::socket* external,
        asio::ip::address back_address = asio::ip::make_address("127.0.0.1"))
      : strand(asio::make_strand(executor)), front(strand), target(target_) {
    front.open(udp::v4());
    front.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (external) {
      back = external;
    } else {
      own_back = std::make_unique<udp::socket>(strand);
      own_back->open(udp::v4());
      own_back->bind(udp::endpoint(back_address, 0));
      back = own_back.get();
    }
  }
};

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> client_to_target(std::shared_ptr<UdpForwarder::State> st) {
  std::array<std::uint8_t, 65536> buf;
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await st->front.async_receive_from(asio::buffer(buf), from, kTuple);
    if (st->stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    st->client = from;
    if (st->silent) continue;
    std::error_code ignored;
    st->back->send_to(asio::buffer(buf.data(), n), st->target, 0, ignored);
  }
}

asio::awaitable<void> target_to_client(std::shared_ptr<UdpForwarder::State> st) {
  std::array<std::uint8_t, 65536> buf;
  udp::endpoint from;
  // The socket this loop reads; after a rebind another loop reads the new one.
  udp::socket* back = st->back;
  for (;;) {
    auto [ec, n] = co_await back->async_receive_from(asio::buffer(buf), from, kTuple);
    if (st->stopped || back != st->back || ec == asio::error::operation_aborted) co_return;
    if (!ec) ++st->answers;
    if (ec || st->silent || st->deaf || st->client.port() == 0) continue;
    std::error_code ignored;
    st->front.send_to(asio::buffer(buf.data(), n), st->client, 0, ignored);
  }
}

}  // namespace

UdpForwarder::UdpForwarder(asio::any_io_executor executor, udp::endpoint target)
    : state_(std::make_shared<State>(executor, target, nullptr)) {
  asio::co_spawn(state_->strand, client_to_target(state_), asio::detached);
  asio::co_spawn(state_->strand, target_to_client(state_), asio::detached);
}

UdpForwarder::UdpForwarder(asio::any_io_executor executor, udp::endpoint target, udp::socket& back)
    : state_(std::make_shared<State>(executor, target, &back)) {
  asio::co_spawn(state_->strand, client_to_target(state_), asio::detached);
  asio::co_spawn(state_->strand, target_to_client(state_), asio::detached);
}

UdpForwarder::UdpForwarder(asio::any_io_executor executor, udp::endpoint target, asio::ip::address back_address)
    : state_(std::make_shared<State>(executor, target, nullptr, back_address)) {
  asio::co_spawn(state_->strand, client_to_target(state_), asio::detached);
  asio::co_spawn(state_->strand, target_to_client(state_), asio::detached);
}

UdpForwarder::~UdpForwarder() {
  // Both loops must have let go of the sockets (one may not be ours) before
  // this returns.
  std::promise<void> done;
  asio::post(state_->strand, [st = state_, &done] {
    st->stopped = true;
    std::error_code ignored;
    st->front.close(ignored);
    st->back->cancel(ignored);
    if (st->own_back) st->own_back->close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

udp::endpoint UdpForwarder::front_address() const { return state_->front.local_endpoint(); }
udp::endpoint UdpForwarder::back_address() const { return state_->back->local_endpoint(); }
void UdpForwarder::set_silent(bool silent) { state_->silent = silent; }
void UdpForwarder::set_deaf(bool deaf) { state_->deaf = deaf; }
std::size_t UdpForwarder::answers() const { return state_->answers; }

void UdpForwarder::rebind() {
  std::promise<void> done;
  asio::post(state_->strand, [st = state_, &done] {
    auto fresh = std::make_unique<udp::socket>(st->strand);
    fresh->open(udp::v4());
    fresh->bind(udp::endpoint(st->own_back->local_endpoint().address(), 0));
    // The old loop sees that its socket is no longer the one and ends; the
    // old socket stays alive (closed) until the forwarder goes.
    std::error_code ignored;
    st->own_back->close(ignored);
    st->retired.push_back(std::move(st->own_back));
    st->own_back = std::move(fresh);
    st->back = st->own_back.get();
    asio::co_spawn(st->strand, target_to_client(st), asio::detached);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace vemor::testing
