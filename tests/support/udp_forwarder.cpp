#include "tests/support/udp_forwarder.h"

#include <array>
#include <future>
#include <random>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace vemor::testing {

using asio::ip::udp;

struct UdpForwarder::State {
  // One direction of a lossy path, touched only on the forwarder's strand.
  struct Lossy {
    std::mt19937_64 random;
    struct Held {
      unsigned left;
      std::uint64_t number;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<Held> held;
    std::uint64_t next_number = 0;

    // A number in [0, 1) from the generator alone (the standard distributions
    // may differ between libraries).
    double roll() { return static_cast<double>(random() >> 11) * 0x1.0p-53; }
  };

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
  Impairment impairment;  // on the strand
  Lossy to_target;
  Lossy to_client;
  std::atomic<std::size_t> dropped{0};
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> duplicated{0};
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

// Where a direction's datagrams go: the target from the back socket, or the
// client from the front one.
void send_on(UdpForwarder::State& st, bool to_target, asio::const_buffer bytes) {
  std::error_code ignored;
  if (to_target) {
    st.back->send_to(bytes, st.target, 0, ignored);
  } else if (!st.stopped && st.client.port() != 0) {
    st.front.send_to(bytes, st.client, 0, ignored);
  }
}

// A held datagram goes out after a short while even when nothing follows it:
// held back, not lost.
asio::awaitable<void> release_later(std::shared_ptr<UdpForwarder::State> st, bool to_target, std::uint64_t number) {
  asio::steady_timer timer(st->strand, std::chrono::milliseconds(20));
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (st->stopped) co_return;
  auto& way = to_target ? st->to_target : st->to_client;
  for (auto it = way.held.begin(); it != way.held.end(); ++it) {
    if (it->number == number) {
      auto bytes = std::move(it->bytes);
      way.held.erase(it);
      send_on(*st, to_target, asio::buffer(bytes));
      co_return;
    }
  }
}

// Sends one datagram on through the path's impairments: it may be lost, held
// back until `hold` later datagrams have gone (or a short while has passed),
// or sent twice. Datagrams held before it that are now due go after it.
void pass(const std::shared_ptr<UdpForwarder::State>& st, bool to_target, const std::uint8_t* data, std::size_t n) {
  auto& way = to_target ? st->to_target : st->to_client;
  std::vector<std::vector<std::uint8_t>> due;
  for (auto it = way.held.begin(); it != way.held.end();) {
    if (--it->left == 0) {
      due.push_back(std::move(it->bytes));
      it = way.held.erase(it);
    } else {
      ++it;
    }
  }
  const auto& imp = st->impairment;
  if (way.roll() < imp.drop) {
    ++st->dropped;
  } else if (way.roll() < imp.reorder && imp.hold > 0) {
    way.held.push_back({imp.hold, way.next_number, std::vector<std::uint8_t>(data, data + n)});
    asio::co_spawn(st->strand, release_later(st, to_target, way.next_number++), asio::detached);
    ++st->held;
  } else {
    send_on(*st, to_target, asio::buffer(data, n));
    if (way.roll() < imp.duplicate) {
      send_on(*st, to_target, asio::buffer(data, n));
      ++st->duplicated;
    }
  }
  for (const auto& bytes : due) send_on(*st, to_target, asio::buffer(bytes));
}

asio::awaitable<void> client_to_target(std::shared_ptr<UdpForwarder::State> st) {
  std::array<std::uint8_t, 65536> buf;
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await st->front.async_receive_from(asio::buffer(buf), from, kTuple);
    if (st->stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    st->client = from;
    if (st->silent) continue;
    pass(st, true, buf.data(), n);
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
    pass(st, false, buf.data(), n);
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

void UdpForwarder::impair(const Impairment& impairment) {
  std::promise<void> done;
  asio::post(state_->strand, [st = state_, &done, impairment] {
    st->impairment = impairment;
    // Each direction draws from its own generator, so what one direction
    // carries does not change the other's choices.
    st->to_target.random.seed(impairment.seed);
    st->to_client.random.seed(impairment.seed ^ 0x9e3779b97f4a7c15ULL);
    done.set_value();
  });
  done.get_future().wait();
}

UdpForwarder::Impaired UdpForwarder::impaired() const {
  return Impaired{state_->dropped, state_->held, state_->duplicated};
}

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
