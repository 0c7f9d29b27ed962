#include "server/src/session/streams.h"

#include <asio/this_coro.hpp>

#include "platform/log.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "server/src/documents/stream.h"
#include "server/src/preview/tunnel.h"
#include "server/src/session/control_stream.h"
#include "server/src/session/conversation_stream.h"
#include "server/src/session/language.h"
#include "server/src/session/room.h"

namespace vemor::session {

namespace {

constexpr auto kForwarderPoll = std::chrono::seconds(1);

// A stream that ended because what the device had sent was still unread
// when the Server closed the connection (a revocation, the Server's end)
// says so for the user: those requests were not carried out.
void log_stream_end(stream::StreamKind kind, const std::string& fingerprint, const Error& error) {
  if (error.chain().back() == stream::kClosedHere) {
    logger().info(
        "session: what the device {} sent on its {} stream before the Server closed the connection was dropped",
        short_fingerprint(fingerprint), stream::to_string(kind));
    return;
  }
  logger().debug("session: the {} stream ended: {}", stream::to_string(kind), error.joined());
}

}  // namespace

asio::awaitable<void> forward_broadcast_task(rt::Broadcast<Bytes>::Receiver subscription, OutgoingSender queue,
                                             std::shared_ptr<std::atomic<bool>> stop, std::string fingerprint,
                                             quic::Connection connection) {
  // A task cannot be aborted from outside: the wait looks at the stop mark
  // every so often, and a message that arrives with the deadline still counts.
  while (!stop->load()) {
    auto waited = co_await rt::timeout(kForwarderPoll, subscription.recv());
    if (!waited) {
      if (waited.error().kind() == ErrorKind::timed_out) continue;
      break;
    }
    // Behind the broadcast: messages sent while the Hello was answered, or a
    // turn whose tools start faster than this task runs, each of them with a
    // Server state. What was lost is not caught up; the stream goes on from
    // the oldest message still kept, whose states tell the phone what the
    // lost ones did.
    if (!*waited && waited->error().kind == rt::BroadcastError::lagged) continue;
    if (!*waited) break;
    if (stop->load()) break;
    // While the Client still has half the queue's bound to read, the next
    // message waits: a burst of lists as large as a frame may be would pass
    // the bound. A Client that reads nothing meanwhile loses its
    // connection, as when it asks and reads no answer: left open, it would
    // hear nothing more of the Server once it read again, and never know.
    auto room = co_await wait_for_room(queue, kOutgoingLimit / 2, kUnreadPatience);
    if (room == Room::stalled) {
      warn_stalled(fingerprint, stream::StreamKind::Control, kUnreadPatience);
      connection.close(kNotReadCode, "the Control stream is not read");
    }
    if (room != Room::ready) break;
    if (queue.try_send(std::move(**waited)) != rt::TrySend::sent) break;
  }
}

asio::awaitable<Result<void>> handle_stream(std::shared_ptr<SessionShared> shared,
                                            std::shared_ptr<ConnectionContext> connection, stream::StreamKind kind,
                                            stream::PacedSend send, stream::FrameReader reader) {
  const std::string& fingerprint = connection->fingerprint;
  if (kind != stream::StreamKind::Control) {
    bool paired = co_await is_paired(shared, fingerprint);
    if (!paired) {
      logger().warn("session: a {} stream from the unpaired device {} was refused", stream::to_string(kind),
                    short_fingerprint(fingerprint));
      co_return fail("zařízení není spárované");
    }
  }
  auto executor = co_await asio::this_coro::executor;
  switch (kind) {
    case stream::StreamKind::Control: {
      auto [sender, receiver] = make_control_outgoing(fingerprint, connection->connection);
      const auto queue_id = sender.id();
      auto writer = rt::spawn(executor, writer_task(std::move(send), std::move(receiver)), "control writer");
      auto outcome = co_await handle_control_stream(shared, connection, sender, std::move(reader));
      sender = OutgoingSender();
      // Said now: the writer may live on for a long while (the device's live
      // session still sends through it).
      if (!outcome) log_stream_end(kind, fingerprint, outcome.error());
      (void)co_await writer.join();
      // Nothing reaches the device through this stream any more: its live
      // session, if still listed, is a ghost.
      co_await remove_live_session(shared, queue_id);
      co_return Result<void>();
    }
    case stream::StreamKind::Conversation: {
      auto outcome = co_await handle_conversation_stream(shared, fingerprint, std::move(send), std::move(reader));
      co_return outcome;
    }
    case stream::StreamKind::Documents: {
      auto served = co_await documents::serve_documents_stream(std::move(send), std::move(reader), shared->mirror);
      co_return served;
    }
    case stream::StreamKind::Preview: {
      auto language = co_await client_language(shared, fingerprint);
      auto served = co_await tunnel::serve_preview_stream(std::move(send), std::move(reader), shared->settings,
                                                          std::move(language), connection->connection);
      co_return served;
    }
  }
  co_return Result<void>();
}

asio::awaitable<void> stream_task(std::shared_ptr<SessionShared> shared,
                                  std::shared_ptr<ConnectionContext> connection, quic::BiStream stream) {
  stream::FrameReader reader(std::move(stream.recv));
  // A stream that never names its kind ties up nothing but itself, and only
  // for a while.
  const auto limit = shared->limits.kind_read;
  const auto started = rt::Clock::now();
  auto read = co_await rt::timeout(limit, stream::read_kind(reader));
  if (!read || !*read) {
    if (rt::Clock::now() - started >= limit) {
      logger().debug("session: a stream named no kind within {} ms and was dropped", limit.count());
    } else {
      logger().debug("session: a stream ended before its kind: {}", (read ? read->error() : read.error()).joined());
    }
    co_return;
  }
  auto kind = **read;
  if (!kind) {
    logger().debug("session: an unknown stream kind was refused");
    co_return;
  }
  stream::PacedSend send(std::move(stream.send));
  channel::configure_send(connection->pacer, send, *kind);
  auto outcome = co_await handle_stream(shared, connection, *kind, std::move(send), std::move(reader));
  if (!outcome) log_stream_end(*kind, connection->fingerprint, outcome.error());
}

}  // namespace vemor::session
