#include "server/src/session/room.h"

#include "platform/rt/time.h"
#include "server/src/session/shared.h"

namespace vemor::session {

namespace {

// How often a waiting producer looks again.
constexpr auto kRoomPoll = std::chrono::milliseconds(5);

}  // namespace

asio::awaitable<Room> wait_for_room(OutgoingSender outgoing, std::size_t below, std::chrono::milliseconds patience) {
  auto last = outgoing.queued_weight();
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    if (outgoing.is_closed()) co_return Room::closed;
    auto weight = outgoing.queued_weight();
    if (weight <= below) co_return Room::ready;
    auto now = std::chrono::steady_clock::now();
    // Less waits than at the last look: the Client took some of it (others
    // may have added meanwhile, which only delays this).
    if (weight < last) {
      deadline = now + patience;
    } else if (now >= deadline) {
      co_return Room::stalled;
    }
    last = weight;
    co_await rt::sleep(kRoomPoll);
  }
}

void warn_stalled(const std::string& fingerprint, stream::StreamKind kind, std::chrono::milliseconds patience) {
  logger().warn("session: the device {} has read nothing of its {} stream for {} ms, {}", short_fingerprint(fingerprint),
                stream::to_string(kind), patience.count(),
                kind == stream::StreamKind::Control ? "closing the connection" : "resetting the stream");
}

}  // namespace vemor::session
