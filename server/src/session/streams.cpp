#include "server/src/session/streams.h"

#include <asio/this_coro.hpp>

#include "platform/log.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "server/src/session/connection.h"
#include "server/src/documents/stream.h"
#include "server/src/preview/tunnel.h"
#include "server/src/session/control_stream.h"
#include "server/src/session/conversation_stream.h"
#include "server/src/session/language.h"

namespace vemor::session {

namespace {

constexpr auto kForwarderPoll = std::chrono::seconds(1);

std::size_t frame_size(const Bytes& frame) { return frame.size(); }

}  // namespace

asio::awaitable<void> writer_task(stream::PacedSend send, OutgoingReceiver queue) {
  while (auto frame = co_await queue.recv()) {
    auto written = co_await stream::write_frame(send, *frame);
    if (!written) break;
  }
  (void)co_await stream::finish(send);
  queue.close();
}

asio::awaitable<void> forward_broadcast_task(rt::Broadcast<Bytes>::Receiver subscription, OutgoingSender queue,
                                             std::shared_ptr<std::atomic<bool>> stop) {
  // A task cannot be aborted from outside: the wait looks at the stop mark
  // every so often, and a message that arrives with the deadline still counts.
  while (!stop->load()) {
    auto waited = co_await rt::timeout(kForwarderPoll, subscription.recv());
    if (!waited) {
      if (waited.error().kind() == ErrorKind::timed_out) continue;
      break;
    }
    // A lost message is not caught up: the stream goes on without broadcasts.
    if (!*waited) break;
    if (stop->load()) break;
    if (queue.try_send(std::move(**waited)) == rt::TrySend::closed) break;
  }
}

asio::awaitable<Result<void>> handle_stream(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                            stream::StreamKind kind, stream::PacedSend send,
                                            stream::FrameReader reader) {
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
      // Weighed, so that terminals and commands hold back while much waits.
      auto [sender, receiver] = rt::Queue<Bytes>::unbounded(frame_size);
      auto writer = rt::spawn(executor, writer_task(std::move(send), std::move(receiver)), "control writer");
      auto stop_forwarding = std::make_shared<std::atomic<bool>>(false);
      rt::spawn(executor, forward_broadcast_task(shared->server_messages.subscribe(), sender, stop_forwarding),
                "broadcast forwarder");
      auto outcome = co_await handle_control_stream(shared, fingerprint, sender, std::move(reader));
      stop_forwarding->store(true);
      sender = OutgoingSender();
      // Said now: the writer may live on for a long while (the device's live
      // session still sends through it).
      if (!outcome) logger().debug("session: the Control stream ended: {}", outcome.error().joined());
      (void)co_await writer.join();
      co_return Result<void>();
    }
    case stream::StreamKind::Conversation: {
      auto outcome = co_await handle_conversation_stream(shared, std::move(send), std::move(reader));
      co_return outcome;
    }
    case stream::StreamKind::Documents: {
      auto served = co_await documents::serve_documents_stream(std::move(send), std::move(reader), shared->mirror);
      co_return served;
    }
    case stream::StreamKind::Preview: {
      auto language = co_await client_language(shared, fingerprint);
      auto served = co_await tunnel::serve_preview_stream(std::move(send), std::move(reader), shared->settings,
                                                          std::move(language));
      co_return served;
    }
  }
  co_return Result<void>();
}

asio::awaitable<void> stream_task(std::shared_ptr<SessionShared> shared, std::string fingerprint,
                                  stream::StreamKind kind, stream::PacedSend send, stream::FrameReader reader,
                                  std::shared_ptr<const void> channel) {
  (void)channel;  // held, not used, until the stream's work is done
  auto outcome = co_await handle_stream(shared, fingerprint, kind, std::move(send), std::move(reader));
  if (!outcome) logger().debug("session: the {} stream ended: {}", stream::to_string(kind), outcome.error().joined());
}

}  // namespace vemor::session
