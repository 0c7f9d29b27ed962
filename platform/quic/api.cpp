#include <fcntl.h>
// The public handles: each operation hops to the connection's (or the
// endpoint's) strand with the caller's completion handler and comes back on
// the caller's executor.
#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/quic/core.h"

namespace vemor::quic {

namespace {

// A caller's handler whose cancellation slot is `relay`'s, which it keeps.
template <class Handler>
struct Relayed {
  using executor_type = asio::associated_executor_t<Handler>;
  using cancellation_slot_type = asio::cancellation_slot;

  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
  cancellation_slot_type get_cancellation_slot() const noexcept { return relay->slot(); }

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }

  Handler handler;
  std::shared_ptr<asio::cancellation_signal> relay;
};

// Runs `op(handler)` on `strand` and awaits the handler's single value.
// Deferred: a caller on a worker thread suspends and the strand runs next on
// that same thread, rather than on another thread woken for it.
//
// The caller's cancellation (a time limit) is taken here, on the caller's
// executor, before the operation sets off: one emitted while the operation is
// still on its way to a busy strand would otherwise find nothing listening and
// be lost, and the caller would wait on. It is relayed through the strand,
// behind the operation, to a signal of the strand's own.
template <class T, class Op>
asio::awaitable<T> on_strand(detail::Strand strand, Op op) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [strand, op = std::move(op)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (!slot.is_connected()) {
          asio::defer(strand,
                      [op = std::move(op), handler = std::move(handler)]() mutable { op(std::move(handler)); });
          return;
        }
        auto relay = std::make_shared<asio::cancellation_signal>();
        slot.assign([strand, relay](asio::cancellation_type type) {
          asio::post(strand, [relay, type] { relay->emit(type); });
        });
        asio::defer(strand, [op = std::move(op), relayed = Relayed<decltype(handler)>{std::move(handler), relay}]() mutable {
          op(std::move(relayed));
        });
      },
      asio::use_awaitable);
}

Error no_stream() { return Error("the stream is closed", ErrorKind::closed); }

template <class T>
asio::awaitable<T> ready(T value) {
  co_return value;
}

// RecvStream::reset_watch and SendStream::stop_watch.
std::function<asio::awaitable<Result<std::uint64_t>>()> peer_end_watch(
    const std::shared_ptr<detail::ConnectionCore>& core, const std::shared_ptr<detail::StreamState>& state,
    detail::PeerEnd which) {
  if (!state) return {};
  return [core, s = state, which]() {
    return on_strand<Result<std::uint64_t>>(
        core->strand(), [core, s, which](auto handler) { core->wait_peer_end(s, which, std::move(handler)); });
  };
}

}  // namespace

// ---- Endpoint ----

Result<Endpoint> Endpoint::open(asio::any_io_executor executor, const asio::ip::udp::endpoint& local,
                                std::optional<ServerConfig> server) {
  if (server && (!server->tls || server->tls->role() != TlsContext::Role::server)) {
    return fail("a server TLS configuration is needed");
  }
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (!ec) socket.non_blocking(true, ec);
  // Children (a restarted Server among them) must not keep the port bound.
  if (!ec && ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec = std::error_code(errno, std::system_category());
  if (ec) return fail(ec.category() == asio::system_category() ? Error::from_errno(ec.value()) : Error(ec.message()));
  detail::udp_tune(socket.native_handle(), local.protocol() == asio::ip::udp::v6());
  auto core = std::make_shared<detail::EndpointCore>(std::move(executor), std::move(socket), std::move(server));
  detail::Registry::of(core->executor()).add(core);
  core->start();
  return Endpoint(std::move(core));
}

asio::ip::udp::endpoint Endpoint::local_addr() const { return core_->local(); }

Result<void> Endpoint::send_datagram(const asio::ip::udp::endpoint& to, ByteView datagram) const {
  if (int err = core_->send(to, datagram.data(), datagram.size(), datagram.size()); err != 0) return fail_errno(err);
  return {};
}

asio::awaitable<Result<Connection>> Endpoint::accept() const {
  return on_strand<Result<Connection>>(core_->strand(), [core = core_](auto handler) { core->accept(std::move(handler)); });
}

asio::awaitable<Result<Connection>> Endpoint::connect(const asio::ip::udp::endpoint& remote,
                                                      std::shared_ptr<const TlsContext> tls,
                                                      TransportSettings transport) const {
  auto core = core_;
  auto made = core->new_client(remote, std::move(tls), transport);
  if (!made) co_return fail(std::move(made.error()));
  auto conn = std::move(*made);
  // The first flight goes out on this thread once the caller has suspended,
  // ahead of the handshake's wait on the same strand.
  asio::defer(conn->strand(), [conn] { conn->start_client(); });
  auto handshake =
      on_strand<Result<void>>(conn->strand(), [conn](auto handler) { conn->handshake(std::move(handler)); });
  auto done = co_await std::move(handshake);
  if (!done) co_return fail(std::move(done.error()));
  co_return Connection(std::move(conn));
}

void Endpoint::close(std::uint64_t code, std::string_view reason) const { core_->close(code, reason); }

asio::awaitable<void> Endpoint::wait_idle() const {
  // GCC 12 may destroy a temporary of a co_await expression twice: the
  // operation is built outside of it.
  auto idle = on_strand<bool>(core_->strand(), [core = core_](auto handler) { core->wait_idle(std::move(handler)); });
  co_await std::move(idle);
}

std::size_t Endpoint::connection_count() const { return core_->connection_count(); }

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

asio::awaitable<Result<void>> Connection::handshake() const {
  return on_strand<Result<void>>(core_->strand(), [core = core_](auto handler) { core->handshake(std::move(handler)); });
}

asio::awaitable<Result<BiStream>> Connection::accept_stream() const {
  return on_strand<Result<BiStream>>(core_->strand(),
                                     [core = core_](auto handler) { core->accept_stream(std::move(handler)); });
}

asio::awaitable<Result<BiStream>> Connection::open_stream() const {
  return on_strand<Result<BiStream>>(core_->strand(),
                                     [core = core_](auto handler) { core->open_stream(std::move(handler)); });
}

std::optional<Bytes> Connection::peer_certificate() const { return core_->peer_certificate(); }
std::string Connection::alpn() const { return core_->alpn(); }
asio::ip::udp::endpoint Connection::remote_address() const { return core_->remote_address(); }
std::chrono::nanoseconds Connection::smoothed_rtt() const { return core_->smoothed_rtt(); }
bool Connection::is_closed() const { return core_->is_closed(); }

void Connection::close(std::uint64_t code, std::string_view reason) const {
  asio::post(core_->strand(), [core = core_, code, reason = std::string(reason)] { core->close(code, reason); });
}

asio::awaitable<Error> Connection::closed() const {
  return on_strand<Error>(core_->strand(), [core = core_](auto handler) { core->wait_closed(std::move(handler)); });
}

// ---- RecvStream ----

RecvStream::RecvStream(std::shared_ptr<detail::ConnectionCore> core, std::shared_ptr<detail::StreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    state_ = std::move(other.state_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!state_) return;
  auto core = std::move(core_);
  auto s = std::move(state_);
  auto& strand = core->strand();
  asio::post(strand, [core = std::move(core), s = std::move(s)] { core->release_recv(s); });
}

std::int64_t RecvStream::id() const { return state_ ? state_->id : -1; }

bool RecvStream::connection_closed_here() const { return core_ && core_->is_closed_here(); }

asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> into) {
  return read_at_least(into, 1);
}

asio::awaitable<Result<std::size_t>> RecvStream::read_at_least(std::span<std::uint8_t> into, std::size_t at_least) {
  if (!state_) return ready<Result<std::size_t>>(fail(no_stream()));
  if (into.empty()) return ready<Result<std::size_t>>(fail("reading into an empty buffer"));
  const std::size_t wanted = std::clamp<std::size_t>(at_least, 1, into.size());
  return on_strand<Result<std::size_t>>(core_->strand(), [core = core_, s = state_, into, wanted](auto handler) {
    core->read(s, into, wanted, std::move(handler));
  });
}

std::function<asio::awaitable<Result<std::uint64_t>>()> RecvStream::reset_watch() const {
  return peer_end_watch(core_, state_, detail::PeerEnd::reset);
}

void RecvStream::stop(std::uint64_t code) {
  if (!state_) return;
  asio::post(core_->strand(), [core = core_, s = state_, code] { core->stop_stream(s, code); });
}

void RecvStream::hold_credit() {
  if (!state_) return;
  asio::post(core_->strand(), [s = state_] { s->hold_credit = true; });
}

void RecvStream::release(std::size_t n) {
  if (!state_ || n == 0) return;
  asio::post(core_->strand(), [core = core_, s = state_, n] { core->release_credit(s, n); });
}

// ---- SendStream ----

SendStream::SendStream(std::shared_ptr<detail::ConnectionCore> core, std::shared_ptr<detail::StreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!state_) return;
  auto core = std::move(core_);
  auto s = std::move(state_);
  auto& strand = core->strand();
  asio::post(strand, [core = std::move(core), s = std::move(s)] { core->release_send(s); });
}

std::int64_t SendStream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<Result<void>> SendStream::write_all(ByteView data) {
  if (!state_) return ready<Result<void>>(fail(no_stream()));
  return on_strand<Result<void>>(
      core_->strand(), [core = core_, s = state_, data](auto handler) { core->write(s, data, std::move(handler)); });
}

asio::awaitable<Result<void>> SendStream::finish() {
  if (!state_) return ready<Result<void>>(fail(no_stream()));
  return on_strand<Result<void>>(core_->strand(),
                                 [core = core_, s = state_](auto handler) { core->finish(s, std::move(handler)); });
}

void SendStream::reset(std::uint64_t code) {
  if (!state_) return;
  asio::post(core_->strand(), [core = core_, s = state_, code] { core->reset_stream(s, code); });
}

std::function<asio::awaitable<Result<std::uint64_t>>()> SendStream::stop_watch() const {
  return peer_end_watch(core_, state_, detail::PeerEnd::stop);
}

std::function<void(std::uint64_t)> SendStream::resetter() const {
  if (!state_) return [](std::uint64_t) {};
  // Held weakly: a resetter kept somewhere keeps no connection alive.
  return [weak_core = std::weak_ptr<detail::ConnectionCore>(core_),
          weak = std::weak_ptr<detail::StreamState>(state_)](std::uint64_t code) {
    auto core = weak_core.lock();
    auto s = weak.lock();
    if (!core || !s) return;
    asio::post(core->strand(), [core, s, code] { core->reset_stream(s, code); });
  };
}

void SendStream::set_priority(int priority) {
  if (!state_) return;
  asio::post(core_->strand(), [core = core_, s = state_, priority] { core->set_priority(s, priority); });
}

}  // namespace vemor::quic
